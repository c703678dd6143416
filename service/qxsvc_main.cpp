// qxsvc: the tunnel service and command-line client, installed set-uid
// root. The order matters: nothing the invoking user handed over (limits,
// descriptors, signals, environment) is used before it is made safe; the
// passwords leave the argument vector at once; the log opens in the user's
// home before root is taken; no option acts before root is taken. The stop
// signals are caught before root is taken, so that the user's signal to a
// process that holds root always finds the program's own handling.
#include <stdio.h>
#include <string.h>

#include "foundation/log.h"
#include "foundation/real_user.h"
#include "service/command_line_copy.h"
#include "service/options.h"
#include "service/privileges.h"
#include "service/program.h"
#include "service/startup.h"

int main(int argc, char** argv) {
    if (!qxsvc::startupHygiene()) return 1;
    const DsRealUser& user = DsGetRealUser();  // recorded before root is taken
    qxsvc::ParseResult parsed = qxsvc::parseServiceOptions(argc, argv, user.uid == 0);
    parsed.commandLineCopyError = qxsvc::hideSecretArguments(argc, argv, parsed.secrets);
    qxsvc::openServiceLog();
    qxsvc::catchStopSignalsOfRun(parsed);

    if (int err = qxsvc::takeRoot(user.uid)) {
        DS_LOG("qxsvc", 10, "Failed to setuid to root. Error %d", err);
        fprintf(stderr, "qxsvc> Failed to setuid to root. Error %d: %s\n", err, strerror(err));
        fprintf(stderr, "qxsvc> %s\n", qxsvc::takeRootHint().c_str());
        return 1;
    }

    int status = 1;
    try {
        status = qxsvc::runProgram(argc > 0 ? argv[0] : "qxsvc", &parsed);
    } catch (...) {
        DS_LOG("qxsvc", 10, "Exception occured.");
    }
    parsed.options.wipeSecrets();
    freeStdinParams();
    fflush(stdout);
    return status;
}
