// The tun device's configuration parsing, MTU rule and packet checks,
// without a device: the read path is driven through hookSendToGw.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>

#include "session/adapter.h"
#include "session/adapter_config.h"
#include "session/ipv4_packet.h"
#include "session/tests/tunnel_test_util.h"

namespace {

using qxtest::ip;
using qxtest::RecordingCallback;


// Each test gets its own CapturedLog, and the tests check what the code logged by asking how often
// a given text appears in it.
class AdapterTest : public ::testing::Test {
protected:
    CapturedLog log;
};

// ---- configuration

TEST_F(AdapterTest, ParsesAddressesServersAndDomain) {
    // Group 1 carries the client address, netmask and gateway as attributes 1, 2 and 3, each as
    // the raw 4 bytes of the value that ip() returns.
    TLVMessage m;
    m.addGroup(1);
    uint32_t a = ip("10.9.0.2"), k = ip("255.255.255.0"), g = ip("10.9.0.1");
    m.addValue(1, 4, reinterpret_cast<unsigned char*>(&a));
    m.addValue(2, 4, reinterpret_cast<unsigned char*>(&k));
    m.addValue(3, 4, reinterpret_cast<unsigned char*>(&g));
    m.addGroup(2);
    const char* servers[] = {"0.0.0.0", "255.255.255.255", "10.0.0.1", "10.0.0.2", "10.0.0.3",
                             "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8",
                             "10.0.0.9", "10.0.0.10", "10.0.0.11"};
    for (const char* s : servers) {
        uint32_t v = ip(s);
        m.addValue(1, 4, reinterpret_cast<unsigned char*>(&v));
    }
    // This value comes after the tenth kept server, so it cannot change dnsCount either way.
    m.addValue(1, 3, reinterpret_cast<const unsigned char*>("\1\2\3"));  // not an address
    // Attribute 2 of the DNS group is the suffix text, which ends up in c.domain.
    m.addString(2, "corp.test");
    // Group 4 is the WINS group; its single address becomes wins[0].
    m.addGroup(4);
    uint32_t w = ip("10.0.1.1");
    m.addValue(1, 4, reinterpret_cast<unsigned char*>(&w));

    AdapterIpConfig c;
    ASSERT_TRUE(ParseAdapterIpConfig(m, c));
    EXPECT_EQ(c.clientAddr, a);
    EXPECT_EQ(c.netmask, k);
    EXPECT_EQ(c.gateway, g);
    ASSERT_EQ(c.dnsCount, 10);
    EXPECT_EQ(c.dns[0], ip("10.0.0.1"));
    EXPECT_EQ(c.dns[9], ip("10.0.0.10"));
    EXPECT_EQ(log.count("VRX get DNS server 10.0.0.2"), 1);
    ASSERT_EQ(c.winsCount, 1);
    EXPECT_EQ(c.wins[0], w);
    EXPECT_EQ(log.count("VRX get WINS server 10.0.1.1"), 1);
    EXPECT_STREQ(c.domain, "corp.test");
    // The message has no group 6, so no MTU is received; vrxTunMtu falls back to 1400 and the
    // fallback is logged once.
    EXPECT_EQ(c.vrxTunMtu, 1400u);
    EXPECT_EQ(log.count("VRX MTU is not received"), 1);
}

// The gateway's MTU is forced into the range 576 to 65535. The bounds themselves, 576 and 65535,
// are kept without any log line.
TEST_F(AdapterTest, ClampsTheGatewayMtu) {
    struct Case {
        unsigned sent, kept;
        const char* line;
    } cases[] = {
        {500, 576, "received vrxTunMtu 500, forcing it to 576"},
        {575, 576, "received vrxTunMtu 575, forcing it to 576"},
        {576, 576, nullptr},
        {65535, 65535, nullptr},
        {70000, 65535, "received vrxTunMtu 70000, forcing it to 65535"},
    };
    for (const Case& c : cases) {
        // The log is cleared in each pass, so the count of "forcing" refers to this case alone.
        log.clear();
        AdapterIpConfig cfg;
        ASSERT_TRUE(ParseAdapterIpConfig(qxtest::configMessage("10.9.0.2", "255.255.255.255", c.sent), cfg));
        EXPECT_EQ(cfg.vrxTunMtu, c.kept) << c.sent;
        if (c.line) EXPECT_EQ(log.count(c.line), 1) << c.sent;
        else EXPECT_EQ(log.count("forcing"), 0) << c.sent;
    }
}

// Each case leaves out a required value or gives it the wrong width. Parsing must fail and log the
// line that names the failing step.
TEST_F(AdapterTest, RefusesMissingOrMalformedRequiredValues) {
    uint32_t a = ip("10.9.0.2");
    struct Case {
        std::function<void(TLVMessage&)> build;
        const char* line;
    } cases[] = {
        {[](TLVMessage& m) { m.addGroup(2); }, "getGroup failed"},
        {[](TLVMessage& m) { m.addGroup(1); m.addGroup(2); }, "getAttr failed"},
        {[](TLVMessage& m) {
             m.addGroup(1);
             m.addValue(1, 3, reinterpret_cast<const unsigned char*>("\12\11\0"));
             m.addGroup(2);
         },
         "getAttr failed"},
        {[&](TLVMessage& m) {
             m.addGroup(1);
             m.addValue(1, 4, reinterpret_cast<unsigned char*>(&a));
             m.addValue(2, 8, reinterpret_cast<const unsigned char*>("\377\377\377\0\0\0\0\0"));
             m.addGroup(2);
         },
         "getAttr failed"},
        {[&](TLVMessage& m) {
             m.addGroup(1);
             m.addValue(1, 4, reinterpret_cast<unsigned char*>(&a));
         },
         "getGroup DNS failed"},
    };
    for (const Case& c : cases) {
        log.clear();
        TLVMessage m;
        c.build(m);
        AdapterIpConfig cfg;
        // The log line is streamed into the failure message so that a failing case can be
        // identified.
        EXPECT_FALSE(ParseAdapterIpConfig(m, cfg)) << c.line;
        EXPECT_EQ(log.count(c.line), 1) << c.line;
    }
}

// A missing WINS group does not fail the parse; it leaves winsCount at 0 and is only logged.
TEST_F(AdapterTest, WithoutWinsGroupNoWinsServers) {
    AdapterIpConfig c;
    ASSERT_TRUE(ParseAdapterIpConfig(qxtest::configMessage("10.9.0.2", "255.255.255.0", 1400), c));
    EXPECT_EQ(c.winsCount, 0);
    EXPECT_EQ(log.count("getGroup WINS: no WINS server defined."), 1);
}

// ---- the MTU rule

TEST_F(AdapterTest, MtuRule) {
    // path is the physical MTU that the owner reports, vrx is the gateway's MTU after clamping,
    // set is the result of getTunMtuToSet, and reported is the result of getMyTunMtu. In every row
    // set is the smaller of vrx and reported. For example, with path 1500 and vrx 576, reported is
    // 1400 and set is 576. A path of 0 or 65536 gives 1300.
    struct Case {
        unsigned path, vrx, set, reported;
    } cases[] = {
        {1500, 576, 576, 1400},      // the gateway's 500 after clamping
        {0, 1400, 1300, 1300},       // no path MTU, gateway MTU absent
        {65536, 1400, 1300, 1300},   // loopback path
        {1500, 1400, 1400, 1400},    // equal
        {3100, 3000, 3000, 3000},
        {576, 1400, 476, 476},
    };
    for (const Case& c : cases) {
        qxtest::RecordingOwner owner;
        owner.mtu = c.path;
        AdapterBase a(&owner);
        EXPECT_EQ(a.getTunMtuToSet(c.vrx), c.set) << c.path << "/" << c.vrx;
        EXPECT_EQ(a.getMyTunMtu(), c.reported) << c.path;
        // sendMtuToVrx queues exactly one message of type 303. Group 6, attribute 2 of that
        // message carries the reported MTU as a 32-bit value.
        ASSERT_TRUE(a.sendMtuToVrx(a.getMyTunMtu()));
        ASSERT_EQ(owner.sent.size(), 1u);
        EXPECT_EQ(owner.sent[0].first, 303);
        unsigned int sent = 0;
        EXPECT_TRUE(owner.sent[0].second.getInt32(6, 2, sent));
        EXPECT_EQ(sent, c.reported);
    }
    // The log is never cleared inside the loop, so these counts gather over all the cases;
    // EXPECT_GE allows for repeats.
    EXPECT_GE(log.count("PhysMtu(0) invalid, using (1400)"), 1);
    EXPECT_GE(log.count("VRX and Client MTU values are same : 1400"), 1);
    EXPECT_GE(log.count("Calculated MTUs differ, VRX(576) Client (1400)"), 1);
}

// ---- the read path

TEST_F(AdapterTest, ReadPathDropsWhatIsNotWholeIpv4AndGoesOn) {
    qxtest::RecordingOwner owner;
    AdapterBase a(&owner);
    RecordingCallback cb;
    a.setAdapterCallback(&cb);

    std::vector<unsigned char> ok = qxtest::udpPacket("10.9.0.2", "10.99.0.5", 9, 100);
    // The IPv6 payload length sits in bytes 4 and 5. A length of 8 plus the 40-byte header gives
    // 48, which matches the buffer, so only the version byte can cause the rejection.
    std::vector<unsigned char> v6(48, 0);
    v6[0] = 0x60;
    v6[5] = 8;  // bytes 2-3 of an IPv6 header are the flow label
    // 19 bytes is one short of the 20-byte minimum IPv4 header.
    std::vector<unsigned char> shortPkt(ok.begin(), ok.begin() + 19);
    std::vector<unsigned char> longer = ok;
    // The header still says 100 bytes while the buffer now holds 120, so the packet is not whole.
    longer.resize(120);
    std::vector<unsigned char> smallHeader = ok;
    // The version is still 4, but a header length of 4 words is 16 bytes, which is below the
    // 20-byte minimum.
    smallHeader[0] = 0x44;

    // Every call returns the full length it was given, even for a dropped packet. Because ok comes
    // last, the test also shows that the earlier drops do not stop later packets from being read.
    for (auto* p : {&v6, &shortPkt, &longer, &smallHeader, &ok}) {
        EXPECT_EQ(a.hookSendToGw(reinterpret_cast<char*>(p->data()), static_cast<int>(p->size())),
                  static_cast<int>(p->size()));
    }
    ASSERT_EQ(cb.packets.size(), 1u);
    EXPECT_EQ(cb.packets[0], ok);
    EXPECT_EQ(a.badPackets(), 4u);
    EXPECT_EQ(a.packetsRead(), 1u);
    EXPECT_EQ(a.bytesRead(), 100u);
    // Five flushes for five calls means the callback is flushed once per hookSendToGw burst,
    // including bursts where the packet was dropped.
    EXPECT_EQ(cb.flushes, 5);
    EXPECT_EQ(log.count("IP Packet too small 19"), 1);
    EXPECT_EQ(log.count("that is not IPv4: version 6"), 1);
}

// setRemoteAddr refuses a null address and an oversized length, and accepts a sockaddr_in of its
// own size. A packet addressed to that remote is then dropped, logged, and counted neither as read
// nor as bad.
TEST_F(AdapterTest, PacketsToTheGatewayAreNotLoopedIntoTheTunnel) {
    AdapterBase a(nullptr);
    RecordingCallback cb;
    a.setAdapterCallback(&cb);
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_addr.s_addr = ip("203.0.113.10");
    EXPECT_FALSE(a.setRemoteAddr(nullptr, 16));
    EXPECT_FALSE(a.setRemoteAddr(reinterpret_cast<sockaddr*>(&gw), 129));
    ASSERT_TRUE(a.setRemoteAddr(reinterpret_cast<sockaddr*>(&gw), sizeof gw));

    std::vector<unsigned char> p = qxtest::udpPacket("10.9.0.2", "203.0.113.10", 443, 60);
    a.hookSendToGw(reinterpret_cast<char*>(p.data()), static_cast<int>(p.size()));
    EXPECT_TRUE(cb.packets.empty());
    EXPECT_EQ(a.packetsRead(), 0u);
    EXPECT_EQ(a.badPackets(), 0u);
    EXPECT_EQ(log.count("Packet to 203.0.113.10 looped back"), 1);
}

// The packet callback deletes the adapter. hookSendToGw still returns 64, and the flush callback
// is not called afterward.
TEST_F(AdapterTest, CallbackMayDeleteTheAdapter) {
    auto* a = new AdapterBase(nullptr);
    RecordingCallback cb;
    cb.onPacket = [&] { delete a; };
    a->setAdapterCallback(&cb);
    std::vector<unsigned char> p = qxtest::udpPacket("10.9.0.2", "10.99.0.5", 9, 64);
    EXPECT_EQ(a->hookSendToGw(reinterpret_cast<char*>(p.data()), 64), 64);
    EXPECT_EQ(cb.packets.size(), 1u);
    EXPECT_EQ(cb.flushes, 0);  // the adapter was gone before the end of the burst
}

TEST_F(AdapterTest, HookCopiesAtMostTheReadBuffer) {
    AdapterBase a(nullptr);
    std::vector<char> big(70000, 0x45);
    // 70000 bytes are cut to the 65535-byte read buffer. A null buffer returns 0, and after the
    // two calls one bad packet has been counted.
    EXPECT_EQ(a.hookSendToGw(big.data(), static_cast<int>(big.size())), 65535);
    EXPECT_EQ(a.hookSendToGw(nullptr, 10), 0);
    EXPECT_EQ(a.badPackets(), 1u);
}

// updateStats returns true only when a value differs from the last stored set. The stats start at
// zero, so passing all zeros first reports no change. The fifth argument is what bytesWritten
// returns.
TEST_F(AdapterTest, UpdateStatsReportsChange) {
    AdapterBase a(nullptr);
    EXPECT_FALSE(a.updateStats(0, 0, 0, 0, 0));
    EXPECT_TRUE(a.updateStats(1, 2, 3, 4, 5));
    EXPECT_FALSE(a.updateStats(1, 2, 3, 4, 5));
    EXPECT_EQ(a.bytesWritten(), 5u);
}

// ---- the write path's walk over back-to-back packets

TEST(Ipv4Walk, SplitsAndRefuses) {
    // walkIpv4Packets hands each complete packet to the callback together with its length. It
    // stops at the first packet it refuses, but the packets it handed over before that stay
    // written.
    std::vector<unsigned char> a = qxtest::udpPacket("10.99.0.7", "10.9.0.2", 9, 100);
    std::vector<unsigned char> b = qxtest::udpPacket("10.99.0.7", "10.9.0.2", 9, 40);
    auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<unsigned char> truncated = cat({a, b});
    // Dropping the last byte leaves 39 bytes for the second packet, whose header claims 40.
    truncated.resize(truncated.size() - 1);
    std::vector<unsigned char> tiny = a;
    // A total length of 10 is smaller than the header itself.
    DSPutBE16(&tiny[2], 10);
    std::vector<unsigned char> v6(60, 0);
    v6[0] = 0x60;
    std::vector<unsigned char> ihl4 = a;
    ihl4[0] = 0x44;
    // Three bytes are too few even to read the header fields.
    std::vector<unsigned char> three(a.begin(), a.begin() + 3);

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        Ipv4Verdict verdict;
        std::vector<unsigned> written;
    } cases[] = {
        {"empty", {}, kIpv4Ok, {}},
        {"two back to back", cat({a, b}), kIpv4Ok, {100, 40}},
        {"second truncated", truncated, kIpv4BadTotalLen, {100}},
        {"total length 10", tiny, kIpv4BadTotalLen, {}},
        {"IPv6", v6, kIpv4NotIpv4, {}},
        {"header length 4", ihl4, kIpv4NotIpv4, {}},
        {"three bytes", three, kIpv4TooShort, {}},
        {"trailing bytes", cat({a, three}), kIpv4TooShort, {100}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> written;
        // The callback always returns true, so writeFailed must stay false in every case. A
        // refused packet shows up only in the verdict.
        Ipv4WalkResult r = walkIpv4Packets(c.bytes.data(), c.bytes.size(),
                                           [&](const unsigned char*, unsigned n) {
                                               written.push_back(n);
                                               return true;
                                           });
        EXPECT_EQ(r.verdict, c.verdict) << c.name;
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_FALSE(r.writeFailed) << c.name;
    }
}

// sendToTun counts a packet refused by the IPv4 walk as bad. A packet that passes the walk but
// cannot be written because there is no device is not counted as bad or as written; it only logs
// the write failure. sendToTun returns false in both cases.
TEST_F(AdapterTest, RefusedWritesCountAsBad) {
    AdapterBase a(nullptr);  // no device: an accepted packet fails to be written
    std::vector<unsigned char> v6(60, 0);
    v6[0] = 0x60;
    TLVBuffer b(v6.data(), static_cast<unsigned>(v6.size()));
    EXPECT_FALSE(a.sendToTun(b));
    EXPECT_EQ(a.badPackets(), 1u);
    std::vector<unsigned char> ok = qxtest::udpPacket("10.99.0.7", "10.9.0.2", 9, 40);
    TLVBuffer c(ok.data(), static_cast<unsigned>(ok.size()));
    EXPECT_FALSE(a.sendToTun(c));
    EXPECT_EQ(a.badPackets(), 1u);
    EXPECT_EQ(a.packetsWritten(), 0u);
    EXPECT_EQ(log.count("writeOnePkt failed!"), 1);
}

}  // namespace

namespace {

// This counts the descriptors from 0 to 1023 for which F_GETFD succeeds. Comparing the count
// before and after the open attempts shows that a failed open leaves no descriptor behind.
int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

// /dev/null opens but refuses the TUNSETIFF ioctl, and a missing path cannot be opened at all. In
// both cases open fails, getFd stays -1, and no descriptor is left open.
TEST_F(AdapterTest, OpenFailsWhenTheDeviceCannotBeAttached) {
    AdapterBase a(nullptr);
    const int before = openDescriptors();
    a.setDevicePath("/dev/null");  // opens, refuses TUNSETIFF
    EXPECT_FALSE(a.open());
    EXPECT_EQ(a.getFd(), -1);
    EXPECT_EQ(log.count("Can not TUNSETIFF"), 1);
    a.setDevicePath("/nonexistent/tun");
    EXPECT_FALSE(a.open());
    EXPECT_EQ(log.count("Can not open tun device /nonexistent/tun 2"), 1);
    EXPECT_EQ(openDescriptors(), before);
    // Without an opened device, configure fails even when given a valid configuration message.
    EXPECT_FALSE(a.configure(qxtest::configMessage("10.9.0.2", "255.255.255.0", 1400)));
}

}  // namespace
