// The tun device with the kernel as its peer, inside the host sandbox: the
// interface as iproute2 sees it after configure, packets routed into the
// tunnel, packets written into the host, and a device deleted under the
// adapter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "session/adapter.h"
#include "session/tests/tunnel_test_util.h"

namespace {

using qxtest::HostSandbox;
using qxtest::ip;
using qxtest::RecordingCallback;


// Counts every call of handleIo while passing each on to AdapterBase, so a test can tell how many
// dispatch passes a burst of packets took or whether the loop keeps calling the adapter after an
// error.
class CountingAdapter : public AdapterBase {
public:
    using AdapterBase::AdapterBase;
    int ioCalls = 0;
    bool handleIo(DsIoHandle* h) override {
        ++ioCalls;
        return AdapterBase::handleIo(h);
    }
};

// A UDP socket of the sandbox: sends into the tunnel's routes, or receives
// what the adapter writes.
class Udp {
public:
    // The two-second receive time-out caps how long a waiting drain blocks when nothing arrives.
    Udp() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        timeval tv{2, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Udp() { close(m_fd); }
    // sin_port stays zero from the value-initialisation, so the kernel picks a free port;
    // getsockname reads it back and it is returned in host order for use in built packets.
    uint16_t bind(const char* addr) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip(addr);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool sendTo(const char* addr, uint16_t port, size_t len) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip(addr);
        a.sin_port = htons(port);
        // The payload is len bytes of 'q', so the IPv4 packet the tunnel sees is len plus 8 bytes
        // of UDP header plus 20 of IPv4 header, for instance 60 becomes 88.
        std::vector<char> data(len, 'q');
        return sendto(m_fd, data.data(), len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(len);
    }
    // Datagrams that arrive within the receive time-out.
    int drain(bool wait = true) {
        // Only the first recv may block (up to the time-out, and only when wait is set); after one
        // datagram arrives the rest are read without waiting, so the count is what had queued by
        // then and drain(false) returns 0 at once on an empty socket.
        int n = 0;
        char buf[70000];
        while (recv(m_fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT) >= 0) {
            ++n;
            wait = false;
        }
        return n;
    }

private:
    int m_fd;
};

class TunRoot : public ::testing::Test {
protected:
    void SetUp() override { QX_ENTER_SANDBOX(sandbox); }

    // Opens and configures a device with a route into it for 10.99.0.0/24.
    void bringUp(const char* mask = "255.255.255.0", unsigned vrxMtu = 1400) {
        // The order matters: the interface name exists only after open, and the route command
        // needs the device that configure has set up.
        adapter.reset(new CountingAdapter(&owner));
        adapter->setAdapterCallback(&callback);
        ASSERT_TRUE(adapter->open());
        name = adapter->getInterfaceName();
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(adapter->configure(qxtest::configMessage("10.9.0.2", mask, vrxMtu)));
        ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route add 10.99.0.0/24 dev " + name), 0);
    }
    // Runs the loop until pred holds or `seconds` pass; true when it held.
    bool runUntil(const std::function<bool()>& pred, int seconds = 3) {
        std::vector<std::string> journal;
        // A guard timer sets expired after `seconds`, so the loop stops on the predicate, on the
        // time-out, or when dispatchEvent reports nothing left to dispatch; pred is evaluated
        // again for the result.
        bool expired = false;
        Recorder guard("guard", &journal);
        guard.onTimer = [&](DsIoTimer*) { expired = true; };
        DsIoTimer timer(&guard);
        timer.setTimer(seconds);
        while (!pred() && !expired && loop.dispatchEvent()) {
        }
        return pred();
    }
    std::string addrInfo() {
        return HostSandbox::capture("/usr/sbin/ip -j addr show dev " + name +
                                    " | /usr/bin/python3 -c '"
                                    "import json,sys\n"
                                    "i=json.load(sys.stdin)[0]\n"
                                    "a=[x for x in i[\"addr_info\"] if x[\"family\"]==\"inet\"]\n"
                                    "print(a[0][\"local\"], a[0][\"prefixlen\"], i[\"mtu\"], \"UP\" in i[\"flags\"])'");
    }

