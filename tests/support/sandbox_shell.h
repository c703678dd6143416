// Shell-script pieces for tests that run a program among processes of
// their own in a private pid namespace (a script run by
// `unshare --pid --fork --mount-proc /bin/sh`): the run itself and what it
// printed, commands as a chosen user, stand-in processes of chosen users,
// waiting loops, and how each process ended.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/host_sandbox.h"
#include "tests/support/load_margin.h"
#include "tests/support/sandbox_users.h"

namespace qxtest {

// The words that run a command as `uid` with its own group and no
// supplementary groups.
inline std::string asUser(uid_t uid) {
    std::string id = std::to_string(uid);
    return "/usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- ";
}

// What the program of a run printed, how it ended, and what the rest of
// the script printed.
struct RunOutcome {
    int status = -1;
    std::string out, err, script;
};

// The redirections that hand a command's output to runInPidNamespace
// (standard input as given).
inline std::string outcomeRedirects(const std::string& scratch, const std::string& input) {
    return " >" + scratch + "/out 2>" + scratch + "/err <" + input;
}

// The script line that hands the last command's status to
// runInPidNamespace.
inline std::string outcomeStatusLine(const std::string& scratch) {
    return "echo $? >" + scratch + "/status\n";
}

// What one run of a script may take: the longest bound of the product
// that the rows reach (the TLS layer's 60 s for a handshake), plus the
// load margin.
constexpr int kScriptSeconds = 60 + kLoadMarginSeconds;

// Runs `script` (written to <scratch>/run.sh) by /bin/sh as pid 1 of new
// pid and mount namespaces with a /proc of their own, plus the namespaces
// `moreUnshare` names (e.g. "--uts"), from the sandbox. The script sends
// the program's output with outcomeRedirects and its status with
// outcomeStatusLine; whatever else it prints is RunOutcome::script.
// *rc, when given, receives the shell's own status. A script still
// running after kScriptSeconds is ended with its pid namespace (so with
// everything it started), and that fails the test.
inline RunOutcome runInPidNamespace(const std::string& scratch, const std::string& script,
                                    const std::string& moreUnshare = "", int* rc = nullptr) {
    replaceFile(scratch + "/run.sh", script);
    int status = HostSandbox::run("/usr/bin/timeout -k 5 " + std::to_string(kScriptSeconds) +
                                  " /usr/bin/unshare " +
                                  (moreUnshare.empty() ? "" : moreUnshare + " ") +
                                  "--pid --fork --kill-child --mount-proc /bin/sh " + scratch +
                                  "/run.sh >" + scratch + "/script 2>&1");
    if (status == 124)
        ADD_FAILURE() << "the script " << scratch << "/run.sh did not end within "
                      << kScriptSeconds << " s; ended with its pid namespace";
    if (rc) *rc = status;
    RunOutcome r;
    r.out = readFile(scratch + "/out");
    r.err = readFile(scratch + "/err");
    r.script = readFile(scratch + "/script");
    std::string statusText = readFile(scratch + "/status");
    r.status = statusText.empty() ? -1 : atoi(statusText.c_str());
    unlink((scratch + "/status").c_str());
    return r;
}

// A loop that waits (5 s at most) until `condition` holds.
inline std::string waitUntil(const std::string& condition) {
    return "i=0; until " + condition + "; do i=$((i+1)); [ $i -gt 100 ] && break; "
           "/bin/sleep 0.05; done\n";
}

// Starts /bin/sleep as `uid` under the name argv0 (for example a stand-in
// for the Java user interface) and waits until it runs under that name;
// its pid is kept in $<var> and printed as "<var>=<pid>".
inline std::string startStandIn(const std::string& var, uid_t uid, const std::string& argv0) {
    return asUser(uid) + "/bin/bash -c 'exec -a \"" + argv0 + "\" /bin/sleep 60' &\n" + var +
           "=$!\n" +
           waitUntil("/usr/bin/tr '\\0' ' ' </proc/$" + var + "/cmdline | /bin/grep -q '^" +
                     argv0 + "'") +
           "echo " + var + "=$" + var + "\n";
}

// After the run: how each process ended, as "<var>:<status>" lines (143
// after SIGTERM from the program under test; 137 after the SIGKILL sent
// here, so it was still running).
inline std::string reportEnds(const std::vector<std::string>& vars) {
    std::string s = "{\n";
    for (const std::string& v : vars) s += "kill -KILL $" + v + "\n";
    for (const std::string& v : vars) s += "wait $" + v + "; echo " + v + ":$?\n";
    return s + "} 2>/dev/null\n";  // without the shell's job notices
}

// The pid printed as "<var>=<pid>" in a run's output.
inline std::string reportedPid(const std::string& output, const std::string& var) {
    size_t at = output.find(var + "=");
    if (at == std::string::npos) return "?";
    at += var.size() + 1;
    return output.substr(at, output.find('\n', at) - at);
}

}  // namespace qxtest
