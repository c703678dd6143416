/*
 * Builds the one-line explanations the command-line client prints after a failure, and prints them
 * through printCause. Most sentences come from the signin builders; this code adds the pin's
 * origin and composes the reconnect sentence. reconnectFailureSentence embeds the sentence of the
 * last failed attempt in its own, disconnectSentence capitalizes a reason text, and
 * uploadFailureSentence maps log-upload codes to fixed text.
 */
#include "service/cause_text.h"

#include <stdio.h>

#include <cctype>

#include "control/disconnect_reason.h"
#include "foundation/text_escape.h"
#include "signin/failure_text.h"
#include "signin/qxcommon.h"

namespace qxsvc {

const char kPinOfTheOptions[] = "given with -m or -f";
const char kPinOfTheBlock[] = "of the parameter block (-x)";

std::string connectFailureSentence(const DSConnectFailure& f, const std::string& name, int port,
                                   const char* pinOrigin) {
    return signin::connectFailureSentence(f, name, port, pinOrigin);
}

std::string reconnectFailureSentence(const ReconnectFailure& r, int seconds,
                                     const std::string& name, int port, const char* pinOrigin) {
    // The count picks the word form: 1 gives "(1 attempt)", 29 gives "(29 attempts)".
    std::string text = "The connection to the gateway could not be restored within " +
                       std::to_string(seconds) + " s (" + std::to_string(r.attempts) +
                       (r.attempts == 1 ? " attempt)" : " attempts)");
    // With no recorded cause for the last attempt, the sentence ends at the attempt count.
    if (r.last.cause == DSConnectCause::kNone)
        return text;
    std::string last = connectFailureSentence(r.last, name, port, pinOrigin);
    // Within the sentence: "the connection to ...", but a name as it is.
    if (last.compare(0, 4, "The ") == 0)
        last[0] = 't';
    return text + "; at the last attempt " + last;
}

std::string signInFailureSentence(int code, const DSConnectFailure& f, const std::string& host,
                                  int port, const DSRequestFailure& request) {
    // Sign-in sentences always name the pin as given with -m or -f; no origin is passed in.
    return signin::signInFailureSentence(code, f, host, port, request, kPinOfTheOptions);
}

std::string disconnectSentence(int reason, const std::string& detail) {
    std::string text = qxDisconnectReasonText(reason);
    // An empty reason text stays empty, so a detail "x" alone yields ": x".
    if (!text.empty())
        text[0] = (char)toupper((unsigned char)text[0]);
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

std::string uploadFailureSentence(int code) {
    switch (code) {
        case kQxUploadNoHostOrPin:
            return "The log upload had no gateway or no certificate pin";
        case kQxUploadNotPermitted:
            return "The gateway takes no log upload (its administrator allows none)";
        case kQxUploadNoMaximum:
            return "The gateway did not say how large a log upload may be";
        case kQxUploadNoArchive:
            return "The logs could not be zipped (is zip installed?)";
        case kQxUploadTooLarge:
            return "The zipped logs are larger than the gateway takes";
        case kQxUploadNotStarted:
            return "The gateway did not take the log upload request";
        case kQxUploadFailed:
            return "The log upload broke off, or the gateway did not answer it in time";
        case kQxUploadNoSession:
            return "The session cookie holds no DSID to upload the logs with";
        // Any code outside the listed ones still yields a sentence, carrying the raw number.
        default:
            return "The log upload failed (error " + std::to_string(code) + ")";
    }
}

void printCause(const std::string& sentence) {
    // The sentence carries names and texts from outside.
    fprintf(stderr, "qxsvc> %s\n", DSEscaped(sentence + signin::logHint()).c_str());
    // Flushed at once so the line appears before whatever the caller writes next.
    fflush(stderr);
}

}  // namespace qxsvc
