// The gateway's first configuration applied to a sandboxed host: a real tun
// device, the kernel's routes, the resolver and hosts files, and the IPv6
// firewall through the real ip6tables; and everything given back.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/adapter.h"
#include "session/config_handlers.h"
#include "session/ipv6_filter_table.h"
#include "session/ipv6_firewall.h"
#include "session/proxycfg.h"
#include "session/routemon.h"
#include "session/sysdeps.h"
#include "session/tests/netlink_watch.h"
#include "session/tests/session_test_util.h"
#include "session/tests/tunnel_test_util.h"

namespace {
// strdup fails for this text while it is set (one test runs out of memory
// for one resolver entry).
const char* g_strdupFailsFor = nullptr;
}  // namespace

// Stands in for the C library's strdup in this test program.
extern "C" char* strdup(const char* s) noexcept {
    if (g_strdupFailsFor && std::strcmp(s, g_strdupFailsFor) == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    using Fn = char* (*)(const char*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "strdup"));
    return real(s);
}

namespace {

using qxtest::HostSandbox;
using qxtest::addAddr;
using qxtest::addRoute;
using qxtest::firewallRules;
using qxtest::hasRoute;
using qxtest::ip;
using qxtest::kernelRoutes;

const char kRestoreTool[] = "/usr/sbin/ip6tables-restore";
const char kTool[] = "/usr/sbin/ip6tables";

// The harness's configuration; full: the tunnel takes the default route in
// strict mode; extraIncludes: more include routes (destination, mask) after
// the harness's own.
TLVMessage gatewayConfig(bool full, bool withDns = true, const char* client = "10.77.0.2",
                         const std::vector<std::pair<const char*, const char*>>& extraIncludes = {}) {
    TLVMessage m;
    m.addGroup(1);
    addAddr(m, 1, client);
    addAddr(m, 2, "255.255.255.255");
    if (withDns) {
        m.addGroup(2);
        addAddr(m, 1, "10.77.1.10");
        m.addString(2, "intra.test");
    }
    m.addGroup(3);
    m.addInt8(1, full ? 1 : 0);
    m.addInt8(2, 1);
    if (full)
        addRoute(m, 3, "0.0.0.0", "0.0.0.0");
    addRoute(m, 3, "10.77.0.0", "255.255.0.0");
    for (const auto& r : extraIncludes)
        addRoute(m, 3, r.first, r.second);
    addRoute(m, 4, "10.77.9.0", "255.255.255.0");
    m.addGroup(6);
    m.addInt32(2, 1400);
    return m;
}

class SessionConfig : public ::testing::Test {
protected:
    void SetUp() override {
        QX_ENTER_SANDBOX(sandbox);
        rulesDir = sandbox.scratch() + "/rules";
        Ipv6FirewallSetPathsForTesting(rulesDir.c_str(), kRestoreTool, kTool);
    }
    void TearDown() override { Ipv6FirewallSetPathsForTesting(nullptr, nullptr, nullptr); }

