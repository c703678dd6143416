// The rig of the controller's root tests: each test body runs as pid 1 of
// a pid namespace of its own with its own /proc (so the controller finds
// only the services the test started, never those of tests running beside
// it, and whatever the test started ends with it), inside the host sandbox
// with a private /etc: throw-away users, "gw.test" at 127.0.0.1, no DNS,
// and a stand-in service program (fake_qxsvc, set-uid root in a private
// directory) that runs the control-channel stub on 127.0.0.1:4242.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "signin/tests/signin_gateway.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/load_margin.h"
#include "tests/support/sandbox_users.h"

namespace qxapptest {

using qxtest::readFile;
using qxtest::replaceFile;
using signintest::Recorded;
using signintest::SigninGateway;

// The login form's target at the test gateway.
constexpr char kLogin[] = "/tovo-na/auth/url_default/login.cgi";

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Waits until done(); what is waited for comes within a few seconds, a
// busy machine's margin later at most.
inline bool waitFor(const std::function<bool()>& done,
                    double seconds = qxtest::kLoadMarginSeconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (secondsSince(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class QxappRig : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SKIP_UNLESS(geteuid() == 0, "the tests install a set-uid program in namespaces");
    }

    // Runs `body` with the sandbox in a child that is pid 1 of a new pid
    // namespace; its failures fail the test.
    void isolated(const std::function<void()>& body) {
        fflush(stdout);
        fflush(stderr);
        // A middle child makes the pid namespace, so this process keeps
        // its own (it could fork no more once the namespace's pid 1 ended).
        pid_t middle = fork();
        ASSERT_GE(middle, 0);
        if (middle == 0) {
            if (unshare(CLONE_NEWPID) != 0) _exit(2);
            pid_t pid = fork();
            if (pid == 0) {
                prepare();
                if (!HasFatalFailure() && !IsSkipped()) body();
                finish();
                fflush(stdout);
                fflush(stderr);
                _exit(HasFailure() ? 1 : IsSkipped() ? 77 : 0);
            }
            int status = 0;
            while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(pid < 0 ? 3 : WIFEXITED(status) ? WEXITSTATUS(status) : 4);
        }
        int status = 0;
        while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << "status 0x" << std::hex << status;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "skipped in the namespace";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in its namespace (see above)";
    }

    void prepare() {
        qxtest::HostSandbox::Options options;
        options.uplink = false;
        QX_ENTER_SANDBOX_WITH(m_sandbox, options);
        scratch = m_sandbox.scratch();
        ASSERT_EQ(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
            << strerror(errno);
        ASSERT_NO_FATAL_FAILURE(qxtest::makeSandboxUsers(scratch));
        // squid drops to "proxy".
        std::string passwd = readFile("/etc/passwd") + "proxy:x:13:13::/nonexistent:/bin/false\n";
        ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/passwd", passwd));
        ASSERT_NO_FATAL_FAILURE(
            replaceFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 gw.test\n"));
        ASSERT_NO_FATAL_FAILURE(
            replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
        // The service program's private directory: root's, like an install.
        svcDir = scratch + "/svc";
        ASSERT_EQ(mkdir(svcDir.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(replaceFile(program(), readFile(FAKE_QXSVC_PATH)));
        ASSERT_EQ(chmod(program().c_str(), 04755), 0);
        stubOut = scratch + "/stub.out";
        setStubArgs({"--ticks", "2", "--reason", "0x0105"});
        // The prompt reads standard input: nothing there.
        m_stdin = dup(0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        close(devnull);

        prepareMore();
    }

    // What a test adds to the preparation, inside the namespace.
    virtual void prepareMore() {}
    // What a test stops before the sandbox goes.
    virtual void finishMore() {}

    void finish() {
        finishMore();
        if (m_stdin >= 0) {
            dup2(m_stdin, 0);
            close(m_stdin);
            m_stdin = -1;
        }
        umount("/proc");
        m_sandbox.leave();
    }

    std::string program() const { return svcDir + "/qxsvc"; }

    void setStubArgs(const std::vector<std::string>& args) {
        std::string conf = stubOut + "\n";
        for (const std::string& a : args) conf += a + "\n";
        replaceFile(svcDir + "/fake_qxsvc.conf", conf);
    }

    static std::vector<std::string> signIn(const SigninGateway& gw,
                                           const std::string& password = "s3cret") {
        return {"-h", "gw.test", "-u", "alice", "-p", password, "-m", gw.md5()};
    }

    static bool sawLogin(const SigninGateway& gw) {
        for (const Recorded& r : gw.requests())
            if (r.method == "POST" && r.path == kLogin) return true;
        return false;
    }

    static int requestsTo(const SigninGateway& gw, const std::string& path) {
        int n = 0;
        for (const Recorded& r : gw.requests()) n += r.path == path;
        return n;
    }

    std::string stubOutput() const { return readFile(stubOut); }
    bool serviceStarted() const { return stubOutput().find("STARTED") != std::string::npos; }

    std::string scratch, svcDir, stubOut;

private:
    qxtest::HostSandbox m_sandbox;
    int m_stdin = -1;
};

}  // namespace qxapptest
