// The route changes of a session with the kernel's table as the peer: for
// each topology the session's calls are made, the table is checked while
// the tunnel is up, and after the restore iproute2 must show exactly the
// table of before, route for route (destination, gateway, device, metric,
// type, protocol, scope, preferred source). The same topologies are set up
// by a child that is then killed: the undo of the route journal at the next
// start must give the table of before back too.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/route_journal.h"

#include "session/tests/routemon_fixture.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

namespace {

using qxtest::HostSandbox;
using qxtest::ip;

using qxtest::kServer;
using qxtest::kTunnel;

struct Net {
    const char* dest;
    const char* mask;
};

struct Topology {
    const char* name;
    std::vector<std::string> setup;      // ip commands before the session
    bool checkConflicts;
    std::vector<Net> excludes;
    std::vector<Net> includes;
    std::vector<std::string> whileUp;    // routes iproute2 shows while up
    std::vector<std::string> absentWhileUp;
    // The system routes logged as keeping traffic of an include route,
    // each once (keeps() builds the line).
    std::vector<std::string> keeping;
    // Runs while the tunnel is up, after the checks above.
    std::function<void(RouteMonitorBase&)> during;
    // Reads the table again before the configuration (the session does
    // not; the object's own routes must still be told apart).
    bool reread = false;
    // Runs once the table of before is back.
    std::function<void()> afterRestore = nullptr;
};

// The log line of a system route that keeps traffic of an include route.
std::string keeps(const std::string& route, const std::string& how, const std::string& include) {
    return "system route " + route + " keeps its traffic out of the tunnel: it is " + how +
           " the include route " + include;
}
const char kKeepsAny[] = "keeps its traffic out of the tunnel";
const char kMoreSpecific[] = "more specific than";
// The sandbox's own network, which a default include leaves alone.
const std::string kLanKeeps =
    keeps("198.18.0.0/255.255.255.0 gw 0.0.0.0 dev phy0 metric 0", kMoreSpecific, "0.0.0.0/0.0.0.0");

const std::vector<std::string> kFullTunnelUp = {
    "default 10.9.0.2 qxt0 1", "default 198.18.0.1 phy0 10", "198.18.0.1 - phy0 1",
    "203.0.113.10 198.18.0.1 phy0 1"};

class RoutesRoot : public qxtest::RouteMonitorFixture {
protected:
    std::vector<Topology> topologies();
    // Builds the topology's system routes and the tunnel device; the
    // table of before (attributes included) goes to *before.
    void build(const Topology& t, std::vector<std::string>* before) {
        QX_ENTER_SANDBOX(sandbox);
        for (const std::string& cmd : t.setup)
            ASSERT_EQ(HostSandbox::run("/usr/sbin/ip " + cmd), 0) << cmd;
        addTunnelDevice();
        *before = qxtest::kernelRoutes(true);
    }
    void expectUp(const Topology& t) {
        for (const std::string& r : t.whileUp)
            EXPECT_TRUE(qxtest::hasRoute(r)) << r << "\n" << qxtest::join(qxtest::kernelRoutes());
        for (const std::string& r : t.absentWhileUp)
            EXPECT_FALSE(qxtest::hasRoute(r)) << r << "\n" << qxtest::join(qxtest::kernelRoutes());
    }
    // Each logged once, and no other.
    void expectKeepingLogged(const Topology& t) {
        for (const std::string& line : t.keeping) EXPECT_EQ(log.count(line), 1) << line;
        EXPECT_EQ(log.count(kKeepsAny), static_cast<int>(t.keeping.size()));
    }

