// The route monitor while the tunnel is up, on the loop's test clock: the
// poll puts back or reports missing and foreign routes, and the netlink
// watch ends the session when the address toward the gateway goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "session/tests/routemon_fixture.h"

namespace {

using qxtest::HostSandbox;
using qxtest::ip;

using qxtest::kServer;
using qxtest::kTunnel;

// Counts open descriptors by probing every number from 0 to 1023 with F_GETFD, which fails for a
// closed one; descriptors at 1024 or above are not seen. The descriptor tests compare counts taken
// before and after a call.
int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

class MonitorRoot : public qxtest::RouteMonitorFixture {
protected:
    // A session whose tunnel is up with these include routes.
    void up(bool strict, bool conflicts, std::vector<std::pair<const char*, const char*>> includes,
            std::vector<std::string> setup = {}) {
        // The system routes go in before init and the server route, so they are already in the
        // kernel's table when the monitor is set up.
        for (const std::string& cmd : setup)
            ASSERT_EQ(HostSandbox::run("/usr/sbin/ip " + cmd), 0) << cmd;
        addTunnelDevice();
        monitor.reset(new RouteMonitorBase(&owner));
        ASSERT_EQ(monitor->init(ip(kServer)), 0);
        uint32_t ifId = 0;
        ASSERT_TRUE(monitor->addServerRoute(ip(kServer), ifId));
        monitor->setTunnelAddr(ip(kTunnel));
        monitor->checkRouteConflicts(conflicts);
        for (const auto& n : includes)
            ASSERT_EQ(monitor->addRoute(ip(n.first), ip(n.second), ip(kTunnel), 1, 0, nullptr), 0);
        // Start comes last, once every route is in place; strict decides whether a missing route
        // is put back by the poll or ends the session.
        ASSERT_EQ(monitor->start(strict), 0);
    }
    // Lets the watch read what the kernel has queued for it.
    void drainWatch() {
        // Dispatches at most 5000 events and stops early once the monitor is deleted or stops
        // watching, since it may be deleted inside a disconnect. A zero timeout means the loop
        // never blocks: it ends as soon as the socket has nothing queued.
        for (int i = 0; i < 5000 && monitor && monitor->isWatching(); ++i) {
            pollfd p{monitor->getNetlinkFd(), POLLIN, 0};
            if (poll(&p, 1, 0) != 1) break;
            loop.dispatchEvent();
        }
    }
    static void addSideInterface() {
        ASSERT_EQ(HostSandbox::run("/usr/sbin/ip link add side0 type veth peer name side1 && "
                                   "/usr/sbin/ip addr add 192.0.2.1/24 dev side0 && "
                                   "/usr/sbin/ip link set side0 up"),
                  0);
    }
};

// Each tick advances the test clock far enough for one poll to run.
TEST_F(MonitorRoot, PollPutsBackADeletedTunnelRoute) {
    up(false, false, {{"10.50.0.0", "255.255.0.0"}});
    EXPECT_TRUE(monitor->isPollArmed());
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 10.50.0.0/16"), 0);
    tick();
    EXPECT_TRUE(qxtest::hasRoute("10.50.0.0/16 10.9.0.2 qxt0 1"));
    EXPECT_EQ(log.count("adding back the missing route to 10.50.0.0/255.255.0.0"), 1);

    // The same route at another metric does not stand in for it.
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 10.50.0.0/16 && "
                               "/usr/sbin/ip route add 10.50.0.0/16 via 10.9.0.2 metric 5"),
              0);
    // The poll adds the metric-1 route back beside the metric-5 one rather than counting the
    // foreign one as a match.
    tick();
    EXPECT_TRUE(qxtest::hasRoute("10.50.0.0/16 10.9.0.2 qxt0 1"));
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_TRUE(monitor->isPollArmed());
}

// A strict session ends on its first poll that finds a route missing, after a first tick showed
// that an intact table gives no reason; the route is not put back and the poll is not armed again.
TEST_F(MonitorRoot, StrictModeEndsTheSessionForAMissingRoute) {
    up(true, false, {{"10.50.0.0", "255.255.0.0"}});
    tick();
    EXPECT_TRUE(owner.reasons.empty());
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 10.50.0.0/16"), 0);
    tick();
    ASSERT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.reasons[0], kQxDisconnectRouteConflict);
    EXPECT_FALSE(monitor->isPollArmed());
    EXPECT_FALSE(qxtest::hasRoute("10.50.0.0/16 10.9.0.2 qxt0 1"));
    EXPECT_EQ(log.count("Route to destination 10.50.0.0 is missing mask 255.255.0.0"), 1);
}

