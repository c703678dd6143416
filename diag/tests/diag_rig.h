// Runs the qxdiag program inside the host sandbox and returns what it
// printed.
//
// Every test gets a fresh network namespace and /etc overlay (HostSandbox)
// in which the overlay holds a private password database: root's home and
// the homes of two throw-away users ("qxuser" 54321, "qxother" 54322) lie
// in the sandbox's scratch directory, so qxdiag's logs never reach a real
// home. The resolver configuration starts empty, so nothing is pinged that
// a test did not name. Each run happens in a shell that is pid 1 of its own
// pid, mount and UTS namespaces: qxdiag sees only the processes the test
// started (never another engineer's), host and domain names are set there
// alone, and whatever the run started ends with it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_sandbox.h"
#include "tests/support/sandbox_shell.h"
#include "tests/support/sandbox_users.h"

namespace qxdiag_test {

constexpr uid_t kUser = qxtest::kTestUser;
constexpr uid_t kOther = qxtest::kOtherUser;
using qxtest::quote;
using qxtest::readFile;
using qxtest::replaceFile;

// The report's fixed texts.
inline std::string frameLine() { return "+" + std::string(78, '=') + "+\n"; }
inline std::string tableHeader() {
    return frameLine() + "|   Tests:\t\t\t|    \t Results:\t\t               |\n" + frameLine();
}
inline std::string tableFooter() { return "\n       Finished running tests \n" + frameLine(); }
inline std::string markerLine() { return "       o  QX Diagnostics \t\t\t\n"; }
inline std::string usageText(const std::string& argv0) {
    return "\tusage: " + argv0 + " -A [or]\n\tusage: " + argv0 +
           " -i -s -d -t -h -a -r <hostname> -k -v\n"
           "\t -A : All tests\n\t -i : installation test \n\t -s : service test \n"
           "\t -d : driver tests \n\t -t : tunnel test \n\t -h : host info \n"
           "\t -a : adaptor test \n\t -r : resolve host \n\t -k : kill QX gui \n"
           "\t -v : version  \t\n";
}
// One pinged address, and with its result.
inline std::string pingLabel(const std::string& shown) {
    std::string padded = shown.size() < 15 ? std::string(15 - shown.size(), ' ') + shown : shown;
    return "\n             " + padded + " \t\t ";
}
inline std::string pingLine(const std::string& shown, bool passed) {
    return pingLabel(shown) + (passed ? "Ping Passed\n" : "Ping Failed\n");
}

struct RunOptions {
    uid_t uid = 0;         // who runs qxdiag
    std::string hostName;  // set in the run's UTS namespace
    std::string domainName;
    std::string before;  // shell lines run (as root) before qxdiag
    std::string after;   // and after it; their output is Outcome::script
};

using Outcome = qxtest::RunOutcome;

class DiagRig : public ::testing::Test {
protected:
    virtual bool withUplink() const { return true; }

    void SetUp() override {
        qxtest::HostSandbox::Options options;
        options.uplink = withUplink();
        QX_ENTER_SANDBOX_WITH(m_sandbox, options);
        m_scratch = m_sandbox.scratch();
        ASSERT_NO_FATAL_FAILURE(qxtest::makeSandboxUsers(m_scratch));
        ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/resolv.conf", ""));
        ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/nsswitch.conf", "hosts: files dns\n"));
    }

    std::string home(uid_t uid) const { return qxtest::sandboxHome(m_scratch, uid); }
    std::string logDir(uid_t uid) const { return home(uid) + "/.corvane_networks/quexa"; }
    const std::string& scratch() const { return m_scratch; }
    const qxtest::HostSandbox& sandbox() const { return m_sandbox; }

    Outcome run(const std::vector<std::string>& args, const RunOptions& o = RunOptions()) {
        std::string script = "cd /\n";
        if (!o.hostName.empty()) script += "/bin/hostname " + quote(o.hostName) + " || exit 99\n";
        if (!o.domainName.empty())
            script += "/bin/domainname " + quote(o.domainName) + " || exit 99\n";
        script += o.before + "\n";
        if (o.uid != 0) script += qxtest::asUser(o.uid);
        script += quote(QXDIAG_PATH);
        for (const std::string& a : args) script += " " + quote(a);
        script += qxtest::outcomeRedirects(m_scratch, "/dev/null") + "\n";
        script += qxtest::outcomeStatusLine(m_scratch);
        script += o.after + "\n";
        int rc = 0;
        Outcome r = qxtest::runInPidNamespace(m_scratch, script, "--uts", &rc);
        EXPECT_NE(rc, 99) << "host or domain name not set";
        return r;
    }

    // Echo requests the uplink's peer has received so far.
    int peerEchoRequests() const {
        std::string snmp = qxtest::HostSandbox::capture(
            "/usr/bin/nsenter -t " + std::to_string(m_sandbox.peerPid()) +
            " -n /bin/cat /proc/net/snmp");
        std::istringstream in(snmp);
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            if (names.rfind("Icmp:", 0) != 0) continue;
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == "InEchos") return atoi(value.c_str());
        }
        return -1;
    }

private:
    qxtest::HostSandbox m_sandbox;
    std::string m_scratch;
};

class DiagRigWithoutUplink : public DiagRig {
protected:
    bool withUplink() const override { return false; }
};

}  // namespace qxdiag_test
