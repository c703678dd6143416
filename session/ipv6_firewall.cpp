// The IPv6 firewall of a strict full tunnel.
#include "session/ipv6_firewall.h"

#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "session/ipv6_filter_table.h"
#include "session/run_dir.h"
#include "session/syscmd.h"

// The run directory kQxRunDir; g_dir starts from it and the test hook can point it elsewhere.
const char* const kIpv6FirewallDir = kQxRunDir;

namespace {

const char kRestoreTool[] = "/sbin/ip6tables-restore";
const char kTool[] = "/sbin/ip6tables";
const char kRulesName[] = "ip6tables.rules";
// "-I ... 1" puts each DROP at the head of its chain. The qx_client comment is part of the rule,
// so the "-D" in removeIPV6Firewall must name the same target, match and comment to find it.
// COMMIT applies the table's three inserts together.
const char kRules[] =
    "*filter\n"
    "-I INPUT 1 -j DROP -m comment --comment qx_client\n"
    "-I OUTPUT 1 -j DROP -m comment --comment qx_client\n"
    "-I FORWARD 1 -j DROP -m comment --comment qx_client\n"
    "COMMIT\n";

std::string g_dir = kIpv6FirewallDir;
std::string g_restoreTool = kRestoreTool;
std::string g_tool = kTool;

void logFailure(DSSysClientCmd& cmd, int status) {
    DS_LOG("session", 10, "Failed to execute command %s. DSSysCmd::executeAndWait returned %d.",
           cmd.getPrintableCmdStr(), status);
}

}  // namespace

bool setupIPV6Firewall() {
    if (!QxRunDirReady(g_dir.c_str(), "session"))
        return false;
    // Must run before ip6tables-restore: restore creates a missing table ip6 filter and missing
    // chains, and afterwards nft would list them as if they had been there before.
    NoteIpv6FilterObjectsToCreate(g_dir);
    const std::string path = g_dir + "/" + kRulesName;
    if (!QxWriteNewRunFile(path, kRules, "session"))
        return false;
    DSSysClientCmd cmd(g_restoreTool.c_str(), "-n", path.c_str());
    const int status = cmd.executeAndWait();
    const bool ok = DSSysClientCmd::succeeded(status);
    if (!ok)
        logFailure(cmd, status);
    // The rules file is removed whether or not the restore succeeded; a failed unlink is only
    // logged and does not change the result.
    if (unlink(path.c_str()) != 0)
        DS_LOG("session", 20, "Temporary file %s is not removed.", path.c_str());
    return ok;
}

void removeIPV6Firewall() {
    // Each chain's delete runs and is logged on its own, so a missing rule in one chain does not
    // stop the other two.
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"}) {
        DSSysClientCmd cmd(g_tool.c_str(), "-D", chain, "-j", "DROP", "-m", "comment",
                           "--comment", "qx_client");
        // Removal runs at every session end, rule or not: the tool's
        // complaint about a missing rule must not reach the user's
        // terminal (the status is logged).
        cmd.setOutput("/dev/null", DSSysClientCmd::kAppend, DSSysClientCmd::kStdoutAndStderr);
        const int status = cmd.executeAndWait();
        if (!DSSysClientCmd::succeeded(status))
            logFailure(cmd, status);
    }
    // Runs after the rules are deleted, because "ip6tables -X" refuses a chain that still holds a
    // rule.
    RemoveCreatedIpv6FilterObjects(g_dir, g_tool.c_str());
}

void Ipv6FirewallSetPathsForTesting(const char* dir, const char* restoreTool, const char* tool) {
    g_dir = dir ? dir : kIpv6FirewallDir;
    g_restoreTool = restoreTool ? restoreTool : kRestoreTool;
    g_tool = tool ? tool : kTool;
}
