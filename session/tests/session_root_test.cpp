// The tunnel session in-process, against the test gateway in the sandbox's
// peer namespace: bring-up and teardown with the host given back, refused
// requests, establish failures, the timers on the test clock, reconnects
// (paced, same or changed configuration), unusable configurations, the
// strict full tunnel with its IPv6 firewall, and user interfaces that come
// and go while a session lives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session/tests/netlink_watch.h"
#include "session/tests/session_rig.h"

namespace {

using qxtest::HostSandbox;
using qxtest::SessionRig;
using qxtest::TestUi;
using qxtest::hasRoute;
using qxtest::join;
using qxtest::kernelRoutes;

// Places where the text occurs in `all`.
int occurrences(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1))
        ++n;
    return n;
}

class Session : public SessionRig {};

TEST_F(Session, ABringUpCarriesPacketsAnswersAndGivesEverythingBack) {
    startGateway();
    TestUi& ui = newUi();
    ui.open();
    ASSERT_TRUE(pump([&] { return ui.count(107) == 1; }));
    ASSERT_NE(0u, ui.handle());
    TLVMessage level;
    level.addGroup(0);
    level.addInt32(0, 50);
    ui.setLogLevel(level);
    TLVMessage req = ui.connectRequest("198.18.0.1", "DSID=" + dsid, gateway.pin());
    ui.connect(req);
    ASSERT_TRUE(pump([&] { return ui.count(109) == 1 || ui.count(110) == 1; })) << log.all();
    ASSERT_EQ(1, ui.count(109)) << log.all();
    EXPECT_EQ(1, ui.count(125));

    IpsecSession* s = onlySession();
    ASSERT_NE(nullptr, s);
    const std::string tun = s->tunDevice()->getInterfaceName();
    EXPECT_TRUE(hasRoute("10.77.0.0/16 10.77.0.2 " + tun + " 1")) << join(kernelRoutes());
    EXPECT_TRUE(hasRoute("198.18.0.1 - phy0 1")) << join(kernelRoutes());
    EXPECT_NE(std::string::npos, readFile("/etc/resolv.conf").find("nameserver 10.77.1.10"));
    EXPECT_EQ(0, runWhilePumping("/usr/bin/ping -n -c 3 -i 0.2 -W 2 10.77.0.1 >/dev/null"));

    ui.getInfo();
    ui.getCfg();
    TLVMessage get;
    get.addGroup(0);
    get.addString(0, "sec");
    get.addString(1, "name");
    get.addInt32(2, 1);
    ui.getStoredValue(get);
    ASSERT_TRUE(pump([&] { return ui.count(112) && ui.count(113) && ui.count(118); }));
    const TLVMessage& info = ui.last(112)->msg;
    unsigned int v = 0;
    EXPECT_TRUE(info.getInt32(201, 1, v));
    EXPECT_GE(v, 3u);  // the echo replies written to the tun device
    EXPECT_TRUE(info.getInt32(201, 15, v));
    EXPECT_EQ(1u, v);
    EXPECT_STREQ("SSL", info.getString(201, 14));
    const TLVMessage& cfg = ui.last(113)->msg;
    EXPECT_TRUE(cfg.getInt32(200, 1, v));
    EXPECT_EQ(0u, v);
    EXPECT_STREQ("198.18.0.1", cfg.getString(11, 1));
    EXPECT_TRUE(ui.last(118)->msg.getInt32(0, 3, v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ("1400", gatewayStat("mtu"));  // the tun device's 303

    ui.disconnect();
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
    EXPECT_EQ(0, ui.reason());
    ASSERT_TRUE(pump([&] { return !ui.isLinked(); }));
    EXPECT_FALSE(log.contains("DSID=" + dsid));  // the cookie is never logged
}

TEST_F(Session, ConnectRequestsThatCannotStartEndAtOnce) {
    TLVMessage noCookie;
    noCookie.addGroup(203);
    noCookie.addString(1, "198.18.0.1");
    struct Case {
        const char* name;
        TLVMessage request;
        const char* line;
    } cases[] = {
        {"no connect group", TLVMessage(), "getGroup failed, invalid connect message!"},
        {"no cookie", noCookie, "get nextValue failed, no cookie"},
        {"a host with a line feed", TestUi::connectRequest("gw.qx.test\nevil", "DSID=" + dsid, ""),
         "is not a host name or an address"},
        {"an unresolvable host", TestUi::connectRequest("nowhere.invalid", "DSID=" + dsid, ""),
         "getaddrinfo failed to resolve VRX host nowhere.invalid"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        TestUi& ui = newUi();
        ui.open();
        ASSERT_TRUE(pump([&] { return ui.count(107) == 1; }));
        ui.connect(c.request);
        ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
        EXPECT_EQ(6, ui.reason());
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_TRUE(log.contains("already disconnected!"));
        endSessions();
    }
}

TEST_F(Session, EstablishFailuresEndTheSessionWithTheirReasons) {
    startGateway();
    struct Case {
        const char* name;
        std::string pin;
        std::string cookie;
        const char* before;  // a gateway command first
        int reason;
    } cases[] = {
        {"another certificate", std::string(64, 'a'), "DSID=" + dsid, nullptr, 9},
        {"a stale cookie", "", "DSID=stale", nullptr, 3},
        {"the session timed out (302)", "", "DSID=" + dsid, "upgrade-status 302", 3},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            ASSERT_EQ("OK upgrade-status", gateway.command(c.before));
        }
        log.clear();
        TestUi& ui = newUi();
        ui.open();
        ASSERT_TRUE(pump([&] { return ui.count(107) == 1; }));
        TLVMessage req = ui.connectRequest("198.18.0.1", c.cookie,
                                           c.pin.empty() ? gateway.pin() : c.pin);
        ui.connect(req);
        ASSERT_TRUE(pump([&] { return ui.count(110) == 1; }, 40)) << log.all();
        EXPECT_EQ(c.reason, ui.reason());
        // One end whatever the callbacks (a 302 gives both callback 8 and
        // an establish error): the host is given back once.
        EXPECT_EQ(1, occurrences(log.all(), "disconnecting from vrx")) << log.all();
        endSessions();
    }
    gateway.stop();
    log.clear();
    TestUi& ui = newUi();
    ui.open();
    ASSERT_TRUE(pump([&] { return ui.count(107) == 1; }));
    TLVMessage req = ui.connectRequest("198.18.0.1", "DSID=" + dsid, std::string(64, 'a'));
    ui.connect(req);
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; }, 40)) << log.all();
    EXPECT_EQ(6, ui.reason());  // nothing listens: the connection is refused
}

