/*
 * Runs the log upload as the real user. It gives up root for good, signs in only when g_cookies
 * holds no cookie yet, then passes host, pin, cookie and proxy settings to qx_uploadLogs, and
 * folds its result into exit status 0 or 1.
 */
#include "service/upload_road.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/log.h"
#include "foundation/real_user.h"
#include "service/cause_text.h"
#include "service/cli_signin.h"
#include "service/privileges.h"
#include "signin/qxcommon.h"

namespace qxsvc {

namespace {

constexpr const char kTag[] = "qxsvc";

// An unset option is passed on as a null pointer rather than as an empty string.
const char* textOf(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

int runLogUploadRoad(const ServiceOptions& o) {
    const DsRealUser& user = DsGetRealUser();
    // Done before any sign-in or network step; when it fails, the run ends with status 1 without
    // trying the upload.
    if (int err = dropRootForGood(user.uid, user.gid)) {
        DS_LOG(kTag, 10, "cannot give up root for the log upload: %s", strerror(err));
        fprintf(stderr, "qxsvc> Cannot give up root for the log upload: %s\n", strerror(err));
        return 1;
    }
    DS_LOG(kTag, 30, "the log upload runs as uid %u, gid %u", (unsigned)user.uid,
           (unsigned)user.gid);

    // A sign-in with any outcome other than signed in ends the run with status 1.
    if (!g_cookies && signInToGateway(o) != SignInOutcome::kSignedIn)
        return 1;
    int rc = qx_uploadLogs(textOf(o.host), textOf(o.pin), g_cookies, textOf(o.proxyHost),
                           o.proxyPort, textOf(o.proxyUser), textOf(o.proxyPassword),
                           textOf(o.proxyDomain));
    DS_LOG(kTag, 30, "Log upload returned %d", rc);
    if (rc != 0) {
        fprintf(stderr, "qxsvc> Log upload failed. Error %d\n", rc);
        printCause(uploadFailureSentence(rc));
    }
    // Every nonzero upload code maps to 1; the code itself is shown only in the error line and the
    // cause sentence.
    return rc == 0 ? 0 : 1;
}

}  // namespace qxsvc