    HostSandbox sandbox;
    LogCapture log;
    std::string rulesDir;
};

TEST_F(SessionConfig, TheFirewallIsInstalledRemovedAndLeavesNoFile) {
    ASSERT_TRUE(setupIPV6Firewall());
    std::string rules = firewallRules();
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"})
        EXPECT_NE(std::string::npos, rules.find(std::string("-A ") + chain)) << rules;
    struct stat st;
    ASSERT_EQ(0, lstat(rulesDir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(-1, fileMode(rulesDir + "/ip6tables.rules"));

    removeIPV6Firewall();
    EXPECT_EQ("", firewallRules());
    // Nothing left to delete: logged, nothing breaks.
    log.clear();
    removeIPV6Firewall();
    EXPECT_TRUE(log.contains("Failed to execute command /usr/sbin/ip6tables -D INPUT"))
        << log.all();
}

// The IPv6 tables as nft lists them, and as ip6tables-save shows them
// (without its dated comment lines): what a host snapshot compares.
std::string ip6Tables() {
    return HostSandbox::capture("/usr/sbin/nft list ruleset ip6") + "--\n" +
           HostSandbox::capture("/usr/sbin/ip6tables-save | /usr/bin/grep -v '^#'");
}

// What other software does to the IPv6 tables: shell commands, one a line.
void otherSoftware(const std::string& commands) {
    for (size_t at = 0; at < commands.size();) {
        size_t end = commands.find('\n', at);
        if (end == std::string::npos)
            end = commands.size();
        const std::string cmd = commands.substr(at, end - at);
        ASSERT_EQ(0, HostSandbox::run(cmd)) << cmd;
        at = end + 1;
    }
}


// On nf_tables, loading the rules creates the filter table and chains
// that are missing; the firewall's end deletes what it created when
// nothing else is in it, so the tables are as they were, and leaves what
// other software had or put there meanwhile.
TEST_F(SessionConfig, TheFirewallRemovesOnlyTheTableAndChainsItCreated) {
    QX_SKIP_UNLESS(access("/usr/sbin/nft", X_OK) == 0, "nft (package nftables) is missing");
    struct Case {
        const char* name;
        const char* before;  // commands before the session
        const char* during;  // while the firewall is up
        const char* left;    // what is left compared with before: a listing's lines
        const char* undo;    // what takes back `during`
    } cases[] = {
        {"no filter table", "", "", "", ""},
        {"their table with INPUT", "/usr/sbin/ip6tables -A INPUT -p tcp --dport 22 -j ACCEPT",
         "", "", ""},
        {"their rule put into a created chain", "",
         "/usr/sbin/ip6tables -A FORWARD -s ::1 -j ACCEPT", "chain FORWARD",
         "/usr/sbin/ip6tables -D FORWARD -s ::1 -j ACCEPT"},
        {"their chain put into the created table", "",
         "/usr/sbin/nft add chain ip6 filter theirs", "chain theirs",
         "/usr/sbin/nft delete chain ip6 filter theirs"},
        {"their set put into the created table", "",
         "/usr/sbin/nft 'add set ip6 filter theirs { type ipv6_addr; }'", "set theirs",
         "/usr/sbin/nft delete set ip6 filter theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSandbox::run("/usr/sbin/nft flush ruleset");
        ASSERT_EQ("--\n", ip6Tables());  // the namespace starts without any
        otherSoftware(c.before);
        const std::string before = ip6Tables();
        ASSERT_TRUE(setupIPV6Firewall());
        const std::string rules = firewallRules();
        EXPECT_EQ(3, std::count(rules.begin(), rules.end(), '\n')) << rules;
        otherSoftware(c.during);
        log.clear();
        removeIPV6Firewall();
        EXPECT_EQ("", firewallRules());
        const std::string after = ip6Tables();
        if (!*c.left) {
            EXPECT_EQ(before, after) << log.all();
        } else {
            EXPECT_NE(std::string::npos, after.find(c.left)) << after;
            EXPECT_TRUE(log.contains("which the firewall created, holds what other software "
                                     "put there: left as it is")) << log.all();
            // The chains the firewall created and nobody used are gone.
            for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"}) {
                if (std::string("chain ") + chain != c.left) {
                    EXPECT_EQ(std::string::npos, after.find(std::string("chain ") + chain + " {"))
                        << after;
                }
            }
        }
        EXPECT_EQ(-1, fileMode(rulesDir + "/nft.listing"));
        // What stayed is still noted; given back, it goes at the next
        // session's end, with what that session created again.
        if (*c.left) {
            EXPECT_GT(fileMode(rulesDir + "/ip6tables.created"), 0);
            otherSoftware(c.undo);
            ASSERT_TRUE(setupIPV6Firewall());
            removeIPV6Firewall();
            EXPECT_EQ(before, ip6Tables()) << log.all();
        }
        EXPECT_EQ(-1, fileMode(rulesDir + "/ip6tables.created"));
    }
    HostSandbox::run("/usr/sbin/nft flush ruleset");
}

// A killed service leaves the record; the next start deletes the leftover
// rules and then what the record names, as the session's end would.
TEST_F(SessionConfig, WhatTheFirewallCreatedIsRemovedAfterAKill) {
    QX_SKIP_UNLESS(access("/usr/sbin/nft", X_OK) == 0, "nft (package nftables) is missing");
    ASSERT_EQ("--\n", ip6Tables());
    ASSERT_TRUE(setupIPV6Firewall());
    ASSERT_GT(fileMode(rulesDir + "/ip6tables.created"), 0);
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"})
        ASSERT_EQ(0, HostSandbox::run(std::string("/usr/sbin/ip6tables -D ") + chain +
                                      " -j DROP -m comment --comment qx_client"));
    RemoveCreatedIpv6FilterObjects(rulesDir, kTool);
    EXPECT_EQ("--\n", ip6Tables());
    EXPECT_EQ(-1, fileMode(rulesDir + "/ip6tables.created"));
}

// Set up twice in one session (the configuration applied again): the
// record of the first keeps what it created.
TEST_F(SessionConfig, SettingTheFirewallUpAgainKeepsWhatItCreatedFirst) {
    QX_SKIP_UNLESS(access("/usr/sbin/nft", X_OK) == 0, "nft (package nftables) is missing");
    ASSERT_EQ("--\n", ip6Tables());
    ASSERT_TRUE(setupIPV6Firewall());
    removeIPV6Firewall();
    ASSERT_TRUE(setupIPV6Firewall());
    const std::string record = readFile(rulesDir + "/ip6tables.created");
    removeIPV6Firewall();
    ASSERT_TRUE(setupIPV6Firewall());
    EXPECT_EQ(record, readFile(rulesDir + "/ip6tables.created"));
    EXPECT_TRUE(setupIPV6Firewall());  // rules twice, one record
    removeIPV6Firewall();  // one rule is left in each chain: they stay noted
    EXPECT_EQ(record, readFile(rulesDir + "/ip6tables.created"));
    removeIPV6Firewall();
    EXPECT_EQ("--\n", ip6Tables());
    EXPECT_EQ(-1, fileMode(rulesDir + "/ip6tables.created"));
}

// Without nft the firewall still works; only the table stays, as said.
TEST_F(SessionConfig, WithoutNftTheFirewallWorksAndSaysWhatStays) {
    Ipv6FilterTableSetToolForTesting("/nonexistent/nft");
    ASSERT_TRUE(setupIPV6Firewall());
    EXPECT_TRUE(log.contains("cannot list the IPv6 tables with /nonexistent/nft")) << log.all();
    removeIPV6Firewall();
    Ipv6FilterTableSetToolForTesting(nullptr);
    EXPECT_EQ("", firewallRules());
    EXPECT_EQ(-1, fileMode(rulesDir + "/ip6tables.created"));
    HostSandbox::run("/usr/sbin/nft flush ruleset");
}

// Only a tool that ran and exited 0 installs the firewall: a missing tool
// (-1 from the runner) or a failing one is a failure, never a success.
TEST_F(SessionConfig, TheFirewallCountsAsInstalledOnlyWhenTheToolSucceeded) {
    for (const char* tool : {"/usr/bin/false", "/nonexistent/ip6tables-restore"}) {
        SCOPED_TRACE(tool);
        Ipv6FirewallSetPathsForTesting(rulesDir.c_str(), tool, kTool);
        log.clear();
        EXPECT_FALSE(setupIPV6Firewall());
        EXPECT_TRUE(log.contains("Failed to execute command")) << log.all();
        EXPECT_EQ(-1, fileMode(rulesDir + "/ip6tables.rules"));
    }
}

// The rules file goes only into a directory of root's alone, and a link
// planted at its name is replaced, never written through.
TEST_F(SessionConfig, TheRulesFileIsNeverWrittenThroughALinkOrIntoAnOpenDirectory) {
    const std::string victim = sandbox.scratch() + "/victim";
    ASSERT_TRUE(writeFile(victim, "precious\n"));

    ASSERT_EQ(0, mkdir(rulesDir.c_str(), 0700));
    ASSERT_EQ(0, symlink(victim.c_str(), (rulesDir + "/ip6tables.rules").c_str()));
    ASSERT_TRUE(setupIPV6Firewall());
    removeIPV6Firewall();
    EXPECT_EQ("precious\n", readFile(victim));
    EXPECT_FALSE(isSymlink(rulesDir + "/ip6tables.rules"));

    ASSERT_EQ(0, chmod(rulesDir.c_str(), 0755));
    log.clear();
    EXPECT_FALSE(setupIPV6Firewall());
    EXPECT_TRUE(log.contains("is not a directory of root's alone")) << log.all();

    ASSERT_EQ(0, rmdir(rulesDir.c_str()));
    ASSERT_EQ(0, symlink(sandbox.scratch().c_str(), rulesDir.c_str()));
    EXPECT_FALSE(setupIPV6Firewall());
    EXPECT_EQ("", firewallRules());
}

// The handlers on a real tun device and the kernel's table; the session's
// restore steps give everything back.
class ConfigHandlers : public SessionConfig {
protected:
    void SetUp() override {
        SessionConfig::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        hostBefore = qxtest::captureHostState();
        // The tun device is opened by applyFirst(), once the checks passed.
        adapter.reset(new Adapter(&owner));
        routes.reset(new RouteMonitor(&owner));
        const uint32_t gateway = ip(gatewayAddress());
        ASSERT_EQ(0, routes->init(gateway));
        uint32_t ifId = 0;
        ASSERT_TRUE(routes->addServerRoute(gateway, ifId));
        gw.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(gw).sin_addr.s_addr = gateway;
    }
    // The gateway: on the uplink's own network here, so it has no next hop.
    virtual const char* gatewayAddress() const { return "198.18.0.1"; }
    void TearDown() override {
        if (routes) {
            restoreDNSSettings(nullptr);
            routes->restoreRoutes();
            adapter->getAdapterBase()->close();
            qxtest::expectHostGivenBack(hostBefore);
        }
        SessionConfig::TearDown();
    }
    bool apply(const TLVMessage& msg, std::unique_ptr<SessionConfigHandlers>* out = nullptr) {
        GatewayConfig cfg;
        std::string why;
        EXPECT_TRUE(ParseGatewayConfig(msg, &cfg, &why)) << why;
        SessionConfigHandlers::Gateway g;
        g.host = "gw.qx.test";
        g.resolved = &gw;
        g.physical = &gw;
        std::unique_ptr<SessionConfigHandlers> h(new SessionConfigHandlers(
            nullptr, adapter->getAdapterBase(), *routes, proxy, g));
        bool ok = h->applyFirst(msg, cfg) == SessionConfigHandlers::Outcome::kApplied;
        if (out)
            *out = std::move(h);
        return ok;
    }
    std::string tunName() const { return adapter->getAdapterBase()->getInterfaceName(); }
    // Applies a configuration with this client address, which must be
    // refused with the line before anything is changed: no link, address
    // or route is announced by the kernel, not even for a moment, and the
    // resolver is as it was.
    void expectRefusedBeforeAnyChange(const char* client, const std::string& line) {
        SCOPED_TRACE(client);
        qxtest::NetlinkWatch watch;
        ASSERT_TRUE(watch.ok());
        const std::string resolvBefore = readFile("/etc/resolv.conf");
        log.clear();
        EXPECT_FALSE(apply(gatewayConfig(false, true, client))) << log.all();
        EXPECT_TRUE(log.contains(std::string("the client address ") + client + line))
            << log.all();
        EXPECT_EQ("", qxtest::join(watch.changes()));
        EXPECT_STREQ("", tunName().c_str());
        EXPECT_EQ(resolvBefore, readFile("/etc/resolv.conf"));
    }

    qxtest::TestLoopClock clock;
    DsIoDispatcher loop;
    qxtest::RecordingOwner owner;
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<RouteMonitor> routes;
    ProxyConfigManager proxy;
    sockaddr_storage gw{};
    qxtest::HostState hostBefore;
};

TEST_F(ConfigHandlers, ASplitTunnelSetsAddressRoutesAndResolver) {
    std::unique_ptr<SessionConfigHandlers> h;
    ASSERT_TRUE(apply(gatewayConfig(false), &h)) << log.all();
    EXPECT_FALSE(h->ipv6FirewallWanted());
    EXPECT_TRUE(hasRoute("10.77.0.0/16 10.77.0.2 " + tunName() + " 1")) << qxtest::join(kernelRoutes());
    EXPECT_TRUE(hasRoute("10.77.9.0/24 198.18.0.1 phy0 1")) << qxtest::join(kernelRoutes());
    std::string resolv = readFile("/etc/resolv.conf");
    EXPECT_NE(std::string::npos, resolv.find("nameserver 10.77.1.10")) << resolv;
    EXPECT_NE(std::string::npos, resolv.find("search intra.test")) << resolv;
    EXPECT_NE(std::string::npos, readFile("/etc/hosts").find("gw.qx.test"));
    EXPECT_TRUE(log.contains("VRX sent QX IP 10.77.0.2 netmask 255.255.255.255"));
    EXPECT_TRUE(log.contains("added Deny route to dest = 10.77.9.0, mask = 255.255.255.0"));
    EXPECT_TRUE(log.contains("route count = 1"));
    // The tun device reported its MTU to the gateway (303, group 6).
    ASSERT_FALSE(owner.sent.empty());
    EXPECT_EQ(303, owner.sent.back().first);
}

TEST_F(ConfigHandlers, AFullTunnelInStrictModeTakesTheDefaultRouteAndWantsTheFirewall) {
    std::unique_ptr<SessionConfigHandlers> h;
    ASSERT_TRUE(apply(gatewayConfig(true), &h)) << log.all();
    EXPECT_TRUE(h->ipv6FirewallWanted());
    EXPECT_TRUE(hasRoute("default 10.77.0.2 " + tunName() + " 1")) << qxtest::join(kernelRoutes());
    EXPECT_TRUE(hasRoute("default 198.18.0.1 phy0 10")) << qxtest::join(kernelRoutes());
}

TEST_F(ConfigHandlers, AnEntryThatCannotBeCopiedIsLeftOutOfTheResolver) {
    g_strdupFailsFor = "intra.test";
    std::unique_ptr<SessionConfigHandlers> h;
    const bool ok = apply(gatewayConfig(false), &h);
    g_strdupFailsFor = nullptr;
    ASSERT_TRUE(ok) << log.all();
    EXPECT_TRUE(log.contains("strdup returned NULL for DNS suffix intra.test")) << log.all();
    std::string resolv = readFile("/etc/resolv.conf");
    EXPECT_NE(std::string::npos, resolv.find("nameserver 10.77.1.10")) << resolv;
    EXPECT_EQ(std::string::npos, resolv.find("intra.test")) << resolv;
}

// A client address that an interface of the host holds would send the
// tunnel's routes to that interface, and one that is the gateway's address
// would send the transport's own packets into the tunnel: refused before
// the tun device is made.
TEST_F(ConfigHandlers, AClientAddressOfAnotherInterfaceIsRefusedBeforeAnyChange) {
    ASSERT_EQ(0, HostSandbox::run("/usr/sbin/ip addr add 10.66.0.1/32 dev lo"));
    struct Case {
        const char* addr;
        const char* line;
    } cases[] = {
        {"198.18.0.2", " is already an address of phy0"},
        {"10.66.0.1", " is already an address of lo"},
        // The gateway on the uplink's own network.
        {"198.18.0.1", " is the address of the gateway"},
    };
    for (const Case& c : cases)
        expectRefusedBeforeAnyChange(c.addr, c.line);
    ASSERT_EQ(0, HostSandbox::run("/usr/sbin/ip addr del 10.66.0.1/32 dev lo"));
}

// A configuration without a value the tunnel needs is refused before the
// tun device is made or anything else changes.
TEST_F(ConfigHandlers, IncompleteConfigurationsAreRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        TLVMessage msg;
        const char* line;
    };
    TLVMessage noRoutes;
    noRoutes.addGroup(1);
    addAddr(noRoutes, 1, "10.77.0.2");
    addAddr(noRoutes, 2, "255.255.255.255");
    noRoutes.addGroup(2);
    addAddr(noRoutes, 1, "10.77.1.10");
    TLVMessage noMask;
    noMask.addGroup(1);
    addAddr(noMask, 1, "10.77.0.2");
    noMask.addGroup(3);
    noMask.addInt8(1, 0);
    noMask.addInt8(2, 0);
    Case cases[] = {
        {"no route group", noRoutes, "the configuration cannot be used: it has no route group"},
        {"no netmask", noMask, "the configuration cannot be used: it has no netmask"},
        // The tun device takes its servers and domain from group 2.
        {"no DNS group", gatewayConfig(false, false),
         "the configuration cannot be used: it has no DNS group"},
    };
    const std::string resolvBefore = readFile("/etc/resolv.conf");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::NetlinkWatch watch;
        ASSERT_TRUE(watch.ok());
        log.clear();
        EXPECT_FALSE(apply(c.msg)) << log.all();
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ("", qxtest::join(watch.changes()));
        EXPECT_EQ(resolvBefore, readFile("/etc/resolv.conf"));
    }
}

// The gateway behind a router: the host reaches it through a pinned host
// route via the next hop 198.18.0.1, itself pinned.
class ConfigBehindRouter : public ConfigHandlers {
protected:
    const char* gatewayAddress() const override { return "203.0.113.5"; }
};

// The gateway's address and the next hop toward it as the client address:
// the transport's own packets would go into the tunnel. Refused before the
// tun device is made.
TEST_F(ConfigBehindRouter, AClientAddressOnTheTransportsPathIsRefusedBeforeAnyChange) {
    expectRefusedBeforeAnyChange("203.0.113.5", " is the address of the gateway");
    expectRefusedBeforeAnyChange("198.18.0.1",
                                 " is the next hop toward the gateway 203.0.113.5");
}

// Include routes that would take the transport's own path into the tunnel
// (the gateway's or the next hop's host route) are skipped and logged; the
// others, wider ones over the gateway included, are installed.
TEST_F(ConfigBehindRouter, IncludeRoutesThatCaptureTheTransportAreSkipped) {
    const TLVMessage m = gatewayConfig(false, true, "10.77.0.2",
                                       {{"203.0.113.5", "255.255.255.255"},
                                        {"198.18.0.1", "255.255.255.255"},
                                        {"203.0.113.0", "255.255.255.0"}});
    ASSERT_TRUE(apply(m)) << log.all();

    const std::string routes = qxtest::join(kernelRoutes());
    EXPECT_TRUE(hasRoute("10.77.0.0/16 10.77.0.2 " + tunName() + " 1")) << routes;
    EXPECT_TRUE(hasRoute("203.0.113.0/24 10.77.0.2 " + tunName() + " 1")) << routes;
    EXPECT_TRUE(hasRoute("203.0.113.5 198.18.0.1 phy0 1")) << routes;
    EXPECT_TRUE(hasRoute("198.18.0.1 - phy0 1")) << routes;
    EXPECT_EQ(std::string::npos, routes.find("203.0.113.5 10.77.0.2")) << routes;
    EXPECT_EQ(std::string::npos, routes.find("198.18.0.1 10.77.0.2")) << routes;
    EXPECT_TRUE(log.contains("Skipping include route 203.0.113.5/255.255.255.255: it covers the "
                             "gateway 203.0.113.5"))
        << log.all();
    EXPECT_TRUE(log.contains("Skipping include route 198.18.0.1/255.255.255.255: it covers the "
                             "next hop 198.18.0.1 toward the gateway 203.0.113.5"))
        << log.all();
    EXPECT_TRUE(log.contains("route count = 2")) << log.all();
}

}  // namespace
