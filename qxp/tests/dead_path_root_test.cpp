// Open connections on a path that silently stops forwarding (every packet
// dropped, no reset, no ICMP), inside a private network namespace with the
// test gateway on its loopback: one connection idle, one with data
// outstanding. Both must end with a time-out within about 30 seconds, so
// the caller's reconnect logic gets to run. Needs root.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"
#include "tests/support/host_sandbox.h"

namespace {

// The bound the connection's socket options promise (30 s), with room for
// the kernel's timer granularity and a busy machine (20 s).
constexpr int kDeadPathBoundSeconds = 50;

double secondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

class QxpDeadPath : public ::testing::Test {
protected:
    void SetUp() override {
        qxtest::HostSandbox::Options options;
        options.uplink = false;
        QX_ENTER_SANDBOX_WITH(sandbox, options);
    }

    qxtest::HostSandbox sandbox;
};

TEST_F(QxpDeadPath, IdleAndBusyConnectionsEndWithinTheBound) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* idle = g.client.open("echo");
    _QXPConnection* busy = g.client.open("echo");
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(g.client.writeAll(busy, "before"));
    ASSERT_TRUE(g.client.waitReceived(busy, 6));

    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/iptables -A INPUT -i lo -j DROP"), 0);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    ASSERT_TRUE(g.client.writeAll(busy, std::string(4000, 'x')));  // never acknowledged

    bool ended = g.client.waitFor(
        [&] { return g.client.state(idle).closed && g.client.state(busy).closed; },
        kDeadPathBoundSeconds + 5);
    double took = secondsSince(start);
    EXPECT_TRUE(ended) << "still open after " << took << " s";
    EXPECT_LE(took, kDeadPathBoundSeconds);
    // Ended by a failure, not a close of the gateway's.
    EXPECT_NE(g.client.state(idle).closeError, 0);
    EXPECT_NE(g.client.state(busy).closeError, 0);
    EXPECT_EQ(g.client.received(busy), "before");
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/iptables -D INPUT -i lo -j DROP"), 0);
}

}  // namespace
