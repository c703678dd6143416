// The sandbox itself: a test's changes to routes and /etc stay inside it.
#include "tests/support/host_sandbox.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/file_text.h"

namespace {

using qxtest::readFile;

TEST(HostSandbox, ChangesStayInsideAndVanishWithIt) {
    std::string hostsBefore = readFile("/etc/hosts");
    {
        qxtest::HostSandbox sandbox;
        QX_ENTER_SANDBOX(sandbox);
        std::string route = qxtest::HostSandbox::capture("/usr/sbin/ip -4 route show default");
        EXPECT_NE(route.find("via 198.18.0.1 dev phy0"), std::string::npos) << route;
        EXPECT_EQ(qxtest::HostSandbox::run("/usr/bin/ping -c1 -W2 198.18.0.1 >/dev/null"), 0);
        EXPECT_EQ(sandbox.peerRun("/usr/bin/ping -c1 -W2 198.18.0.2 >/dev/null"), 0);

        std::ofstream("/etc/hosts", std::ios::app) << "192.0.2.1 sandbox.test\n";
        EXPECT_NE(readFile("/etc/hosts").find("sandbox.test"), std::string::npos);
        std::ofstream(sandbox.scratch() + "/f") << "x";
        struct stat st;
        EXPECT_EQ(stat((sandbox.scratch() + "/f").c_str(), &st), 0);
    }
    EXPECT_EQ(readFile("/etc/hosts"), hostsBefore);
}

TEST(HostSandbox, EachEnterStartsFresh) {
    qxtest::HostSandbox sandbox;
    QX_ENTER_SANDBOX(sandbox);
    std::ofstream("/etc/qx-sandbox-marker") << "1";
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip route add 203.0.113.0/24 via 198.18.0.1"), 0);
    QX_ENTER_SANDBOX(sandbox);
    EXPECT_NE(access("/etc/qx-sandbox-marker", F_OK), 0);
    EXPECT_EQ(qxtest::HostSandbox::capture("/usr/sbin/ip route show 203.0.113.0/24"), "");
}

TEST(HostSandbox, WithoutUplinkOnlyLoopback) {
    qxtest::HostSandbox sandbox;
    qxtest::HostSandbox::Options o;
    o.uplink = false;
    QX_ENTER_SANDBOX_WITH(sandbox, o);
    EXPECT_EQ(sandbox.peerPid(), -1);
    EXPECT_EQ(qxtest::HostSandbox::capture("/usr/sbin/ip -4 route show default"), "");
}

// Another test process entering its sandbox at the same time (ctest runs
// tests side by side) must not sweep this one's directory away: from its
// mount namespace this sandbox's directory looks empty.
TEST(HostSandbox, SandboxesOfProcessesSideBySideStayApart) {
    qxtest::HostSandbox sandbox;
    QX_ENTER_SANDBOX(sandbox);
    std::ofstream(sandbox.scratch() + "/mine") << "x";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    // The other process starts from the mount namespace this one started in
    // (its parent's), as a test started by ctest does.
    std::string other = "/usr/bin/nsenter --mount=/proc/" + std::to_string(getppid()) +
                        "/ns/mnt -- " + exe +
                        " --gtest_filter=HostSandbox.WithoutUplinkOnlyLoopback >/dev/null 2>&1";
    EXPECT_EQ(qxtest::HostSandbox::run(other), 0);
    EXPECT_EQ(readFile((sandbox.scratch() + "/mine").c_str()), "x");
}

}  // namespace
