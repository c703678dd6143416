// Runs a set-uid root copy of qxsvc as throw-away users inside the host
// sandbox and returns what it printed.
//
// Every test gets a fresh network namespace, /etc overlay with a private
// password database (tests/support/sandbox_users.h) and a private /run
// (where the instance lock lives). The program is copied into a root-owned
// directory of the sandbox and made set-uid root there; a second copy
// lacks the set-uid bit. Each run is a shell script that is pid 1 of its
// own pid and mount namespaces: the program sees only the processes the
// test started (never another engineer's), and whatever the run started
// ends with it. The program gets an empty environment apart from what a
// test adds (and the sanitizer's options).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/host_sandbox.h"
#include "tests/support/sandbox_shell.h"
#include "tests/support/sandbox_users.h"

namespace qxsvc_test {

constexpr uid_t kUser = qxtest::kTestUser;
constexpr uid_t kOther = qxtest::kOtherUser;
using qxtest::quote;
using qxtest::readFile;
using qxtest::replaceFile;
using qxtest::reportEnds;
using qxtest::reportedPid;
using qxtest::startStandIn;
using qxtest::waitUntil;

struct RunOptions {
    uid_t uid = kUser;        // who runs qxsvc
    bool setuidCopy = true;   // false: the copy without the set-uid bit
    std::string before;       // shell lines run (as root) before qxsvc
    std::string shellSetup;   // commands for qxsvc's own subshell (umask, ulimit, trap, exec)
    std::string launcher;     // a program (with its words) root runs the command under
    std::string env;          // extra NAME=value words for qxsvc's environment
    std::string input;        // its standard input (none: /dev/null)
    std::string redirects;    // more redirections of its command, e.g. "1>&-"
    std::string after;        // shell lines run after it; their output is Outcome::script
};

using Outcome = qxtest::RunOutcome;

class QxsvcRig : public ::testing::Test {
protected:
    QxsvcRig() {
        m_sandboxOptions.uplink = false;
        m_sandboxOptions.privateRun = true;
    }

