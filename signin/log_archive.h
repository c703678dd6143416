// The archive of the real user's logs that the log upload sends.
//
// The files are chosen here, not by a shell's patterns: regular files (no
// symbolic links, no devices) owned by the real user, named "*.log" or
// "*.old" in the log directory, or "dsSentrel*log" in its parent. /usr/bin/zip
// packs them, run from its absolute path as an argument vector, with a
// fixed environment, descriptors 0-2 on /dev/null and no other descriptor,
// and with the real user's ids when the process runs as root (a set-uid
// program): it can read nothing that user could not. It writes into a
// directory of its own that this process makes for the one archive, so
// two uploads at once never share an archive. The archive is opened without
// following links, checked (a regular file of the real user), and removed
// with its directory before the caller gets the open descriptor: nothing
// stays behind, whatever happens to the upload.
//
// Contract: plain functions on the calling thread; they block while zip
// runs (at most kZipSeconds, then zip is killed). Files are handled with
// the real user's rights (foundation/real_user.h).
#pragma once

#include <string>

namespace signin {

constexpr int kZipSeconds = 120;
// The name the archive is uploaded under.
constexpr const char kLogArchiveName[] = "qx.zip";

// The default log's directory below the real user's home (password
// database), ending in '/'; "" when there is no default log or no home.
std::string defaultLogDirectory();

// Whether a name is one the upload takes: "*.log" or "*.old" in the log
// directory (inParent false), "dsSentrel*log" in its parent (inParent true).
bool isUploadableLogName(const char* name, bool inParent);

struct LogArchive {
    int fd = -1;                   // open for reading, close-on-exec; the caller closes
    unsigned long long size = 0;   // bytes
    std::string madeAt;            // where it was made (gone now), for the log
};

// Packs the logs of `logDir`. False with a reason in *why (and errno set)
// when no archive was made or it cannot be used.
bool makeLogArchive(const std::string& logDir, LogArchive* archive, std::string* why);

}  // namespace signin