    // The session's calls at connect and at configuration.
    void connectAndConfigure(const Topology& t) {
        monitor.reset(new RouteMonitorBase(&owner));
        ASSERT_EQ(monitor->init(ip(kServer)), 0);
        uint32_t ifId = 0;
        ASSERT_TRUE(monitor->addServerRoute(ip(kServer), ifId));
        EXPECT_NE(ifId, 0u);
        if (t.reread) monitor->get_curr_routes();
        monitor->setTunnelAddr(ip(kTunnel));
        monitor->checkRouteConflicts(t.checkConflicts);
        monitor->setTunnelIfId(static_cast<uint32_t>(monitor->getIfIndex(ip(kTunnel))));
        for (const Net& x : t.excludes)
            ASSERT_EQ(monitor->addExcludeRoute(ip(x.dest), ip(x.mask)), 0) << x.dest;
        for (const Net& n : t.includes)
            ASSERT_EQ(monitor->addRoute(ip(n.dest), ip(n.mask), ip(kTunnel), monitor->getQxMetric(),
                                        monitor->getQxIfid(), nullptr),
                      0)
                << n.dest;
    }
};

std::vector<Topology> RoutesRoot::topologies() {
    return {
        {"full tunnel", {}, false, {}, {{"0.0.0.0", "0.0.0.0"}}, kFullTunnelUp,
         {"default 198.18.0.1 phy0 0"}, {kLanKeeps}, nullptr},
        {"split tunnel, conflicts checked",
         {"route add 10.1.0.0/16 via 198.18.0.5 metric 0",
          "route add 10.2.0.0/16 via 198.18.0.6 metric 5"},
         true, {}, {{"10.0.0.0", "255.0.0.0"}},
         {"10.0.0.0/8 10.9.0.2 qxt0 1", "10.1.0.0/16 198.18.0.5 phy0 10",
          "10.1.0.0/16 10.9.0.2 qxt0 1", "10.2.0.0/16 198.18.0.6 phy0 5",
          "10.2.0.0/16 10.9.0.2 qxt0 1", "default 198.18.0.1 phy0 0"},
         {"10.1.0.0/16 198.18.0.5 phy0 0"}, {}, nullptr},
        {"split tunnel, conflicts not checked",
         {"route add 10.1.0.0/16 via 198.18.0.5 metric 0",
          "route add 10.2.0.0/16 via 198.18.0.6 metric 5"},
         false, {}, {{"10.0.0.0", "255.0.0.0"}},
         {"10.0.0.0/8 10.9.0.2 qxt0 1", "10.1.0.0/16 198.18.0.5 phy0 0",
          "10.2.0.0/16 198.18.0.6 phy0 5"},
         {"10.1.0.0/16 10.9.0.2 qxt0 1", "10.2.0.0/16 10.9.0.2 qxt0 1"},
         {keeps("10.1.0.0/255.255.0.0 gw 198.18.0.5 dev phy0 metric 0", kMoreSpecific,
                "10.0.0.0/255.0.0.0"),
          keeps("10.2.0.0/255.255.0.0 gw 198.18.0.6 dev phy0 metric 5", kMoreSpecific,
                "10.0.0.0/255.0.0.0")},
         nullptr},
        {"conflicts not checked: each route that keeps traffic logged once, an equal one "
         "with a lower metric too",
         {"route add 10.1.0.0/16 via 198.18.0.5 metric 0",
          "route add 172.16.0.0/16 via 198.18.0.5 metric 0",
          "route add 172.17.0.0/16 via 198.18.0.6 metric 5",
          "route add 172.18.0.0/16 via 198.18.0.6 metric 1"},
         false, {},
         {{"10.0.0.0", "255.0.0.0"}, {"10.0.0.0", "255.240.0.0"}, {"172.16.0.0", "255.255.0.0"},
          {"172.17.0.0", "255.255.0.0"}, {"172.18.0.0", "255.255.0.0"}},
         {"10.0.0.0/8 10.9.0.2 qxt0 1", "10.0.0.0/12 10.9.0.2 qxt0 1",
          "10.1.0.0/16 198.18.0.5 phy0 0", "172.16.0.0/16 198.18.0.5 phy0 0",
          "172.16.0.0/16 10.9.0.2 qxt0 1", "172.17.0.0/16 198.18.0.6 phy0 5",
          "172.17.0.0/16 10.9.0.2 qxt0 1", "172.18.0.0/16 10.9.0.2 qxt0 1"},
         {},
         {keeps("10.1.0.0/255.255.0.0 gw 198.18.0.5 dev phy0 metric 0", kMoreSpecific,
                "10.0.0.0/255.0.0.0"),
          keeps("172.16.0.0/255.255.0.0 gw 198.18.0.5 dev phy0 metric 0",
                "as specific as and has a lower metric than", "172.16.0.0/255.255.0.0")},
         [](RouteMonitorBase&) {
             // What the kernel chooses, as logged: the host's route where
             // one was logged, the tunnel where an include wins (a higher
             // metric, or the same one: the newer route comes first).
             for (const char* to : {"10.1.2.3 via 198.18.0.5 dev phy0",
                                    "172.16.2.3 via 198.18.0.5 dev phy0", "172.17.2.3 dev qxt0",
                                    "172.18.2.3 dev qxt0"}) {
                 const std::string dst = std::string(to).substr(0, std::string(to).find(' '));
                 const std::string got = HostSandbox::capture("/usr/sbin/ip route get " + dst);
                 EXPECT_EQ(got.find(to), 0u) << to << ": " << got;
             }
         }},
        {"exclude routes",
         {"route add 192.0.2.0/24 via 198.18.0.7", "route add 10.0.0.0/8 via 198.18.0.8"},
         false,
         {{"198.51.100.0", "255.255.255.0"},
          {"192.0.2.0", "255.255.255.0"},
          {"203.0.113.10", "255.255.255.255"},
          {"10.0.0.0", "255.255.0.0"}},
         {{"0.0.0.0", "0.0.0.0"}, {"10.0.0.0", "255.240.0.0"}},
         {"198.51.100.0/24 198.18.0.1 phy0 1", "192.0.2.0/24 198.18.0.7 phy0 0",
          "10.0.0.0/16 198.18.0.8 phy0 1", "10.0.0.0/12 10.9.0.2 qxt0 1",
          "203.0.113.10 198.18.0.1 phy0 1"},
         {"192.0.2.0/24 198.18.0.1 phy0 1"},
         // The excluded network's own route is not logged.
         {kLanKeeps, keeps("10.0.0.0/255.0.0.0 gw 198.18.0.8 dev phy0 metric 0", kMoreSpecific,
                           "0.0.0.0/0.0.0.0")},
         // The exclude equal to the server route is the server route.
         [](RouteMonitorBase& m) { EXPECT_EQ(m.excludeCount(), 3); }},
        {"next hop has a host route already", {"route add 198.18.0.1/32 dev phy0 metric 0"}, false,
         {}, {{"0.0.0.0", "0.0.0.0"}},
         {"198.18.0.1 - phy0 0", "203.0.113.10 198.18.0.1 phy0 1", "default 10.9.0.2 qxt0 1"},
         {"198.18.0.1 - phy0 1"}, {kLanKeeps}, nullptr},
        {"reconnect and a poll that re-creates the server route", {}, false, {},
         {{"0.0.0.0", "0.0.0.0"}}, kFullTunnelUp, {}, {kLanKeeps},
         [this](RouteMonitorBase& m) {
             uint32_t first = 0, again = 0;
             ASSERT_TRUE(m.addServerRoute(ip(kServer), first));
             m.stop();
             ASSERT_TRUE(m.addServerRoute(ip(kServer), again));
             EXPECT_EQ(first, again);
             m.start(false);
             ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del 203.0.113.10/32"), 0);
             tick();
             EXPECT_TRUE(qxtest::hasRoute("203.0.113.10 198.18.0.1 phy0 1"));
             EXPECT_EQ(log.count("adding the missing server route"), 2);
             EXPECT_EQ(m.excludeCount(), 0);
             EXPECT_EQ(m.savedCount(), 1);  // the displaced default only
         }},
        {"include covering the LAN", {}, true, {}, {{"198.18.0.0", "255.255.0.0"}},
         {"198.18.0.0/16 10.9.0.2 qxt0 1", "198.18.0.0/24 - phy0 10",
          "198.18.0.0/24 10.9.0.2 qxt0 1", "198.18.0.1 - phy0 1", "default 198.18.0.1 phy0 0"},
         {"198.18.0.1 - phy0 10", "198.18.0.1 10.9.0.2 qxt0 1"}, {}, nullptr},
        {"include covering the LAN, exclude equal to the server route, table read again",
         {}, true, {{"203.0.113.10", "255.255.255.255"}}, {{"198.18.0.0", "255.255.0.0"}},
         {"198.18.0.0/24 - phy0 10", "198.18.0.1 - phy0 1", "203.0.113.10 198.18.0.1 phy0 1"},
         {"198.18.0.1 - phy0 10", "198.18.0.1 10.9.0.2 qxt0 1"}, {},
         [](RouteMonitorBase& m) { EXPECT_EQ(m.excludeCount(), 0); }, true},
        {"include covering the client's own LAN: its connected route keeps its attributes",
         {"link add c0 type veth peer name c0p", "addr add 198.18.7.1/24 dev c0", "link set c0p up",
          "link set c0 up"}, true, {},
         {{"198.18.0.0", "255.255.0.0"}},
         {"198.18.7.0/24 - c0 10", "198.18.7.0/24 10.9.0.2 qxt0 1"}, {"198.18.7.0/24 - c0 0"},
         {}, nullptr, false,
         [] {
             // Back as the kernel's own route: it goes with the address.
             ASSERT_EQ(HostSandbox::run("/usr/sbin/ip addr del 198.18.7.1/24 dev c0"), 0);
             EXPECT_FALSE(qxtest::hasRoute("198.18.7.0/24 - c0 0"));
         }},
        {"the displaced default is added again during the session (DHCP)", {}, false, {},
         {{"0.0.0.0", "0.0.0.0"}}, kFullTunnelUp, {}, {kLanKeeps},
         [](RouteMonitorBase&) {
             ASSERT_EQ(HostSandbox::run(
                           "/usr/sbin/ip route add default via 198.18.0.1 dev phy0 metric 0"),
                       0);
         }},
    };
}

const char kJournal[] = "/run/quexa/routes";

bool fileExists(const char* path) { return access(path, F_OK) == 0; }

TEST_F(RoutesRoot, RestoreGivesBackTheTableOfBefore) {
    for (const Topology& t : topologies()) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> before;
        ASSERT_NO_FATAL_FAILURE(build(t, &before));

        log.clear();
        connectAndConfigure(t);
        expectUp(t);
        EXPECT_TRUE(fileExists(kJournal));
        if (t.during) t.during(*monitor);
        expectKeepingLogged(t);

        monitor->stop();
        monitor->restoreRoutes();
        EXPECT_EQ(qxtest::join(qxtest::kernelRoutes(true)), qxtest::join(before));
        EXPECT_EQ(monitor->monitoredCount(), 0);
        EXPECT_EQ(monitor->excludeCount(), 0);
        EXPECT_EQ(monitor->savedCount(), 0);
        EXPECT_FALSE(fileExists(kJournal));
        monitor.reset();
        EXPECT_EQ(qxtest::join(qxtest::kernelRoutes(true)), qxtest::join(before));
        if (t.afterRestore) t.afterRestore();
    }
}

