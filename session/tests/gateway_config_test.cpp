// The gateway's configuration as the session reads it: widths, limits,
// suffixes, and the comparison of a reconnect's configuration.
#include "session/gateway_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/tlv.h"
#include "session/tests/tunnel_test_util.h"

namespace {

using qxtest::addAddr;
using qxtest::addRoute;
using qxtest::ip;

// The harness's usual configuration, with hooks to change one group.
struct ConfigBuilder {
    // Group 1: attribute 1 is the client address and attribute 2 is the netmask.
    std::function<void(TLVMessage&)> ip = [](TLVMessage& m) {
        m.addGroup(1);
        addAddr(m, 1, "10.77.0.2");
        addAddr(m, 2, "255.255.255.255");
    };
    // Group 2: attribute 1 is a DNS server and attribute 2 is the suffix text.
    std::function<void(TLVMessage&)> dns = [](TLVMessage& m) {
        m.addGroup(2);
        addAddr(m, 1, "10.77.1.10");
        m.addString(2, "intra.test");
    };
    // Group 3: attribute 1 is the strict-routing flag, attribute 2 is the conflict-check flag, and
    // both are one byte wide. Attributes 3 and 4 are include and exclude routes, each given as a
    // destination with a mask.
    std::function<void(TLVMessage&)> routes = [](TLVMessage& m) {
        m.addGroup(3);
        m.addInt8(1, 0);
        m.addInt8(2, 1);
        addRoute(m, 3, "10.77.0.0", "255.255.0.0");
        addRoute(m, 4, "10.77.9.0", "255.255.255.0");
    };
    // The usual configuration with one change made to the builder.
    static TLVMessage changed(const std::function<void(ConfigBuilder&)>& change) {
        ConfigBuilder b;
        change(b);
        return b.build();
    }
    // The groups are written in the order 1, 2, 3, then 6, with the MTU as group 6, attribute 2. A
    // hook that adds nothing removes its group completely.
    TLVMessage build() const {
        TLVMessage m;
        ip(m);
        dns(m);
        routes(m);
        m.addGroup(6);
        m.addInt32(2, 1400);
        return m;
    }
};

// The helper fails the test, printing the reason, when the parse result differs from expectOk. It
// returns the struct either way, so callers can inspect a partial parse.
GatewayConfig parse(const TLVMessage& m, bool expectOk = true) {
    GatewayConfig c;
    std::string why;
    EXPECT_EQ(expectOk, ParseGatewayConfig(m, &c, &why)) << why;
    return c;
}

TEST(GatewayConfig, TheUsualConfigurationIsReadWhole) {
    GatewayConfig c = parse(ConfigBuilder().build());
    EXPECT_TRUE(c.hasClientAddr && c.hasNetmask);
    EXPECT_EQ(ip("10.77.0.2"), c.clientAddr);
    EXPECT_EQ(std::vector<uint32_t>{ip("10.77.1.10")}, c.dnsServers);
    EXPECT_EQ(std::vector<std::string>{"intra.test"}, c.dnsSuffixes);
    EXPECT_TRUE(c.hasStrict && c.hasConflictCheck);
    EXPECT_FALSE(c.strict);
    EXPECT_TRUE(c.checkConflicts);
    ASSERT_EQ(1u, c.includes.size());
    EXPECT_EQ(ip("10.77.0.0"), c.includes[0].dest);
    EXPECT_EQ(ip("255.255.0.0"), c.includes[0].mask);
    ASSERT_EQ(1u, c.excludes.size());
    EXPECT_EQ(ip("10.77.9.0"), c.excludes[0].dest);
    EXPECT_TRUE(c.hasMtu);
    EXPECT_EQ(1400u, c.mtu);
    // There is no group 4 or 5, and the strict flag is 0, so both groups are reported absent and
    // the configuration is not a strict full tunnel.
    EXPECT_FALSE(c.hasWinsGroup || c.hasProxyGroup || c.fullTunnelStrict());
}

// A value the tunnel cannot do without, of another width, refuses the
// configuration (the session then ends with reason 4).
TEST(GatewayConfig, WrongWidthsOfNeededValuesRefuseTheConfiguration) {
    struct Case {
        const char* name;
        std::function<void(ConfigBuilder&)> change;
    } cases[] = {
        {"client address of 3 bytes",
         [](ConfigBuilder& b) {
             b.ip = [](TLVMessage& m) {
                 m.addGroup(1);
                 // The address is given as 3 bytes where 4 are required.
                 m.addValue(1, 3, reinterpret_cast<const unsigned char*>("\x0a\x4d\x00"));
                 addAddr(m, 2, "255.255.255.255");
             };
         }},
        {"netmask of 5 bytes",
         [](ConfigBuilder& b) {
             b.ip = [](TLVMessage& m) {
                 m.addGroup(1);
                 addAddr(m, 1, "10.77.0.2");
                 m.addValue(2, 5, reinterpret_cast<const unsigned char*>("\xff\xff\xff\xff\x00"));
             };
         }},
        {"include route of 4 bytes",
         [](ConfigBuilder& b) {
             b.routes = [](TLVMessage& m) {
                 m.addGroup(3);
                 m.addInt8(1, 0);
                 m.addInt8(2, 1);
                 // The include route is given as a bare 4-byte address instead of an address
                 // followed by a mask.
                 addAddr(m, 3, "10.77.0.0");
             };
         }},
        {"exclude route of 9 bytes",
         [](ConfigBuilder& b) {
             b.routes = [](TLVMessage& m) {
                 m.addGroup(3);
                 m.addInt8(1, 0);
                 m.addInt8(2, 1);
                 m.addValue(4, 9, reinterpret_cast<const unsigned char*>("123456789"));
             };
         }},
        {"strict flag of 4 bytes",
         [](ConfigBuilder& b) {
             b.routes = [](TLVMessage& m) {
                 m.addGroup(3);
                 // The strict flag is sent as a 32-bit integer where the one-byte flag is
                 // expected.
                 m.addInt32(1, 1);
                 m.addInt8(2, 1);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayConfig cfg;
        std::string why;
        EXPECT_FALSE(ParseGatewayConfig(ConfigBuilder::changed(c.change), &cfg, &why));
        // Each refusal must come with a reason in why, not just a false return.
        EXPECT_FALSE(why.empty());
    }
}

// A client address that is not a usable unicast address for its netmask,
// or that is on the transport's path (here the gateway 198.18.10.2 behind
// the next hop 198.18.7.254), refuses the configuration before anything
// reaches the host.
TEST(GatewayConfig, ClientAddressesThatAreNotUsableUnicastRefuseTheConfiguration) {
    struct Case {
        const char* addr;
        const char* mask;  // null: no netmask attribute
        bool usable;
        const char* reason;
    } cases[] = {
        {"10.77.0.2", "255.255.255.255", true, ""},
        {"10.77.0.2", "255.255.255.0", true, ""},
        {"10.77.0.2", nullptr, true, ""},
        // /31 and /32 networks have no network or broadcast address.
        {"10.77.0.0", "255.255.255.254", true, ""},
        {"10.77.0.255", "255.255.255.255", true, ""},
        {"0.0.0.0", "255.255.255.255", false, "the unspecified address"},
        {"127.0.0.1", "255.0.0.0", false, "a loopback address"},
        {"127.3.4.5", "255.255.255.255", false, "a loopback address"},
        {"224.0.0.1", "255.255.255.255", false, "a multicast address"},
        {"239.255.255.250", "255.255.255.255", false, "a multicast address"},
        {"240.0.0.1", "255.255.255.255", false, "a reserved or broadcast address"},
        {"255.255.255.255", nullptr, false, "a reserved or broadcast address"},
        {"10.77.0.255", "255.255.255.0", false, "the broadcast address of its network"},
        {"10.77.0.0", "255.255.255.0", false, "the address of its network itself"},
        {"198.18.10.2", "255.255.255.255", false, "the address of the gateway"},
        {"198.18.10.2", "255.255.255.0", false, "the address of the gateway"},
        {"198.18.7.254", "255.255.255.255", false, "the next hop toward the gateway 198.18.10.2"},
        {"198.18.7.1", "255.255.255.255", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " mask " + (c.mask ? c.mask : "none"));
        ConfigBuilder b;
        // c is captured by reference; this is sound because build() calls the lambda within the
        // same pass of the loop.
        b.ip = [&c](TLVMessage& m) {
            m.addGroup(1);
            addAddr(m, 1, c.addr);
            if (c.mask)
                addAddr(m, 2, c.mask);
        };
        GatewayConfig cfg;
        std::string why;
        // The && skips the path check when parsing has already refused the address, so why keeps
        // the parser's reason.
        const bool usable = ParseGatewayConfig(b.build(), &cfg, &why) &&
                            ClientAddressIsOffThePath(cfg.clientAddr, ip("198.18.10.2"),
                                                      ip("198.18.7.254"), "the gateway", &why);
        EXPECT_EQ(c.usable, usable) << why;
        if (!c.usable) {
            // Every refusal reason takes the form "the client address <addr> is <reason>".
            EXPECT_EQ(std::string("the client address ") + c.addr + " is " + c.reason, why);
        }
    }
}

// Off the path toward a proxy on the link (no next hop): only the proxy's
// own address is refused.
TEST(GatewayConfig, WithoutANextHopOnlyTheTransportsAddressIsOnThePath) {
    // A next hop of 0 means there is none, and a transport address of 0 gives nothing to compare
    // against. In both cases only an exact match with a nonzero transport address refuses the
    // client address.
    std::string why;
    EXPECT_TRUE(ClientAddressIsOffThePath(ip("10.77.0.2"), ip("198.18.0.1"), 0, "the proxy", &why));
    EXPECT_TRUE(ClientAddressIsOffThePath(ip("10.77.0.2"), 0, 0, "the gateway", &why));
    EXPECT_FALSE(ClientAddressIsOffThePath(ip("198.18.0.1"), ip("198.18.0.1"), 0, "the proxy",
                                           &why));
    EXPECT_EQ("the client address 198.18.0.1 is the address of the proxy", why);
}

// A configuration without a value the tunnel cannot be set up without is
// refused, with what is missing, before anything reaches the host.
TEST(GatewayConfig, AConfigurationWithoutANeededValueIsIncomplete) {
    // Every case parses successfully. Missing values are caught only by GatewayConfigComplete,
    // which reports the first missing value as "it has no …".
    struct Case {
        const char* missing;
        std::function<void(ConfigBuilder&)> change;
    } cases[] = {
        {"", [](ConfigBuilder&) {}},
        {"no address group", [](ConfigBuilder& b) { b.ip = [](TLVMessage&) {}; }},
        {"no client address",
         [](ConfigBuilder& b) {
             b.ip = [](TLVMessage& m) {
                 m.addGroup(1);
                 addAddr(m, 2, "255.255.255.255");
             };
         }},
        {"no netmask",
         [](ConfigBuilder& b) {
             b.ip = [](TLVMessage& m) {
                 m.addGroup(1);
                 addAddr(m, 1, "10.77.0.2");
             };
         }},
        {"no DNS group", [](ConfigBuilder& b) { b.dns = [](TLVMessage&) {}; }},
        {"no route group", [](ConfigBuilder& b) { b.routes = [](TLVMessage&) {}; }},
        {"no strict routing flag",
         [](ConfigBuilder& b) {
             b.routes = [](TLVMessage& m) {
                 m.addGroup(3);
                 m.addInt8(2, 1);
             };
         }},
        {"no route conflict flag",
         [](ConfigBuilder& b) {
             b.routes = [](TLVMessage& m) {
                 m.addGroup(3);
                 m.addInt8(1, 0);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        GatewayConfig cfg;
        std::string why;
        ASSERT_TRUE(ParseGatewayConfig(ConfigBuilder::changed(c.change), &cfg, &why)) << why;
        // The empty string marks the one case that is expected to be complete.
        const bool complete = !*c.missing;
        EXPECT_EQ(complete, GatewayConfigComplete(cfg, &why));
        if (!complete) {
            EXPECT_EQ(std::string("it has ") + c.missing, why);
        }
    }
}

// A refusal reaches a person who sees no log as a phrase of its own.
TEST(GatewayConfig, ARefusalReadsAsAPhraseOfItsOwn) {
    // In the cases shown, "it has …" becomes "the configuration has …", a reason naming a value
    // gets the prefix "the configuration's ", and a reason about the client address passes through
    // unchanged.
    const struct {
        const char* why;
        const char* phrase;
    } cases[] = {
        {"it has no netmask", "the configuration has no netmask"},
        {"netmask is not 4 bytes", "the configuration's netmask is not 4 bytes"},
        {"the client address 198.18.0.1 is the address of the proxy",
         "the client address 198.18.0.1 is the address of the proxy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.phrase, GatewayConfigRefusal(c.why));
}

// An include route captures an address when it holds it and is at least as
// specific as the host's own route toward it: the default route of a full
// tunnel leaves the gateway's pinned host route in charge.
TEST(GatewayConfig, AnIncludeRouteCapturesAnAddressOnlyAtTheHostRoutesPrecision) {
    struct Case {
        const char* dest;
        const char* mask;
        const char* addr;
        int hostPrefix;
        bool captures;
    } cases[] = {
        {"198.18.10.2", "255.255.255.255", "198.18.10.2", 32, true},
        {"198.18.10.0", "255.255.255.0", "198.18.10.2", 32, false},
        {"0.0.0.0", "0.0.0.0", "198.18.10.2", 32, false},
        {"198.18.10.3", "255.255.255.255", "198.18.10.2", 32, false},
        {"198.18.10.0", "255.255.255.0", "198.18.10.2", 24, true},
        {"198.18.10.0", "255.255.255.128", "198.18.10.2", 24, true},
        {"198.18.11.0", "255.255.255.0", "198.18.10.2", 24, false},
        {"0.0.0.0", "0.0.0.0", "198.18.10.2", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + "/" + c.mask + " " + c.addr + "/" +
                     std::to_string(c.hostPrefix));
        EXPECT_EQ(c.captures, IncludeRouteCaptures({ip(c.dest), ip(c.mask)}, ip(c.addr),
                                                   c.hostPrefix));
    }
    EXPECT_EQ(0, MaskPrefixLength(0));
    EXPECT_EQ(24, MaskPrefixLength(ip("255.255.255.0")));
    EXPECT_EQ(32, MaskPrefixLength(0xffffffffu));
}

TEST(GatewayConfig, OnlyTheFirstTenServersAreLookedAtAndOddOnesAreSkipped) {
    ConfigBuilder b;
    b.dns = [](TLVMessage& m) {
        m.addGroup(2);
        addAddr(m, 1, "10.0.0.1");
        addAddr(m, 1, "255.255.255.255");  // skipped, counts toward ten
        m.addValue(1, 3, reinterpret_cast<const unsigned char*>("abc"));  // skipped, counts
        for (int i = 4; i <= 11; ++i)
            addAddr(m, 1, ("10.0.0." + std::to_string(i)).c_str());
    };
    b.ip = [](TLVMessage& m) {
        m.addGroup(1);
        addAddr(m, 1, "10.77.0.2");
        addAddr(m, 2, "255.255.255.255");
        // Group 4 is added inside the ip hook, so it comes right after group 1, and the parser
        // still finds it. Of the eleven WINS addresses, ten are kept.
        m.addGroup(4);
        for (int i = 1; i <= 11; ++i)
            addAddr(m, 1, ("10.1.0." + std::to_string(i)).c_str());
    };
    GatewayConfig c = parse(b.build());
    ASSERT_EQ(8u, c.dnsServers.size());
    EXPECT_EQ(ip("10.0.0.1"), c.dnsServers[0]);
    EXPECT_EQ(ip("10.0.0.4"), c.dnsServers[1]);
    EXPECT_EQ(ip("10.0.0.10"), c.dnsServers.back());
    ASSERT_EQ(10u, c.winsServers.size());
    EXPECT_EQ(ip("10.1.0.10"), c.winsServers.back());
}

// In the cases shown, a text containing a comma is split only at commas, so "a.test b.test" stays
// one token. A text without a comma is split at blanks. Empty tokens are dropped.
TEST(GatewayConfig, SuffixTextsSplitAsTheGatewaysAlwaysWereRead) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a.test,b.test", {"a.test", "b.test"}},
        {"a.test b.test", {"a.test", "b.test"}},
        {", ,one.test", {"one.test"}},
        {"a.test b.test,c.test", {"a.test b.test", "c.test"}},
        {"a.test,, ,b.test, ", {"a.test", "b.test"}},
        {"", {}},
        {" ,", {" "}},  // a blank before a comma is a token (dropped later as no name)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.tokens, SplitDnsSuffixes(c.text));
    }
}

// Only plain host names reach the resolver file: a blank, a line feed or a
// quote in a suffix drops that suffix, not the others.
TEST(GatewayConfig, SuffixesThatAreNotHostNamesAreDropped) {
    ConfigBuilder b;
    b.dns = [](TLVMessage& m) {
        m.addGroup(2);
        addAddr(m, 1, "10.77.1.10");
        m.addString(2, "good.test,evil.test\nnameserver 6.6.6.6,a.test b.test,x\"y,ok-2.test");
    };
    EXPECT_EQ((std::vector<std::string>{"good.test", "ok-2.test"}),
              parse(b.build()).dnsSuffixes);

    b.dns = [](TLVMessage& m) {
        m.addGroup(2);
        addAddr(m, 1, "10.77.1.10");
        // Suffix text without a terminating NUL is not taken at all. A 2-byte attribute 3 leaves
        // hasSearchOrder false.
        m.addValue(2, 4, reinterpret_cast<const unsigned char*>("abcd"));  // no NUL
        m.addValue(3, 2, reinterpret_cast<const unsigned char*>("\x00\x01"));
    };
    GatewayConfig c = parse(b.build());
    EXPECT_FALSE(c.hasSuffixText);
    EXPECT_TRUE(c.dnsSuffixes.empty());
    EXPECT_FALSE(c.hasSearchOrder);
}

// fullTunnelStrict holds only when strict routing is on and the first include route is the default
// route; a default route in second place does not count.
TEST(GatewayConfig, TheFullTunnelInStrictModeIsTheFirstDefaultRouteWithStrictRouting) {
    struct Case {
        bool strict;
        std::vector<std::pair<const char*, const char*>> includes;
        bool full;
    } cases[] = {
        {true, {{"0.0.0.0", "0.0.0.0"}}, true},
        {false, {{"0.0.0.0", "0.0.0.0"}}, false},
        {true, {{"10.77.0.0", "255.255.0.0"}, {"0.0.0.0", "0.0.0.0"}}, false},
        {true, {}, false},
    };
    for (const Case& c : cases) {
        ConfigBuilder b;
        b.routes = [&c](TLVMessage& m) {
            m.addGroup(3);
            m.addInt8(1, c.strict ? 1 : 0);
            // The conflict flag is 0 here and does not affect the result.
            m.addInt8(2, 0);
            for (auto& r : c.includes)
                addRoute(m, 3, r.first, r.second);
        };
        EXPECT_EQ(c.full, parse(b.build()).fullTunnelStrict());
    }
}

TEST(GatewayConfig, ProxyGroup) {
    TLVMessage m = ConfigBuilder().build();
    m.addGroup(5);
    m.addString(1, "proxy.intra.test:8080");
    // A zero-length attribute 3 sets preserveClientProxy. With no PAC attribute present, hasPac
    // stays false.
    m.addValue(3, 0, nullptr);
    GatewayConfig c = parse(m);
    EXPECT_TRUE(c.hasProxyGroup && c.preserveClientProxy && c.hasProxy && !c.hasPac);
    EXPECT_EQ("proxy.intra.test:8080", c.proxy);
}

// GatewayConfigUnchanged compares only groups 1 through 6. Groups 7 and 8 in the new message, and
// groups 200 and 11 in the stored one, are ignored. One added include route, or a WINS group
// appended after group 6, counts as a change.
TEST(GatewayConfig, AReconnectMayChangeOnlyTheEspOffer) {
    TLVMessage first = ConfigBuilder().build();
    EXPECT_TRUE(GatewayConfigUnchanged(first, ConfigBuilder().build()));

    TLVMessage withOffer = ConfigBuilder().build();
    withOffer.addGroup(7);
    withOffer.addInt32(1, 0x1234);
    withOffer.addGroup(8);
    withOffer.addInt8(1, 2);
    EXPECT_TRUE(GatewayConfigUnchanged(first, withOffer));

    // The stored copy carries groups 200 and 11 besides; they do not count.
    TLVMessage stored;
    stored.addGroup(200);
    stored.addInt32(1, 0);
    // Groups 1 through 6 are copied from first, so the stored message matches the usual
    // configuration inside the compared range.
    for (unsigned short g = 1; g <= 6; ++g)
        stored.copyGroup(first, g);
    stored.addGroup(11);
    stored.addString(1, "gw.qx.test");
    EXPECT_TRUE(GatewayConfigUnchanged(stored, withOffer));

    ConfigBuilder oneMoreRoute;
    oneMoreRoute.routes = [](TLVMessage& m) {
        m.addGroup(3);
        m.addInt8(1, 0);
        m.addInt8(2, 1);
        addRoute(m, 3, "10.77.0.0", "255.255.0.0");
        addRoute(m, 3, "10.78.0.0", "255.255.0.0");
        addRoute(m, 4, "10.77.9.0", "255.255.255.0");
    };
    EXPECT_FALSE(GatewayConfigUnchanged(stored, oneMoreRoute.build()));

    TLVMessage withWins = ConfigBuilder().build();
    withWins.addGroup(4);
    addAddr(withWins, 1, "10.77.1.20");
    EXPECT_FALSE(GatewayConfigUnchanged(stored, withWins));
}

}  // namespace
