// Shell-script pieces for tests that run a program among processes of
// their own in a private pid namespace (a script run by
// `unshare --pid --fork --mount-proc /bin/sh`): stand-in processes of
// chosen users, waiting loops, and how each process ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qxtest {

// A loop that waits (5 s at most) until `condition` holds.
inline std::string waitUntil(const std::string& condition) {
    return "i=0; until " + condition + "; do i=$((i+1)); [ $i -gt 100 ] && break; "
           "/bin/sleep 0.05; done\n";
}

// Starts /bin/sleep as `uid` under the name argv0 (for example a stand-in
// for the Java user interface) and waits until it runs under that name;
// its pid is kept in $<var> and printed as "<var>=<pid>".
inline std::string startStandIn(const std::string& var, uid_t uid, const std::string& argv0) {
    std::string id = std::to_string(uid);
    return "/usr/bin/setpriv --reuid=" + id + " --regid=" + id +
           " --clear-groups -- /bin/bash -c 'exec -a \"" + argv0 + "\" /bin/sleep 60' &\n" + var +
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