TEST_F(MonitorRoot, TheServerRouteIsRecreatedEvenInStrictMode) {
    up(true, true, {{"0.0.0.0", "0.0.0.0"}});
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 203.0.113.10/32"), 0);
    tick();
    EXPECT_TRUE(qxtest::hasRoute("203.0.113.10 198.18.0.1 phy0 1"));
    EXPECT_TRUE(owner.reasons.empty());
    // Another metric on it is no mismatch.
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 203.0.113.10/32 && "
                               "/usr/sbin/ip route add 203.0.113.10/32 via 198.18.0.1 metric 7"),
              0);
    // The server route at metric 7 is taken as present: no reason is given, and the metric-1 route
    // is not added again.
    tick();
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_FALSE(qxtest::hasRoute("203.0.113.10 198.18.0.1 phy0 1"));
}

TEST_F(MonitorRoot, AForeignConflictingRouteIsReportedOnlyWithBothFlags) {
    const std::vector<std::string> systemRoutes = {
        "route add 10.1.0.0/16 via 198.18.0.5 metric 0",   // displaced to metric 10
        "route add 10.2.0.0/16 via 198.18.0.6 metric 5"};  // left alone, ignored
    // All four combinations of the strict and conflict flags; owner, log and monitor are reset in
    // each pass, so the counts of one pass do not carry into the next.
    for (bool strict : {false, true}) {
        for (bool conflicts : {false, true}) {
            SCOPED_TRACE(std::string("strict ") + (strict ? "on" : "off") + ", conflicts " +
                         (conflicts ? "on" : "off"));
            QX_ENTER_SANDBOX(sandbox);
            owner.reasons.clear();
            up(strict, conflicts, {{"10.0.0.0", "255.0.0.0"}}, systemRoutes);
            tick();
            EXPECT_TRUE(owner.reasons.empty()) << "displaced and ignored routes are accounted for";
            ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route add 10.3.0.0/16 via 198.18.0.9"), 0);
            tick();
            if (strict && conflicts) {
                ASSERT_EQ(owner.reasons.size(), 1u);
                EXPECT_EQ(owner.reasons[0], kQxDisconnectRouteConflict);
                EXPECT_EQ(log.count("Unauthorized new route to 10.3.0.0/255.255.0.0 has been added"), 1);
            } else {
                EXPECT_TRUE(owner.reasons.empty());
            }
            monitor.reset();
            log.clear();
        }
    }
}

TEST_F(MonitorRoot, AddressRemovalEndsTheSessionOnlyOnTheBestInterface) {
    up(false, false, {{"10.50.0.0", "255.255.0.0"}});
    addSideInterface();
    // nodad skips duplicate address detection so the address exists at once; adding and removing
    // an IPv6 address must not be logged as an interface going down.
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip -6 addr add 2001:db8::1/64 dev side0 nodad && "
                               "/usr/sbin/ip -6 addr del 2001:db8::1/64 dev side0"),
              0);
    drainWatch();
    EXPECT_EQ(log.count("went down"), 0);
    // Losing an address on side0 is only logged; only the address on phy0, the best interface
    // toward the gateway, ends the session with kQxDisconnectError.
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip addr del 192.0.2.1/24 dev side0"), 0);
    drainWatch();
    EXPECT_EQ(log.count("unknown IF with addr 192.0.2.1, ifname side0/phy0 went down!"), 1);
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_TRUE(monitor->isWatching());

    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip addr del 198.18.0.2/24 dev phy0"), 0);
    drainWatch();
    ASSERT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.reasons[0], kQxDisconnectError);
    EXPECT_EQ(log.count("interface with addr 198.18.0.2 went down!"), 1);
    EXPECT_FALSE(monitor->isWatching());
}

