// Requests of the user interface that carry parameters: the connect
// request, stored values and the log level.
#include "session/ui_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session/client_config.h"
#include "session/connect_request.h"
#include "session/tests/session_test_util.h"

namespace {

// Builds a message whose only group is 0, the group the stored-value and log-level parsers read,
// and lets `fill` add that group's attributes.
TLVMessage group0(std::function<void(TLVMessage&)> fill) {
    TLVMessage m;
    m.addGroup(0);
    fill(m);
    return m;
}

// Every attribute the parser reads from group 203 is present except the ones left out here. The
// accessors for absent values (the domain, the exceptions) then give null rather than an empty
// string. `fips` stays false when attribute 12 is missing.
TEST(ConnectRequest, TheControllersRequestIsReadWhole) {
    TLVMessage m;
    m.addGroup(203);
    m.addString(1, "gw.qx.test");
    m.addString(2, "DSID=0123abcd");
    m.addInt8(3, 1);
    m.addString(4, "198.18.7.254:3128");
    m.addString(7, "alice");
    m.addString(8, "secret");
    m.addString(10, "ab12");
    ConnectRequest r;
    ASSERT_TRUE(ParseConnectRequest(m.getPacket(), &r));
    EXPECT_EQ("gw.qx.test", r.host);
    EXPECT_EQ("DSID=0123abcd", r.cookie);
    EXPECT_TRUE(r.hasProxyFlag && r.proxyFlag && r.hasProxy);
    EXPECT_EQ("198.18.7.254:3128", r.proxy);
    EXPECT_STREQ("alice", r.proxyUserOrNull());
    EXPECT_STREQ("secret", r.proxyPasswordOrNull());
    EXPECT_EQ(nullptr, r.proxyDomainOrNull());
    EXPECT_EQ(nullptr, r.exceptionsOrNull());
    EXPECT_STREQ("ab12", r.pinOrNull());
    EXPECT_FALSE(r.fips);
}

// Each case builds a group-203 request that lacks one required piece and expects the parser to
// refuse it and log the matching line.
TEST(ConnectRequest, RefusedRequestsNameWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(TLVMessage&)> fill;
        const char* line;
    } cases[] = {
        {"no group 203", [](TLVMessage& m) { m.addGroup(202); m.addInt32(1, 1); },
         "getGroup failed, invalid connect message!"},
        {"no host", [](TLVMessage& m) { m.addGroup(203); m.addString(2, "DSID=x"); },
         "get firstValue failed, no VRX name"},
        {"no cookie", [](TLVMessage& m) { m.addGroup(203); m.addString(1, "gw.qx.test"); },
         "get nextValue failed, no cookie"},
        {"cookie before the host",
         [](TLVMessage& m) {
             // The cookie is looked for after the host, so a cookie placed before the host counts
             // as missing even though both are present.
             m.addGroup(203);
             m.addString(2, "DSID=x");
             m.addString(1, "gw.qx.test");
         },
         "get nextValue failed, no cookie"},
        {"host without its NUL",
         [](TLVMessage& m) {
             // A 4-byte value with no terminating NUL is not a string, so the host counts as
             // absent.
             m.addGroup(203);
             m.addValue(1, 4, reinterpret_cast<const unsigned char*>("gw.q"));
             m.addString(2, "DSID=x");
         },
         "get firstValue failed, no VRX name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TLVMessage m;
        c.fill(m);
        ConnectRequest r;
        EXPECT_FALSE(ParseConnectRequest(m.getPacket(), &r));
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
    // Six bytes that do not parse as a message at all fail before any group lookup, with the
    // packet-level log line.
    LogCapture log;
    unsigned char junk[] = {0, 203, 0, 0, 0, 99};
    ConnectRequest r;
    EXPECT_FALSE(ParseConnectRequest(TLVBuffer(junk, sizeof junk), &r));
    EXPECT_TRUE(log.contains("invalid ipsec packet"));
}

// The host reaches the hosts file, the routes and the "Host" header: only
// a host name or a numeric address passes.
TEST(ConnectRequest, TheGatewayHostMustBeAHostNameOrAnAddress) {
    // Accepted hosts are plain names, dotted IPv4 and bare IPv6. Refused are the empty string,
    // embedded newline, space, port suffix, brackets, quote and an empty label.
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"gw.qx.test", true},        {"198.18.10.2", true},  {"2001:db8::1", true},
        {"GW-1.example", true},      {"", false},            {"gw.qx.test\nevil", false},
        {"gw qx", false},            {"gw.qx.test:443", false}, {"[2001:db8::1]", false},
        {"gw\".test", false},        {"a..b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        LogCapture log;
        TLVMessage m;
        m.addGroup(203);
        m.addString(1, c.host);
        m.addString(2, "DSID=x");
        ConnectRequest r;
        EXPECT_EQ(c.ok, ParseConnectRequest(m.getPacket(), &r));
        // Whether the host passes or not, the cookie value must never reach the log.
        EXPECT_FALSE(log.contains("DSID=x"));
    }
}

// Attribute 12 is read as one byte, and only exactly 1 turns FIPS on; 0, 2 and 255 all leave it
// off.
TEST(ConnectRequest, OnlyTheValueOneSelectsFips) {
    for (int v : {0, 1, 2, 255}) {
        TLVMessage m;
        m.addGroup(203);
        m.addString(1, "gw.qx.test");
        m.addString(2, "DSID=x");
        m.addInt8(12, static_cast<unsigned char>(v));
        ConnectRequest r;
        ASSERT_TRUE(ParseConnectRequest(m.getPacket(), &r));
        EXPECT_EQ(v == 1, r.fips) << v;
    }
}

// Type 0 asks for text; 1 and 7 are both integer types. Each reply carries status 0 in group 200
// and echoes section, name and type. Its value is an empty text or 0, since the store keeps
// nothing.
TEST(StoredValues, GetRepliesWithWhatTheStoreGivesAndNeverUnsetBytes) {
    DSClientConfig store;
    for (unsigned int type : {0u, 1u, 7u}) {
        TLVMessage req = group0([type](TLVMessage& m) {
            m.addString(0, "sec");
            m.addString(1, "name");
            m.addInt32(2, type);
        });
        StoredValueRequest r;
        ASSERT_TRUE(ParseGetStoredValue(req.getPacket(), &r));
        // Starts at 99 so that a builder which forgot to write `*value` would fail the check
        // below.
        unsigned int logged = 99;
        TLVMessage reply = BuildGetStoredValueReply(r, store, &logged);
        unsigned int status = 9, t = 9;
        EXPECT_TRUE(reply.getInt32(200, 1, status));
        EXPECT_EQ(0u, status);
        EXPECT_STREQ("sec", reply.getString(0, 0));
        EXPECT_STREQ("name", reply.getString(0, 1));
        EXPECT_TRUE(reply.getInt32(0, 2, t));
        EXPECT_EQ(type, t);
        EXPECT_EQ(0u, logged);
        if (type == 0) {
            // The cast picks the overload that takes a group number, so this reads attribute 3 of
            // group 0 directly.
            const TLVAttr* v = reply.firstValue(static_cast<unsigned short>(0), 3);
            ASSERT_NE(nullptr, v);
            EXPECT_EQ(1u, reply.getLength(v));  // the empty text: its NUL only
        } else {
            unsigned int v = 9;
            EXPECT_TRUE(reply.getInt32(0, 3, v));
            EXPECT_EQ(0u, v);
        }
    }
}

// The set request parses with its integer 42 and is handed to the store, yet a later get of the
// same section and name still replies 0.
TEST(StoredValues, SetIsAcceptedButNotKept) {
    DSClientConfig store;
    TLVMessage set = group0([](TLVMessage& m) {
        m.addString(0, "sec");
        m.addString(1, "name");
        m.addInt32(2, 1);
        m.addInt32(3, 42);
    });
    StoredValueRequest s;
    ASSERT_TRUE(ParseSetStoredValue(set.getPacket(), &s));
    EXPECT_EQ(42u, s.integer);
    ApplySetStoredValue(s, store);
    StoredValueRequest g;
    g.section = "sec";
    g.name = "name";
    g.type = 1;
    unsigned int logged = 9;
    TLVMessage reply = BuildGetStoredValueReply(g, store, &logged);
    unsigned int v = 9;
    EXPECT_TRUE(reply.getInt32(0, 3, v));
    EXPECT_EQ(0u, v);
}

// Get and set share log texts but differ in ordering. Get searches each attribute from the group
// start, while set searches each after the previous one, so ordering faults appear only in the set
// cases.
TEST(StoredValues, RefusedRequestsAreNamed) {
    struct Case {
        bool set;
        std::function<void(TLVMessage&)> fill;
        const char* line;
    } cases[] = {
        {false, [](TLVMessage& m) { m.addGroup(1); }, "invalid get value message"},
        {false, [](TLVMessage& m) { m.addGroup(0); m.addString(1, "n"); },
         "can not get value without section"},
        {false, [](TLVMessage& m) { m.addGroup(0); m.addString(0, "s"); },
         "can not get value without name"},
        {false,
         [](TLVMessage& m) {
             // A one-byte type fails the exact four-byte int32 check. The get parser reports that
             // as missing data, not as a missing type.
             m.addGroup(0);
             m.addString(0, "s");
             m.addString(1, "n");
             m.addInt8(2, 0);  // a type must be an int32
         },
         "can not get value without data"},
        {true, [](TLVMessage& m) { m.addGroup(2); }, "invalid set value message"},
        {true,
         [](TLVMessage& m) {
             // Set looks for the name only after the section, so a name placed before it is not
             // found.
             m.addGroup(0);
             m.addString(1, "n");  // name before the section
             m.addString(0, "s");
         },
         "can not set value without name"},
        {true,
         [](TLVMessage& m) {
             // The type is found at the end, but the value is then looked for after the type,
             // where nothing is left.
             m.addGroup(0);
             m.addString(0, "s");
             m.addString(1, "n");
             m.addInt32(3, 1);
             m.addInt32(2, 1);  // the value comes before the type
         },
         "can not set value without data"},
        {true,
         [](TLVMessage& m) {
             // With no type attribute at all, set stops at the type check before looking for a
             // value.
             m.addGroup(0);
             m.addString(0, "s");
             m.addString(1, "n");
         },
         "can not set value without type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        TLVMessage m;
        c.fill(m);
        StoredValueRequest r;
        EXPECT_FALSE(c.set ? ParseSetStoredValue(m.getPacket(), &r)
                           : ParseGetStoredValue(m.getPacket(), &r));
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
}

// Level 40 is read from attribute 0 of group 0.
TEST(LogLevel, TheLevelIsAnInt32InGroupZero) {
    int level = -1;
    EXPECT_TRUE(ParseSetLogLevel(group0([](TLVMessage& m) { m.addInt32(0, 40); }).getPacket(),
                                 &level));
    EXPECT_EQ(40, level);
    LogCapture log;
    // An empty message has no group 0, which is logged with the "set" verb.
    EXPECT_FALSE(ParseSetLogLevel(TLVMessage().getPacket(), &level));
    EXPECT_TRUE(log.contains("invalid set value message"));
    // Attribute 1 instead of 0 is refused, and the log line reuses the stored-value "section"
    // text.
    EXPECT_FALSE(ParseSetLogLevel(group0([](TLVMessage& m) { m.addInt32(1, 40); }).getPacket(),
                                  &level));
    EXPECT_TRUE(log.contains("can not set value without section"));
}

}  // namespace