TEST_F(Session, TheConnectAndConfigurationTimersEndASessionThatHangs) {
    startGateway();
    ASSERT_EQ("OK open-status", gateway.command("open-status hold"));
    TestUi& a = openAndConnect();
    ASSERT_TRUE(pump([&] { return log.contains("establish done"); })) << log.all();
    advance(59);
    EXPECT_EQ(0, a.count(110));
    advance(1);
    ASSERT_TRUE(pump([&] { return a.count(110) == 1; })) << log.all();
    EXPECT_EQ(6, a.reason());
    EXPECT_TRUE(log.contains("Timed out connecting to vrx 198.18.0.1"));

    ASSERT_EQ("OK open-status", gateway.command("open-status 0"));
    ASSERT_EQ("OK hold-config", gateway.command("hold-config on"));
    log.clear();
    TestUi& b = openAndConnect();
    ASSERT_TRUE(pump([&] { return log.contains("Connected to vrx"); })) << log.all();
    advance(29);
    EXPECT_EQ(0, b.count(110));
    advance(1);
    ASSERT_TRUE(pump([&] { return b.count(110) == 1; })) << log.all();
    EXPECT_EQ(6, b.reason());
    EXPECT_TRUE(log.contains("Timed out waiting for config message"));
}

TEST_F(Session, AConnectionLostBeforeTheFirstConfigurationIsNotReconnected) {
    startGateway();
    for (const char* how : {"drop", "open-status 7"}) {
        SCOPED_TRACE(how);
        log.clear();
        const bool drop = std::string(how) == "drop";
        ASSERT_EQ("OK hold-config", gateway.command(drop ? "hold-config on" : "hold-config off"));
        if (!drop) {
            ASSERT_EQ("OK open-status", gateway.command(how));
        }
        TestUi& ui = openAndConnect();
        if (drop) {
            ASSERT_TRUE(pump([&] { return log.contains("Connected to vrx"); })) << log.all();
            ASSERT_EQ("OK drop", gateway.command("drop"));
        }
        ASSERT_TRUE(pump([&] { return ui.count(110) == 1; }, 30)) << log.all();
        EXPECT_EQ(5, ui.reason());
        EXPECT_EQ(0, ui.count(126));
        EXPECT_TRUE(log.contains("initial connection to VRX is lost."));
        endSessions();
        gateway.command("open-status 0");
    }
}

