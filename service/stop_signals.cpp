/*
 * Arms the process's stop request and sends the mode's stop signals to it, then ends a run stopped
 * before the event loop with a log line and, for the client alone, a line on standard output.
 */
#include "service/stop_signals.h"

#include <signal.h>
#include <stdio.h>

#include "foundation/log.h"
#include "foundation/stop_request.h"

namespace qxsvc {

const char kStoppedLine[] = "Stopped before the tunnel was up";

std::vector<int> stopSignals(bool clientMode) {
    std::vector<int> signals = {SIGINT, SIGQUIT, SIGTERM};
    if (clientMode) signals.push_back(SIGHUP);
    return signals;
}

void catchStopSignals(bool clientMode) {
    DsStopRequestArm();
    std::vector<int> signals = stopSignals(clientMode);
    DsStopRequestCatch(signals.data(), (int)signals.size());
    if (!clientMode) signal(SIGHUP, SIG_IGN);
}

void printStoppedLine() {
    printf("%s\n", kStoppedLine);
    fflush(stdout);
}

int endStoppedBeforeTheLoop(bool clientMode) {
    // The number logged is the signal that raised the stop request.
    DS_LOG("qxsvc", kDSLogAlways, "Got signal %d", DsStopRequestSignal());
    if (clientMode) printStoppedLine();
    return 0;
}

}  // namespace qxsvc
