#include "service/host_restore.h"

#include <initializer_list>

#include "foundation/log.h"
#include "session/ipv6_filter_table.h"
#include "session/ipv6_firewall.h"
#include "session/route_journal.h"
#include "session/syscmd.h"
#include "session/sysdeps.h"

namespace qxsvc {

namespace {

constexpr const char kTag[] = "qxsvc";
constexpr const char kIp6tables[] = "/sbin/ip6tables";

// Runs ip6tables with `op` (-C or -D) on the session's rule in `chain`,
// its output discarded; true when it exited 0.
bool ruleCommand(const char* tool, const char* op, const char* chain) {
    DSSysClientCmd cmd(tool, "-w", op, chain, "-j", "DROP", "-m", "comment", "--comment",
                       "qx_client");
    cmd.setOutput("/dev/null", DSSysClientCmd::kAppend, DSSysClientCmd::kStdoutAndStderr);
    return DSSysClientCmd::succeeded(cmd.executeAndWait());
}

}  // namespace

int removeLeftoverIpv6Rules(const char* tool) {
    if (!tool)
        tool = kIp6tables;
    int removed = 0;
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"}) {
        for (int i = 0; i < kMaxLeftoverRules && ruleCommand(tool, "-C", chain); ++i) {
            if (!ruleCommand(tool, "-D", chain)) {
                DS_LOG(kTag, DSLogAlways(10), "cannot delete a leftover IPv6 firewall rule from %s",
                       chain);
                break;
            }
            ++removed;
        }
    }
    if (removed)
        DS_LOG(kTag, DSLogAlways(20), "removed %d leftover IPv6 firewall rules", removed);
    return removed;
}

void restoreHost() {
    // What is given back (or left alone) is logged at a level that is
    // always written: the service logs little else until a user interface
    // sets its level, and these lines tell what an earlier run had left.
    restoreDNSSettings(nullptr, kDSLogAlways);
    RestoreJournaledRoutes();
    removeLeftoverIpv6Rules();
    RemoveCreatedIpv6FilterObjects(kIpv6FirewallDir, kIp6tables, kDSLogAlways);
}

}  // namespace qxsvc