TEST_F(Session, AReconnectBringsTheSameConfigurationBackAndAChangedOneEndsTheSession) {
    startGateway();
    TestUi& ui = upTunnel();
    const std::vector<std::string> routes = kernelRoutes();
    ASSERT_EQ("OK drop", gateway.command("drop"));
    ASSERT_TRUE(pump([&] { return ui.count(109) == 2 || ui.count(110) == 1; })) << log.all();
    EXPECT_EQ(1, ui.count(126));
    EXPECT_TRUE(log.contains("Reconnect success after 1 attempts")) << log.all();
    EXPECT_TRUE(log.contains("config after reconnect is still the same"));
    EXPECT_EQ(join(routes), join(kernelRoutes()));
    EXPECT_EQ(0, runWhilePumping("/usr/bin/ping -n -c 2 -i 0.2 -W 2 10.77.0.1 >/dev/null"));

    const std::string other = sandbox.scratch() + "/other.conf";
    ASSERT_TRUE(writeFile(other, readFile(std::string(QX_TESTS_DIR) + "/e2e/configs/split.conf") +
                                     "include 10.78.0.0/16\n"));
    ASSERT_EQ("OK config", gateway.command("config " + other));
    ASSERT_EQ("OK drop", gateway.command("drop"));
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
    EXPECT_EQ(8, ui.reason());
    EXPECT_TRUE(log.contains("received a different config on reconnect!"));
}

// Attempts that fail at once come at most every two seconds of the loop's
// clock, and the period ends the session after sixty.
TEST_F(Session, ReconnectAttemptsArePacedWithinThePeriod) {
    startGateway();
    TestUi& ui = upTunnel();
    ASSERT_EQ("OK upgrade-status", gateway.command("upgrade-status 500"));
    ASSERT_EQ("OK drop", gateway.command("drop"));
    ASSERT_TRUE(pump([&] { return ui.count(126) == 1; })) << log.all();
    ui.getInfo();
    ASSERT_TRUE(pump([&] { return ui.count(112) == 1; }));
    unsigned int notReconnecting = 9;
    EXPECT_TRUE(ui.last(112)->msg.getInt32(201, 15, notReconnecting));
    EXPECT_EQ(0u, notReconnecting);

    std::vector<DsIoTime> attempts;
    int seen = 0;
    for (int second = 0; second < 61 && ui.count(110) == 0; ++second) {
        // Each second: let the failing attempts run their course.
        pumpFor(250);
        IpsecSession* s = IpsecSession::getSession(ui.handle());
        if (s && s->reconnectAttempts() > seen) {
            seen = s->reconnectAttempts();
            attempts.push_back(LoopClock::now);
        }
        advance(1);
    }
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
    EXPECT_EQ(6, ui.reason());
    EXPECT_TRUE(log.contains("reconnect period to vrx 198.18.0.1 expired"));
    ASSERT_GE(attempts.size(), 10u);
    for (size_t i = 1; i < attempts.size(); ++i)
        EXPECT_GE(attempts[i] - attempts[i - 1], 2) << i;
    EXPECT_LE(occurrences(log.all(), "reconnecting attempts = "), 31);
}

