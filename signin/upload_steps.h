// The steps of the log upload behind do_upload and qx_uploadLogs, with the
// log directory as an argument, for the tests.
#pragma once

#include <string>

#include "signin/qxcommon.h"

namespace signin {

// Seconds the gateway may take to answer an upload.
constexpr int kUploadAnswerSeconds = 60;
// Longest DSID value carried.
constexpr size_t kMaxDsidBytes = 4096;

// The cookie text the upload sends: "DSID=<value>; path=/; secure" with the
// value of the first DSID cookie in `cookies` (up to a blank, ';' or the
// end). False when there is none, it is empty or longer than kMaxDsidBytes.
bool uploadCookieText(const char* cookies, std::string* text);

// do_upload for the logs of `logDir`.
int uploadLogDirectory(QX_DSClient& client, const std::string& logDir);

// qx_uploadLogs for the logs of `logDir`.
int uploadLogsFrom(const std::string& logDir, const char* host, const char* pin,
                   const char* cookies, const char* proxyHost, int proxyPort,
                   const char* proxyUser, const char* proxyPassword, const char* proxyDomain);

// For tests: the answer's budget in seconds (<= 0 restores the default).
void setUploadAnswerSecondsForTesting(int seconds);

}  // namespace signin