// A session killed while up leaves its routes; the undo at the next start
// gives the table of before back, and a clean session after it does too
// (it must not take the leftovers for system routes of its own).
TEST_F(RoutesRoot, TheNextStartUndoesWhatAKilledSessionLeft) {
    for (const Topology& t : topologies()) {
        if (t.during) continue;  // rows that drive the monitor while up
        SCOPED_TRACE(t.name);
        std::vector<std::string> before;
        ASSERT_NO_FATAL_FAILURE(build(t, &before));

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            connectAndConfigure(t);
            raise(SIGKILL);
        }
        // The set-up happens at once; the margin is for a busy machine.
        const int status = qxtest::awaitChild(child, "the session killed after its set-up",
                                              qxtest::kLoadMarginSeconds);
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        expectUp(t);
        ASSERT_TRUE(fileExists(kJournal));

        EXPECT_GT(RestoreJournaledRoutes(), 0);
        EXPECT_EQ(qxtest::join(qxtest::kernelRoutes(true)), qxtest::join(before));
        EXPECT_FALSE(fileExists(kJournal));
        EXPECT_EQ(log.count("undid "), 1);

        connectAndConfigure(t);
        expectUp(t);
        monitor->stop();
        monitor->restoreRoutes();
        EXPECT_EQ(qxtest::join(qxtest::kernelRoutes(true)), qxtest::join(before));
        log.clear();
    }
}