// A reconnect period that runs out keeps what its attempts met, for the
// command-line client in the same process: the attempts made and the last
// one's cause with the address it went to. A certificate that does not
// match, met by every attempt, ends the session with reason 9; nothing
// listening, with 6. Each attempt is let fail before the test clock moves
// on to the next one.
TEST_F(Session, AReconnectPeriodThatRunsOutKeepsWhatItsAttemptsMet) {
    struct Case {
        const char* what;
        DSConnectCause cause;
        int reason;
    } cases[] = {
        {"another certificate", DSConnectCause::kPinMismatch, 9},
        {"nothing listens", DSConnectCause::kRefused, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startGateway();
        TestUi& ui = upTunnel();
        std::string shown;
        if (c.cause == DSConnectCause::kPinMismatch) {
            const std::string answer = gateway.command("certificate new");
            ASSERT_EQ(0u, answer.find("OK certificate ")) << answer;
            shown = answer.substr(strlen("OK certificate "));
            ASSERT_EQ("OK drop", gateway.command("drop"));
        } else {
            gateway.stop();
        }
        ASSERT_TRUE(pump([&] { return ui.count(126) == 1; })) << log.all();
        for (int second = 0; second < 70 && ui.count(110) == 0;
             second += IpsecSession::kRetrySeconds) {
            const int failed = occurrences(log.all(), "control channel disconnected");
            pump([&] {
                return occurrences(log.all(), "control channel disconnected") > failed ||
                       log.contains("no reconnect attempt in the last") || ui.count(110) == 1;
            }, 10);
            advance(IpsecSession::kRetrySeconds);
        }
        ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
        EXPECT_EQ(c.reason, ui.reason());
        const ReconnectFailure kept = IpsecSession::reconnectFailure(ui.handle());
        EXPECT_TRUE(kept.periodEnded);
        EXPECT_GE(kept.attempts, 25);
        EXPECT_LE(kept.attempts, 30);
        EXPECT_EQ(c.cause, kept.last.cause);
        EXPECT_STREQ("198.18.0.1", kept.last.address);
        EXPECT_EQ(shown, kept.last.presentedPin);
        EXPECT_TRUE(log.contains("reconnect period to vrx 198.18.0.1 expired after " +
                                 std::to_string(kept.attempts) + " attempts"))
            << log.all();
        endSessions();
        gateway.stop();
        log.clear();
    }
}

TEST_F(Session, TheGatewayEndingTheSessionIsReasonThree) {
    startGateway();
    TestUi& ui = upTunnel();
    ASSERT_EQ("OK close", gateway.command("close 8"));
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
    EXPECT_EQ(3, ui.reason());
    EXPECT_EQ(0, ui.count(126));

    // The session timed out by the upgrade of a reconnect: the same end.
    uis.clear();
    ASSERT_TRUE(pump([] { return IpsecSession::count() == 0; }));
    log.clear();
    TestUi& b = upTunnel();
    ASSERT_EQ("OK upgrade-status", gateway.command("upgrade-status 302"));
    ASSERT_EQ("OK drop", gateway.command("drop"));
    ASSERT_TRUE(pump([&] { return b.count(110) == 1; }, 40)) << log.all();
    EXPECT_EQ(3, b.reason());
    EXPECT_EQ(1, b.count(126));
    EXPECT_EQ(1, occurrences(log.all(), "disconnecting from vrx")) << log.all();
}

TEST_F(Session, UnusableConfigurationsEndTheSessionBeforeItIsUp) {
    // A configuration file of the test gateway in the scratch directory.
    auto config = [this](const char* name, const char* text) {
        const std::string path = sandbox.scratch() + "/" + name;
        EXPECT_TRUE(writeFile(path, text)) << path;
        return path;
    };
    const std::string noDns = config("nodns.conf", "client 10.77.0.2 255.255.255.255\n"
                                     "strict 0\nconflicts 0\ninclude 10.77.0.0/16\n");
    const std::string shortRoute = config("short.conf", "client 10.77.0.2 255.255.255.255\n"
                                          "dns 10.77.1.10\nstrict 0\nconflicts 0\n"
                                          "raw 3 3 0a4d0000\n");
    // Client addresses that are no usable address of the client's own.
    const std::string multicast = config("multicast.conf", "client 224.0.0.5 255.255.255.255\n"
                                         "dns 10.77.1.10\nstrict 0\nconflicts 0\n"
                                         "include 10.77.0.0/16\n");
    const std::string uplink = config("uplink.conf", "client 198.18.0.2 255.255.255.255\n"
                                      "dns 10.77.1.10\nstrict 0\nconflicts 0\n"
                                      "include 10.77.0.0/16\n");
    // The gateway's own address (it is on the uplink's network).
    const std::string gatewayItself = config("gateway.conf", "client 198.18.0.1 255.255.255.0\n"
                                             "dns 10.77.1.10\nstrict 0\nconflicts 0\n"
                                             "include 10.77.0.0/16\n");
    // What the kernel may announce while a refused configuration comes and
    // goes: the gateway's host route, pinned when the session connects.
    const std::string pinned =
        "route 198.18.0.1/32 table 254 dev " + std::to_string(if_nametoindex("phy0")) + "\n";
    // refusal: what IpsecSession::configRefusal keeps for the user
    // interface in the same process ("" for none).
    struct Case {
        std::string config;
        const char* restoreTool;
        int reason;
        const char* line;
        bool refusedBeforeAnyChange;
        const char* refusal;
    } cases[] = {
        {noDns, nullptr, 4, "the configuration cannot be used: it has no DNS group", true,
         "the configuration has no DNS group"},
        {shortRoute, nullptr, 4, "include route is not 8 bytes", true,
         "the configuration's include route is not 8 bytes"},
        {multicast, nullptr, 4, "the client address 224.0.0.5 is a multicast address", true,
         "the client address 224.0.0.5 is a multicast address"},
        {uplink, nullptr, 4, "the client address 198.18.0.2 is already an address of phy0", true,
         "the client address 198.18.0.2 is already an address of phy0"},
        {gatewayItself, nullptr, 4, "the client address 198.18.0.1 is the address of the gateway",
         true, "the client address 198.18.0.1 is the address of the gateway"},
        {"full_strict.conf", "/usr/bin/false", 11, "Error in setting up IP Firewall.", false, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.config);
        startGateway(c.config);
        Ipv6FirewallSetPathsForTesting(rulesDir.c_str(),
                                       c.restoreTool ? c.restoreTool : "/usr/sbin/ip6tables-restore",
                                       "/usr/sbin/ip6tables");
        log.clear();
        qxtest::NetlinkWatch watch;
        ASSERT_TRUE(watch.ok());
        TestUi& ui = openAndConnect();
        ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
        EXPECT_EQ(c.reason, ui.reason());
        EXPECT_EQ(0, ui.count(109));
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        // Kept after the session is gone, for its handle only.
        EXPECT_EQ(0, IpsecSession::count());
        EXPECT_EQ(c.refusal, IpsecSession::configRefusal(ui.handle()));
        EXPECT_EQ("", IpsecSession::configRefusal(ui.handle() ^ 1));
        if (c.refusedBeforeAnyChange) {
            EXPECT_EQ(pinned, join(watch.changes()));
            EXPECT_FALSE(log.contains("opened tun adapter")) << log.all();
        }
        endSessions();
        gateway.stop();
    }
}

TEST_F(Session, AStrictFullTunnelTakesTheDefaultRouteAndShutsIpv6Out) {
    startGateway("full_strict.conf");
    TestUi& ui = upTunnel();
    const std::string tun = onlySession()->tunDevice()->getInterfaceName();
    EXPECT_TRUE(hasRoute("default 10.77.0.2 " + tun + " 1")) << join(kernelRoutes());
    EXPECT_TRUE(hasRoute("default 198.18.0.1 phy0 10")) << join(kernelRoutes());
    EXPECT_TRUE(hasRoute("198.18.0.1 - phy0 1")) << join(kernelRoutes());
    const std::string rules = HostSandbox::capture("/usr/sbin/ip6tables-save -t filter");
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"})
        EXPECT_NE(std::string::npos, rules.find(std::string("-A ") + chain +
                                                " -m comment --comment qx_client -j DROP"))
            << rules;
    // The TLS connection stays outside the tunnel: packets still flow.
    EXPECT_EQ(0, runWhilePumping("/usr/bin/ping -n -c 2 -i 0.2 -W 2 10.77.0.1 >/dev/null"));
    ui.disconnect();
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; })) << log.all();
    EXPECT_EQ(0, ui.reason());
}