// Netlink allows one socket per port id, so with the process id already bound here, a watch that
// bound its socket to that id would fail.
TEST_F(MonitorRoot, TheWatchWorksWhenAnotherSocketHoldsTheProcessId) {
    // The C library's resolver binds such a socket with the process id.
    int other = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(other, 0);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    up(false, false, {{"10.50.0.0", "255.255.0.0"}});
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip addr del 198.18.0.2/24 dev phy0"), 0);
    drainWatch();
    EXPECT_EQ(owner.reasons, std::vector<QxDisconnectReason>{kQxDisconnectError});
    close(other);
}

TEST_F(MonitorRoot, AnOverrunIsLoggedAndTheWatchGoesOn) {
    up(false, false, {{"10.50.0.0", "255.255.0.0"}});
    addSideInterface();
    // Far more address messages than the socket's buffer holds.
    const std::string batch = sandbox.scratch() + "/addrs";
    {
        std::ofstream f(batch);
        // 250 adds and 250 deletes, run four times before any draining, make 2000 address
        // messages, so the socket overruns; the watch must log it and still see the removal of
        // phy0's address afterwards.
        for (int i = 1; i <= 250; ++i) f << "addr add 10.77." << i << ".1/24 dev side0\n";
        for (int i = 1; i <= 250; ++i) f << "addr del 10.77." << i << ".1/24 dev side0\n";
    }
    for (int round = 0; round < 4; ++round)
        ASSERT_EQ(HostSandbox::run("/usr/sbin/ip -batch " + batch), 0);
    drainWatch();
    EXPECT_GE(log.count("netlink socket overrun"), 1);
    EXPECT_TRUE(monitor->isWatching());
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip addr del 198.18.0.2/24 dev phy0"), 0);
    drainWatch();
    EXPECT_EQ(owner.reasons, std::vector<QxDisconnectReason>{kQxDisconnectError});
}

// A second start must not open a second socket; stop then closes exactly one descriptor, disarms
// the poll and sets the netlink descriptor to -1.
TEST_F(MonitorRoot, StartTwiceKeepsOneSocketAndOneTimer) {
    up(false, false, {{"10.50.0.0", "255.255.0.0"}});
    const int open = openDescriptors();
    ASSERT_EQ(monitor->start(false), 0);
    EXPECT_EQ(openDescriptors(), open);
    EXPECT_TRUE(monitor->isWatching());
    monitor->stop();
    EXPECT_EQ(openDescriptors(), open - 1);
    EXPECT_FALSE(monitor->isPollArmed());
    EXPECT_EQ(monitor->getNetlinkFd(), -1);
}

TEST_F(MonitorRoot, TheMonitorMayBeDeletedInsideDisconnect) {
    // The owner deletes the monitor inside its disconnect call: first through a strict poll, then
    // through the netlink watch.
    owner.onDisconnect = [&] { monitor.reset(); };
    up(true, false, {{"10.50.0.0", "255.255.0.0"}});
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 10.50.0.0/16"), 0);
    tick();
    EXPECT_EQ(owner.reasons.size(), 1u);
    EXPECT_FALSE(monitor);

    QX_ENTER_SANDBOX(sandbox);
    up(false, false, {{"10.50.0.0", "255.255.0.0"}});
    // The descriptor is read before the loop because the monitor may be gone after any dispatch;
    // the loop checks it before each pass.
    int fd = monitor->getNetlinkFd();
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip addr del 198.18.0.2/24 dev phy0"), 0);
    for (int i = 0; i < 50 && monitor; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        loop.dispatchEvent();
    }
    // One reason from each half of the test, two in all.
    EXPECT_EQ(owner.reasons.size(), 2u);
    EXPECT_FALSE(monitor);
}

// With no routes added, even a strict monitor only logs and re-arms its poll on each tick: two
// ticks give two log lines and no disconnect.
TEST_F(MonitorRoot, WithNothingMonitoredThePollOnlyRearms) {
    monitor.reset(new RouteMonitorBase(&owner));
    ASSERT_EQ(monitor->init(ip(kServer)), 0);
    ASSERT_EQ(monitor->start(true), 0);
    tick();
    tick();
    EXPECT_EQ(log.count("no routes to monitor"), 2);
    EXPECT_TRUE(monitor->isPollArmed());
    EXPECT_TRUE(owner.reasons.empty());
}

}  // namespace