// However many routes of the host keep traffic of include routes, a
// session logs at most 16 of them and one line that it stops; a second
// include over the same routes, a reconnect and the polls add nothing.
TEST_F(RoutesRoot, RoutesKeepingTrafficAreLoggedBoundedOncePerSession) {
    for (int i = 1; i <= 20; ++i)
        ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route add 10." + std::to_string(i) +
                                   ".0.0/16 via 198.18.0.5"),
                  0);
    addTunnelDevice();
    const std::vector<std::string> before = qxtest::kernelRoutes(true);
    Topology t{"twenty routes", {}, false, {}, {{"10.0.0.0", "255.0.0.0"}}, {}, {}, {}, nullptr};
    connectAndConfigure(t);
    EXPECT_EQ(log.count(kKeepsAny), 16);
    EXPECT_EQ(log.count(keeps("10.1.0.0/255.255.0.0 gw 198.18.0.5 dev phy0 metric 0",
                              kMoreSpecific, "10.0.0.0/255.0.0.0")),
              1);
    const char kStop[] = "more system routes keep traffic of include routes out of the tunnel; "
                         "no more are logged in this session";
    EXPECT_EQ(log.count(kStop), 1);

    ASSERT_EQ(monitor->addRoute(ip("10.0.0.0"), ip("255.128.0.0"), ip(kTunnel),
                                monitor->getQxMetric(), monitor->getQxIfid(), nullptr),
              0);
    monitor->start(false);
    uint32_t ifId = 0;
    ASSERT_TRUE(monitor->addServerRoute(ip(kServer), ifId));
    tick();
    tick();
    EXPECT_EQ(log.count(kKeepsAny), 16);
    EXPECT_EQ(log.count(kStop), 1);

    monitor->stop();
    monitor->restoreRoutes();
    EXPECT_EQ(qxtest::join(qxtest::kernelRoutes(true)), qxtest::join(before));
}