    HostSandbox sandbox;
    CapturedLog log;
    DsIoDispatcher loop;
    qxtest::RecordingOwner owner;
    RecordingCallback callback;
    std::unique_ptr<CountingAdapter> adapter;
    std::string name;
};

TEST_F(TunRoot, ConfiguresAddressPrefixAndMtu) {
    struct Case {
        const char* mask;
        unsigned vrxMtu, pathMtu;
        const char* seen;
        unsigned reported;
    } cases[] = {
        {"255.255.255.0", 500, 1500, "10.9.0.2 24 576 True\n", 1400},
        {"255.255.255.255", 0, 0, "10.9.0.2 32 1300 True\n", 1300},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh sandbox and a fresh owner, so owner.sent holds only the
        // messages of this case.
        QX_ENTER_SANDBOX(sandbox);
        owner = qxtest::RecordingOwner();
        owner.mtu = c.pathMtu;
        bringUp(c.mask, c.vrxMtu);
        EXPECT_EQ(addrInfo(), c.seen) << c.mask;
        // No route for the client network: the tunnel's routes are its own.
        for (const std::string& r : qxtest::kernelRoutes())
            EXPECT_EQ(r.find("10.9.0."), std::string::npos) << r;
        // Exactly one message goes to the owner; it must be of type 303, and the value read from
        // it is compared with the case's reported MTU.
        ASSERT_EQ(owner.sent.size(), 1u);
        unsigned int reported = 0;
        EXPECT_EQ(owner.sent[0].first, 303);
        EXPECT_TRUE(owner.sent[0].second.getInt32(6, 2, reported));
        EXPECT_EQ(reported, c.reported) << c.mask;
        EXPECT_TRUE(adapter->isReading());
        EXPECT_NE(fcntl(adapter->getFd(), F_GETFD) & FD_CLOEXEC, 0);
        adapter.reset();
    }
    EXPECT_EQ(log.count("deleting route: -net 10.9.0.0 netmask 255.255.255.0 dev "), 1);
}

// The tunnel carries IPv4 only: IPv6 is off on the device before it is up,
// so it has no IPv6 address and the host sends no IPv6 into it.
TEST_F(TunRoot, TheDeviceCarriesNoIpv6) {
    bringUp();
    EXPECT_EQ("1\n", qxtest::readFile("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"));
    EXPECT_EQ("", HostSandbox::capture("/usr/sbin/ip -6 addr show dev " + name));
    // The ping must fail, because the device has no IPv6 to send on.
    EXPECT_NE(0, HostSandbox::run("/usr/bin/ping -6 -c1 -W1 ff02::1%" + name + " >/dev/null 2>&1"));
    Udp udp;
    ASSERT_TRUE(udp.sendTo("10.99.0.5", 9, 100));
    ASSERT_TRUE(runUntil([&] { return callback.countTo("10.99.0.5") == 1; }));
    // Nothing else came: no router solicitation, no answer to the ping.
    runUntil([] { return false; }, 1);
    EXPECT_EQ(callback.packets.size(), 1u);
    EXPECT_EQ(adapter->badPackets(), 0u);
    EXPECT_EQ(log.count("that is not IPv4"), 0);
    EXPECT_EQ(log.count("Can not turn IPv6 off"), 0);
}

TEST_F(TunRoot, ReadsAPacketLargerThan2048Whole) {
    // The device MTU of 3000 is set above 2048 so that a packet of 2472 payload bytes, 2500 with
    // both headers, must be read in one piece.
    owner.mtu = 3100;
    bringUp("255.255.255.0", 3000);
    EXPECT_NE(addrInfo().find(" 3000 "), std::string::npos);
    Udp udp;
    ASSERT_TRUE(udp.sendTo("10.99.0.5", 9, 2472));
    ASSERT_TRUE(runUntil([&] { return callback.countTo("10.99.0.5") == 1; }));
    EXPECT_EQ(callback.packets.back().size(), 2500u);
    EXPECT_EQ(adapter->badPackets(), 0u);
}

TEST_F(TunRoot, ElevenPacketsAreReadInTwoPasses) {
    bringUp();
    Udp udp;
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(udp.sendTo("10.99.0.5", 9, 60));
    ASSERT_TRUE(runUntil([&] { return callback.packets.size() == 11; }));
    // Eleven packets that arrive together are expected to take two reads and two flushes; 11
    // packets of 88 bytes give 968 bytes read.
    EXPECT_EQ(adapter->ioCalls, 2);
    EXPECT_EQ(callback.flushes, 2);
    EXPECT_EQ(adapter->packetsRead(), 11u);
    EXPECT_EQ(adapter->bytesRead(), 11u * 88);
}

TEST_F(TunRoot, PacketsFromOtherSourcesAreDroppedUncounted) {
    bringUp();
    std::vector<unsigned char> p = qxtest::udpPacket("10.7.7.7", "10.99.0.5", 9, 60);
    adapter->hookSendToGw(reinterpret_cast<char*>(p.data()), 60);
    EXPECT_EQ(callback.countTo("10.99.0.5"), 0);
    EXPECT_EQ(adapter->packetsRead(), 0u);
    EXPECT_EQ(adapter->badPackets(), 0u);
}

TEST_F(TunRoot, WritesBackToBackPacketsAndRefusesBadOnes) {
    bringUp();
    Udp sink;
    uint16_t port = sink.bind("10.9.0.2");
    // udpPacket's length here is the whole IPv4 packet, so pkt(100) is 100 bytes on the wire.
    auto pkt = [&](size_t len) { return qxtest::udpPacket("10.99.0.7", "10.9.0.2", port, len); };
    auto cat = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<unsigned char> two = cat(pkt(100), pkt(60));
    std::vector<unsigned char> truncated = two;
    truncated.resize(truncated.size() - 1);
    std::vector<unsigned char> tiny = pkt(100);
    // A total length of 10 is shorter than the 20-byte IPv4 header.
    DSPutBE16(&tiny[2], 10);
    std::vector<unsigned char> v6(60, 0);
    // A first byte of 0x60 gives IP version 6.
    v6[0] = 0x60;

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool ok;
        int arrive;
        unsigned bad;
    } cases[] = {
        {"two back to back", two, true, 2, 0},
        {"second truncated", truncated, false, 1, 1},
        {"total length 10", tiny, false, 0, 2},
        {"IPv6", v6, false, 0, 3},
    };
    // Counters are cumulative across cases: bad packets rise 0, 1, 2, 3, and bytesWritten ends at
    // 260, the 100 and 60 of the first case plus the 100-byte packet that goes ahead of the
    // truncated one.
    uint32_t written = 0;
    for (const Case& c : cases) {
        TLVBuffer b(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        EXPECT_EQ(adapter->sendToTun(b), c.ok) << c.name;
        // It waits only when a datagram should arrive, so the cases expecting none do not spend
        // the receive time-out.
        EXPECT_EQ(sink.drain(c.arrive > 0), c.arrive) << c.name;
        written += static_cast<uint32_t>(c.arrive);
        EXPECT_EQ(adapter->packetsWritten(), written) << c.name;
        EXPECT_EQ(adapter->badPackets(), c.bad) << c.name;
    }
    EXPECT_EQ(adapter->bytesWritten(), 260u);
    std::vector<unsigned char> one = pkt(80);
    EXPECT_TRUE(adapter->hookSendToTun(reinterpret_cast<char*>(one.data()), 80));
    EXPECT_EQ(sink.drain(), 1);
}

TEST_F(TunRoot, DeviceDeletedUnderTheAdapterEndsTheSessionOnce) {
    bringUp();
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip link del " + name), 0);
    // Deleting the device makes the next read fail, which must end the session once with
    // kQxDisconnectError and stop reading.
    ASSERT_TRUE(runUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_FALSE(adapter->isReading());
    // Nothing keeps calling the adapter.
    int calls = adapter->ioCalls;
    runUntil([] { return false; }, 1);
    EXPECT_EQ(adapter->ioCalls, calls);
    // At most two calls, and none in the following second, show that the failed read is not
    // retried in a loop.
    EXPECT_LE(calls, 2);
    ASSERT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.reasons[0], kQxDisconnectError);
    EXPECT_EQ(log.count("Error reading from tun"), 1);
}

TEST_F(TunRoot, TheOwnerMayDeleteTheAdapterWhenTheDeviceIsGone) {
    bringUp();
    // The owner destroys the adapter inside its disconnect notice, so the adapter must touch none
    // of its own state after calling the owner.
    owner.onDisconnect = [&] { adapter.reset(); };
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip link del " + name), 0);
    ASSERT_TRUE(runUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_FALSE(adapter);
    EXPECT_EQ(owner.reasons.size(), 1u);
}

TEST_F(TunRoot, CallbackDeletesTheAdapterInTheMiddleOfABurst) {
    bringUp();
    // The first delivered packet destroys the adapter while two more are still queued; none of
    // them may be delivered afterwards.
    callback.onPacket = [&] { adapter.reset(); };
    Udp udp;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(udp.sendTo("10.99.0.5", 9, 60));
    ASSERT_TRUE(runUntil([&] { return !callback.packets.empty(); }));
    runUntil([] { return false; }, 1);
    EXPECT_EQ(callback.packets.size(), 1u);
    // The destructor closed the descriptor: the interface is gone.
    EXPECT_NE(HostSandbox::run("/usr/sbin/ip link show " + name + " >/dev/null 2>&1"), 0);
}

TEST_F(TunRoot, SuspendResumeAndASecondConfigurationAreHarmless) {
    bringUp();
    // A second configure with the same values must succeed and leave reading on.
    ASSERT_TRUE(adapter->configure(qxtest::configMessage("10.9.0.2", "255.255.255.0", 1400)));
    EXPECT_TRUE(adapter->isReading());
    adapter->resume();
    EXPECT_TRUE(adapter->isReading());
    // A second suspend must leave the adapter suspended; the packet sent while suspended stays
    // queued and is delivered after resume.
    adapter->suspend();
    adapter->suspend();
    EXPECT_FALSE(adapter->isReading());
    Udp udp;
    ASSERT_TRUE(udp.sendTo("10.99.0.5", 9, 60));
    adapter->resume();
    ASSERT_TRUE(runUntil([&] { return callback.countTo("10.99.0.5") == 1; }));
    adapter->close();
    EXPECT_EQ(adapter->getFd(), -1);
    // Resume after close must not start reading on the closed descriptor, which close set to -1.
    adapter->resume();
    EXPECT_FALSE(adapter->isReading());
    EXPECT_NE(HostSandbox::run("/usr/sbin/ip link show " + name + " >/dev/null 2>&1"), 0);
}

}  // namespace