    void SetUp() override {
        QX_ENTER_SANDBOX_WITH(m_sandbox, m_sandboxOptions);
        m_scratch = m_sandbox.scratch();
        ASSERT_NO_FATAL_FAILURE(qxtest::makeSandboxUsers(m_scratch));
        ASSERT_NO_FATAL_FAILURE(replaceFile(
            "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
        ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/hosts", "127.0.0.1 localhost\n"));
        for (const char* dir : {"/bin", "/plain", "/trap"})
            ASSERT_EQ(mkdir((m_scratch + dir).c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(replaceFile(program(), readFile(QXSVC_PATH)));
        ASSERT_EQ(chmod(program().c_str(), 04755), 0);
        ASSERT_NO_FATAL_FAILURE(replaceFile(plainProgram(), readFile(QXSVC_PATH)));
        ASSERT_EQ(chmod(plainProgram().c_str(), 0755), 0);
        // Tools a shell would find first on the caller's PATH: each leaves
        // a marker when run.
        for (const char* tool : {"ps", "killall", "kill", "pidof", "grep", "sh", "zip"}) {
            std::string path = m_scratch + "/trap/" + tool;
            ASSERT_NO_FATAL_FAILURE(
                replaceFile(path, "#!/bin/sh\n: >" + m_scratch + "/trapped." + tool + "\n"));
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
    }

    std::string program() const { return m_scratch + "/bin/qxsvc"; }
    std::string plainProgram() const { return m_scratch + "/plain/qxsvc"; }
    std::string home(uid_t uid) const { return qxtest::sandboxHome(m_scratch, uid); }
    std::string logDir(uid_t uid) const { return home(uid) + "/.corvane_networks/quexa"; }
    std::string logOf(uid_t uid) const { return readFile(logDir(uid) + "/qxsvc.log"); }
    // The line that explains a failure of the client run by `uid`.
    std::string cause(const std::string& sentence, uid_t uid = kUser) const {
        return "qxsvc> " + sentence + ". See the log " + logDir(uid) + "/qxsvc.log\n";
    }
    // The explanation of a name that did not resolve in the sandbox.
    std::string noNameServer(const std::string& name, uid_t uid = kUser) const {
        return cause("The name " + name + " did not resolve: no name server answered", uid);
    }
    const std::string& scratch() const { return m_scratch; }
    // A command in the uplink's peer namespace (a fixture that asked for
    // the uplink in its constructor: 198.18.0.1, this machine's router).
    int peerRun(const std::string& cmd) const { return m_sandbox.peerRun(cmd); }
    // Its standard output ("" on failure).
    std::string peerCapture(const std::string& cmd) const {
        return qxtest::HostSandbox::capture("/usr/bin/nsenter -t " +
                                            std::to_string(m_sandbox.peerPid()) + " -n " + cmd);
    }
    // The PATH a hostile caller would set.
    std::string trapPath() const { return "PATH=" + m_scratch + "/trap:/usr/bin:/bin"; }
    // Markers left by the tools of the trap ("" when none ran).
    std::string trapped() const {
        std::string found;
        for (const char* tool : {"ps", "killall", "kill", "pidof", "grep", "sh", "zip"})
            if (access((m_scratch + "/trapped." + tool).c_str(), F_OK) == 0) found += tool;
        return found;
    }

    // The command that runs qxsvc as `uid` with an empty environment plus
    // `env`.
    std::string command(const std::vector<std::string>& args, uid_t uid,
                        const std::string& env = "", bool setuidCopy = true) const {
        std::string cmd;
        if (uid != 0) cmd = qxtest::asUser(uid);
        cmd += "/usr/bin/env -i ASAN_OPTIONS=detect_leaks=0 " + env + " " +
               quote(setuidCopy ? program() : plainProgram());
        for (const std::string& a : args) cmd += " " + quote(a);
        return cmd;
    }

    Outcome run(const std::vector<std::string>& args, const RunOptions& o = RunOptions()) {
        std::string in = "/dev/null";
        if (!o.input.empty()) {
            in = m_scratch + "/input";
            replaceFile(in, o.input);
        }
        std::string script = "cd /\n" + o.before + "\n(" + o.shellSetup + "\n" +
                             (o.launcher.empty() ? "" : o.launcher + " ") +
                             command(args, o.uid, o.env, o.setuidCopy) +
                             qxtest::outcomeRedirects(m_scratch, in) + " " + o.redirects + "\n" +
                             qxtest::outcomeStatusLine(m_scratch) + ")\n" + o.after + "\n";
        return qxtest::runInPidNamespace(m_scratch, script);
    }

    // Shell lines that start qxsvc -x as `uid` (a user, not root) in the
    // background, waiting for a parameter block on a pipe that stays open,
    // and wait until it has taken root (real uid 0, saved uid `uid`); its
    // pid is printed as "<var>=<pid>" and kept in $<var>. `launcher`, when
    // given, is a program (with its words) that root runs the command under.
    std::string startWaitingService(const std::string& var, uid_t uid,
                                    const std::vector<std::string>& moreArgs = {},
                                    const std::string& launcher = "") const {
        std::string fifo = m_scratch + "/" + var + ".fifo";
        std::vector<std::string> args = {"-x"};
        args.insert(args.end(), moreArgs.begin(), moreArgs.end());
        return "mkfifo " + fifo + "\n/bin/sleep 60 >" + fifo + " &\n" +
               (launcher.empty() ? "" : launcher + " ") + command(args, uid) +
               " <" + fifo + " >" + m_scratch + "/" + var + ".out 2>&1 &\n" + var + "=$!\n" +
               waitForRoot(var, uid) + "echo " + var + "=$" + var + "\n";
    }

    // A loop that waits until the qxsvc started by `uid` whose pid is in
    // $<var> has taken root: real uid 0, saved uid `uid`.
    static std::string waitForRoot(const std::string& var, uid_t uid) {
        return waitUntil("[ \"$(/usr/bin/awk '/^Uid:/{print $2\" \"$4}' /proc/$" + var +
                         "/status 2>/dev/null)\" = \"0 " + std::to_string(uid) + "\" ]");
    }

    // The log directories of each user, as the program would make them.
    void makeLogDirs() {
        for (uid_t uid : {(uid_t)0, kUser, kOther}) {
            for (const std::string& dir : {home(uid) + "/.corvane_networks", logDir(uid)}) {
                ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
                ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
            }
        }
    }

    // The sandbox's options, for a fixture's constructor to change: no
    // uplink unless it asks for one.
    qxtest::HostSandbox::Options m_sandboxOptions;

private:
    qxtest::HostSandbox m_sandbox;
    std::string m_scratch;
};

}  // namespace qxsvc_test
