#include "service/program.h"

#include <assert.h>
#include <stdio.h>

#include <string>

#include "foundation/log.h"
#include "foundation/real_user.h"
#include "foundation/stop_request.h"
#include "foundation/text_escape.h"
#include "service/apply.h"
#include "service/instance_lock.h"
#include "service/kill_option.h"
#include "service/qxsvc.h"
#include "service/stop_signals.h"
#include "service/upload_road.h"
#include "service/usage.h"
#include "signin/qxcommon.h"

namespace qxsvc {

int g_svc_log_level = 0;

namespace {

constexpr const char kTag[] = "qxsvc";

int printUsage(const char* argv0, const std::string& out) {
    fputs(out.c_str(), stdout);
    fputs(usageText(argv0).c_str(), stdout);
    fflush(stdout);
    return 2;
}

// The program proper: the service, or the command-line client.
int runService(const ServiceOptions& options) {
    InstanceLock lock;
    std::string why;
    switch (lock.acquire(&why)) {
        case InstanceLock::Result::kTaken:
            break;
        case InstanceLock::Result::kHeldElsewhere:
            DS_LOG(kTag, 10, "another qxsvc holds the instance lock");
            fprintf(stderr, "qxsvc> Another qxsvc is running\n");
            return 1;
        case InstanceLock::Result::kFailed:
            DS_LOG(kTag, 10, "cannot take the instance lock: %s", why.c_str());
            fprintf(stderr, "qxsvc> Cannot take the instance lock: %s\n", DSEscaped(why).c_str());
            return 1;
    }
    QXSvc service(options, DsGetRealUser().uid);
    return service.run();
}

}  // namespace

void openServiceLog() {
    DSLogSetDefault(DSLogCreate("Corvane Networks", "Quexa", "qxsvc"));
    assert(DSLogGetDefault() != nullptr && "DSLogGetDefault() != __null");
    DSLog* log = DSLogGetDefault();
    DSLogSetLevel(log, g_svc_log_level);
    DSLogSetEnabled(log, 1);
    DSLogSetLogDir(log, ".corvane_networks/quexa/");
    DSLogOpen(log);
}

void catchStopSignalsOfRun(const ParseResult& parsed) {
    const ServiceOptions& o = parsed.options;
    if (parsed.action == Action::kRun && !(o.clientMode && o.uploadLog))
        catchStopSignals(o.clientMode);
}

int runProgram(const char* argv0, ParseResult* parsed) {
    ServiceOptions& options = parsed->options;
    fputs(parsed->err.c_str(), stderr);
    // -L takes effect even when a later option ends the program.
    if (options.logLevel)
        setLogLevel(*options.logLevel, kTag, &g_svc_log_level);
    // Written whatever level the options or a user interface set, since
    // the one who gave a password on the command line should find it.
    if (parsed->commandLineCopyError)
        DS_LOG(kTag, DSLogAlways(20),
               "The kernel refused to show a copy of the command line (error %d): the zero "
               "bytes at its end give the passwords' lengths",
               parsed->commandLineCopyError);
    switch (parsed->action) {
        case Action::kUsage:
            return printUsage(argv0, parsed->out);
        case Action::kVersion:
            fputs(versionText().c_str(), stdout);
            return 0;
        case Action::kHelp:
            fputs(usageText(argv0).c_str(), stdout);
            return 0;
        case Action::kKill:
            runKillOption();
            return 0;
        case Action::kExit:
            return parsed->exitStatus;
        case Action::kRun:
            break;
    }
    ApplyOutcome applied = applyOptions(&options);
    // A stop at a prompt or while the parameter block was read.
    if (DsStopRequested())
        return endStoppedBeforeTheLoop(options.clientMode);
    if (applied.action == Action::kUsage)
        return printUsage(argv0, applied.out);
    if (applied.action == Action::kExit)
        return applied.exitStatus;
    // The log upload needs neither root nor the tunnel: it takes no
    // instance lock and leaves a running session alone.
    if (options.clientMode && options.uploadLog)
        return runLogUploadRoad(options);
    return runService(options);
}

}  // namespace qxsvc