// A second open on the connection of a running session, with its connect
// request in the same write: the old session ends (its 110 on its own
// exchange) without closing the connection the new one talks over, and the
// new one waits with its routes until the old one has given its own back.
TEST_F(Session, ANewSessionWaitsUntilTheOldOneHasGivenItsRoutesBack) {
    startGateway("full_strict.conf");
    qxtest::RawUi ui(acceptor->getPort());
    TLVMessage req = TestUi::connectRequest("198.18.0.1", "DSID=" + dsid, gateway.pin());
    ASSERT_TRUE(ui.write(qxtest::RawUi::frame(100, 7, 0)));
    ASSERT_TRUE(pump([&] { return ui.find(107, 7) != nullptr; }));
    const unsigned int first = ui.find(107, 7)->sender;
    ASSERT_TRUE(ui.write(qxtest::RawUi::frame(102, 7, first, req)));
    ASSERT_TRUE(pump([&] { return ui.find(109, 7) || ui.find(110, 7); })) << log.all();
    ASSERT_TRUE(ui.find(109, 7)) << log.all();
    log.clear();

    // Open and connect in one write: the new session's exchange is the
    // second one bound on this connection.
    ASSERT_TRUE(ui.write(qxtest::RawUi::frame(100, 8, 0) + qxtest::RawUi::frame(102, 8, 2, req)));
    ASSERT_TRUE(pump([&] { return ui.find(109, 8) || ui.find(110, 8); }, 30)) << log.all();
    ASSERT_TRUE(ui.find(109, 8)) << log.all();
    ASSERT_TRUE(ui.find(110, 7));
    unsigned int reason = 9;
    EXPECT_TRUE(ui.find(110, 7)->msg.getInt32(203, 1, reason));
    EXPECT_EQ(0u, reason);
    EXPECT_FALSE(ui.closed);
    EXPECT_TRUE(log.contains("connect request waits until the previous session has ended"))
        << log.all();
    EXPECT_EQ(1, occurrences(log.all(), "the previous session has ended; connecting"));
    EXPECT_EQ(1, IpsecSession::count());
    // One set of routes: one default through the tunnel, the former one
    // displaced once.
    const std::string routes = join(kernelRoutes());
    EXPECT_EQ(2, occurrences(routes, "default ")) << routes;
    EXPECT_TRUE(hasRoute("default 198.18.0.1 phy0 10")) << routes;
    EXPECT_EQ(0, runWhilePumping("/usr/bin/ping -n -c 2 -i 0.2 -W 2 10.77.0.1 >/dev/null"));

    ASSERT_TRUE(ui.write(qxtest::RawUi::frame(103, 8, 2)));
    ASSERT_TRUE(pump([&] { return ui.find(110, 8) && ui.closed; })) << log.all();
}