TEST_F(RoutesRoot, ServerRouteEdgeCases) {
    addTunnelDevice();
    monitor.reset(new RouteMonitorBase(&owner));
    ASSERT_EQ(monitor->init(ip("127.0.0.1")), 0);
    const std::vector<std::string> before = qxtest::kernelRoutes();
    uint32_t id = 7;
    EXPECT_FALSE(monitor->addServerRoute(ip("127.0.0.1"), id));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(log.count("Server destination is a localhost address (127.0.0.1)"), 1);
    EXPECT_EQ(qxtest::join(qxtest::kernelRoutes()), qxtest::join(before));

    // A host route to the gateway exists: nothing is added, its interface
    // is reported.
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route add 203.0.113.10/32 via 198.18.0.1"), 0);
    const std::vector<std::string> withHost = qxtest::kernelRoutes();
    ASSERT_TRUE(monitor->addServerRoute(ip(kServer), id));
    EXPECT_EQ(id, if_nametoindex("phy0"));
    EXPECT_EQ(log.count("Host route to 203.0.113.10 already exists"), 1);
    EXPECT_STREQ(monitor->getBestIfName(), "phy0");
    monitor->restoreRoutes();
    EXPECT_EQ(qxtest::join(qxtest::kernelRoutes()), qxtest::join(withHost));

    // No route at all toward the gateway.
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route del default"), 0);
    EXPECT_FALSE(monitor->addServerRoute(ip("192.0.2.77"), id));
    EXPECT_EQ(log.count("Failed to find a route for 192.0.2.77"), 1);
}

TEST_F(RoutesRoot, BadIncludeAndExcludeRoutesAreRefused) {
    addTunnelDevice();
    monitor.reset(new RouteMonitorBase(&owner));
    ASSERT_EQ(monitor->init(ip(kServer)), 0);
    monitor->setTunnelAddr(ip(kTunnel));
    const std::vector<std::string> before = qxtest::kernelRoutes();
    EXPECT_EQ(monitor->addRoute(ip("10.0.0.0"), ip("255.0.255.0"), ip(kTunnel), 1, 0, nullptr), -1);
    EXPECT_EQ(monitor->addExcludeRoute(ip("10.0.0.0"), ip("255.0.255.0")), -1);
    // Host bits in the destination are dropped, as the kernel would.
    EXPECT_EQ(monitor->addRoute(ip("10.20.30.40"), ip("255.255.0.0"), ip(kTunnel), 1, 0, nullptr), 0);
    EXPECT_TRUE(qxtest::hasRoute("10.20.0.0/16 10.9.0.2 qxt0 1"));
    // A gateway the kernel refuses.
    EXPECT_EQ(monitor->addRoute(ip("10.30.0.0"), ip("255.255.0.0"), ip("192.0.2.1"), 1, 0, nullptr), -1);
    EXPECT_EQ(log.count("Failed to add route: dest 10.30.0.0 mask 255.255.0.0, gw 192.0.2.1"), 1);
    monitor->restoreRoutes();
    EXPECT_EQ(qxtest::join(qxtest::kernelRoutes()), qxtest::join(before));
}

}  // namespace
