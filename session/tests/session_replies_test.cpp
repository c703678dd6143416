// The session's replies to the user interface, read back by the project's
// own reader (DsQxUiApi's TLV) and checked attribute by attribute.
#include "session/session_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The attribute numbers of a group in message order.
std::vector<unsigned short> attrOrder(const TLVMessage& m, unsigned short group) {
    std::vector<unsigned short> out;
    const TLVGroup* g = m.getGroup(group);
    for (const TLVAttr* a = m.firstValue(g, 0); a; a = m.nextValue(g, a, 0))
        out.push_back(m.getType(a));
    return out;
}

std::vector<unsigned short> groupOrder(const TLVMessage& m) {
    std::vector<unsigned short> out;
    for (const TLVGroup* g = m.firstGroup(); g; g = m.nextGroup(g))
        out.push_back(m.getGroupType(g));
    return out;
}

std::string text(const TLVMessage& m, unsigned short attr) {
    const char* s = m.getString(201, attr);
    return s ? s : "<none>";
}

unsigned int int32(const TLVMessage& m, unsigned short group, unsigned short attr) {
    // Starts from a value no test expects, so a failed read cannot pass as 0. The failure message
    // names the group and attribute.
    unsigned int v = 0xdeadbeef;
    EXPECT_TRUE(m.getInt32(group, attr, v)) << group << "/" << attr;
    return v;
}

TEST(SessionReplies, StatisticsInQxpModeAndWhileReconnecting) {
    TunnelStatistics s;
    s.tunPacketsWritten = 1;
    s.tunPacketsRead = 2;
    s.tunBytesWritten = 300;
    s.tunBytesRead = 400;
    s.rekeys = 5;
    s.badPackets = 8;
    s.reconnecting = true;
    TLVMessage m = BuildInfoReply(s);
    EXPECT_EQ((std::vector<unsigned short>{200, 201}), groupOrder(m));
    EXPECT_EQ(0u, int32(m, 200, 1));
    // Attribute 11 is absent from the reply; every other number from 1 to 15 appears in ascending
    // order.
    EXPECT_EQ((std::vector<unsigned short>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}),
              attrOrder(m, 201));
    // Attributes 1 to 10 in order. Attribute 3 is tunBytesWritten (300) and attribute 8 is
    // badPackets. Attributes 6, 7, 9 and 10 read 0 because nothing above sets them.
    const unsigned int expected[] = {1, 2, 300, 400, 5, 0, 0, 8, 0, 0};
    for (unsigned short a = 1; a <= 10; ++a)
        EXPECT_EQ(expected[a - 1], int32(m, 201, a)) << a;
    // Outside ESP mode, attributes 12 and 14 both read "SSL" and attribute 13 reads "Deflate",
    // whatever the ids.
    EXPECT_EQ("SSL", text(m, 12));
    EXPECT_EQ("Deflate", text(m, 13));
    EXPECT_EQ("SSL", text(m, 14));
    // Attribute 15 is 0 while reconnecting. It reads 1 once reconnecting is false.
    EXPECT_EQ(0u, int32(m, 201, 15));
    s.reconnecting = false;
    EXPECT_EQ(1u, int32(BuildInfoReply(s), 201, 15));
}

TEST(SessionReplies, StatisticsInEspModeNameTheSuite) {
    // Each case maps cipher, hmac and compression ids to the suite and compression text. Cipher 6,
    // hmac 3 and compression 3 or 9 come back as "None".
    struct Case {
        unsigned cipher, hmac, compr;
        const char* suite;
        const char* compression;
    } cases[] = {
        {2, 2, 0, "AES128/SHA1", "None"},
        {5, 1, 1, "AES256/MD5", "LZO"},
        {0, 0, 2, "NULL/NULL", "Deflate"},
        {6, 3, 3, "None/None", "None"},
        {1, 2, 9, "BF/SHA1", "None"},
    };
    for (const Case& c : cases) {
        TunnelStatistics s;
        s.espMode = true;
        s.cipherId = c.cipher;
        s.hmacId = c.hmac;
        s.comprId = c.compr;
        TLVMessage m = BuildInfoReply(s);
        // In ESP mode, attribute 14 moves ahead of 12.
        EXPECT_EQ((std::vector<unsigned short>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 12, 13, 15}),
                  attrOrder(m, 201));
        EXPECT_EQ("ESP", text(m, 14));
        EXPECT_EQ(c.suite, text(m, 12));
        EXPECT_EQ(c.compression, text(m, 13));
    }
}

TEST(SessionReplies, ConfigurationBeforeAndAfterTheFirstOne) {
    TLVMessage empty;
    TLVMessage before = BuildCfgReply(empty);
    // With nothing stored, the reply is a lone group 200 whose attribute 1 is 1.
    EXPECT_EQ((std::vector<unsigned short>{200}), groupOrder(before));
    EXPECT_EQ(1u, int32(before, 200, 1));

    TLVMessage received;
    received.addGroup(8);  // the ESP offer is not kept
    received.addInt8(1, 2);
    received.addGroup(3);
    received.addInt8(1, 0);
    received.addGroup(1);
    received.addInt32(1, 0x0a4d0002);
    received.addGroup(1);  // only the first of a type is kept
    received.addInt32(1, 0x01020304);
    TLVMessage stored = BuildStoredConfig(received, "gw.qx.test", nullptr, "DSID=abc");
    // Group 200 leads, then the kept groups, then group 11 carrying the host and cookie. Group 8
    // and the second group 1 are dropped.
    EXPECT_EQ((std::vector<unsigned short>{200, 1, 3, 11}), groupOrder(stored));
    EXPECT_EQ(0x0a4d0002u, int32(stored, 1, 1));
    // Attribute 2 is left out because the proxy argument is null.
    EXPECT_EQ((std::vector<unsigned short>{1, 3}), attrOrder(stored, 11));
    EXPECT_STREQ("DSID=abc", stored.getString(11, 3));

    TLVMessage after = BuildCfgReply(stored);
    EXPECT_EQ((std::vector<unsigned short>{200, 1, 3, 11, 200}), groupOrder(after));
    EXPECT_EQ(0u, int32(after, 200, 1));  // the first group 200

    TLVMessage noGroup1 = BuildStoredConfig(TLVMessage(), "", "proxy:3128", "");
    // Empty host and cookie strings are left out, so only the proxy remains.
    EXPECT_EQ((std::vector<unsigned short>{2}), attrOrder(noGroup1, 11));
    TLVMessage reply = BuildCfgReply(noGroup1);
    // The loop walks to the last group, because int32() reads the first group of a type. The
    // trailing group's attribute 1 is 1 here.
    const TLVGroup* last = nullptr;
    for (const TLVGroup* g = reply.firstGroup(); g; g = reply.nextGroup(g))
        last = g;
    EXPECT_EQ(1u, reply.getInt32(reply.firstValue(last, 1)));
}

TEST(SessionReplies, DisconnectNoticeCarriesTheReason) {
    TLVMessage m = BuildDisconnectNotice(11);
    // Group 200 reads 0, and group 203 carries the reason as given.
    EXPECT_EQ(0u, int32(m, 200, 1));
    EXPECT_EQ(11u, int32(m, 203, 1));
}

}  // namespace