TEST_F(Session, UserInterfacesComeAndGoWhileTheTunnelStays) {
    startGateway();
    TestUi& a = upTunnel();
    const unsigned int handle = a.handle();
    a.close();
    ASSERT_TRUE(pump([&] { return !a.isLinked(); }));
    ASSERT_EQ(1, IpsecSession::count());

    TestUi& b = newUi();
    b.attach(handle ^ 0x5a5a5a5a);
    ASSERT_TRUE(pump([&] { return b.count(111) == 1; }));
    unsigned int status = 0;
    EXPECT_TRUE(b.last(111)->msg.getInt32(200, 1, status));
    EXPECT_EQ(5u, status);
    b.attach(handle);
    ASSERT_TRUE(pump([&] { return b.count(111) == 2; }));
    EXPECT_TRUE(b.last(111)->msg.getInt32(200, 1, status));
    EXPECT_EQ(0u, status);
    b.getInfo();
    ASSERT_TRUE(pump([&] { return b.count(112) == 1; }));

    // A second user interface while one is served is refused at once.
    TestUi& c = newUi();
    ASSERT_TRUE(pump([&] { return !c.isLinked(); }));
    EXPECT_TRUE(log.contains("ignoring new IPC request"));

    // The user interface goes away: the session ends with reason 0.
    b.hangUp();
    ASSERT_TRUE(pump([] { return IpsecSession::count() == 0; })) << log.all();
    EXPECT_TRUE(log.contains("disconnecting from vrx 198.18.0.1 with reason 0"));
}

TEST_F(Session, AnIpv6GatewayIsNeverOfferedEsp) {
    ASSERT_EQ(0, HostSandbox::run("/usr/sbin/ip -6 addr add fd00:77::2/64 dev phy0 nodad"));
    TestUi& ui = openAndConnect("fd00:77::1");
    ASSERT_TRUE(pump([&] { return ui.count(110) == 1; }, 40)) << log.all();
    EXPECT_TRUE(log.contains("the VRX is not reached over IPv4: ESP is not used")) << log.all();
    EXPECT_EQ(6, ui.reason());
    checkRestore = false;  // the test's own address stays until the sandbox goes
}

}  // namespace
