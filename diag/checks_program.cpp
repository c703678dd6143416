// The checks of the program's own parts: the tun device, the service, and
// name resolution.
#include <netdb.h>
#include <stdio.h>

#include "diag/checks.h"
#include "diag/host_tool.h"
#include "foundation/proc_scan.h"
#include "diag/report.h"

namespace qxdiag {

namespace {

constexpr const char kServiceName[] = "qxsvc";

// Reports whether the tun device exists ("/sbin/ifconfig tun0" succeeds):
// `label`, then `exists` or `missing`; nothing more when the tool could not
// be run at all.
int reportTunDevice(const char* label, const char* exists, const char* missing) {
    static const char* const argv[] = {"/sbin/ifconfig", "tun0", nullptr};
    int r = runHostTool(argv, ToolOutput::kDiscard);
    say("%s", label);
    if (r < 0) return -1;
    sayLine(r == 0 ? exists : missing);
    return r == 0 ? 0 : -1;
}

}  // namespace

int installationTest() {
    return reportTunDevice("\n       o  QX Installation Check \t ", "Passed", "Failed");
}

int tunnelTest() {
    return reportTunDevice("             QX Tunnel Test \t\t ", "Established", "Not established");
}

int serviceTest() {
    int r = ds::processNamedRuns(kServiceName);
    say("             QX Service \t\t ");
    if (r > 0) {
        sayLine("Running");
        return 0;
    }
    if (r == 0) sayLine("Not Running");
    return -1;
}

int resolveHost(const char* name) { return gethostbyname(name) ? 0 : -1; }

}  // namespace qxdiag
