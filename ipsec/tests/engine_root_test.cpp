// The engine's outer headers and failed sends, seen from a receiving
// socket, inside a private network namespace: a copied TOS through the raw
// socket, the fall-backs to the UDP socket, and send errors that lose
// packets without stopping the tun device. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/str.h"
#include "ipsec/raw_socket.h"
#include "ipsec/tests/engine_rig.h"
#include "tests/support/host_sandbox.h"

namespace enginetest {
namespace {

// One datagram with what the receiver learns about its IP header.
struct Received {
    Bytes data;
    // Stays -1 when no IP_TOS control message came with the datagram, so a real TOS of 0 can be
    // told apart from a missing one.
    int tos = -1;
    int ttl = -1;
    sockaddr_in from = {};
};

// Turns on IP_RECVTOS and IP_RECVTTL so each recvmsg on fd carries the datagram's TOS and TTL as
// control messages, which receiveOne reads; a failed ASSERT here returns from this helper only.
void askForTosAndTtl(int fd) {
    int on = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
}

// Waits up to ms for fd to become readable, then takes one datagram into a 4096-byte buffer shrunk
// to its length; returns false on timeout or on a recvmsg error, and r's tos and ttl are
// overwritten only when their control messages are present.
bool receiveOne(int fd, Received* r, int ms = 1000) {
    if (!waitReadable(fd, ms))
        return false;
    r->data.assign(4096, 0);
    iovec iov = {r->data.data(), r->data.size()};
    // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA read aligned headers; 256 bytes
    // leaves room for both the TOS and the TTL message.
    alignas(cmsghdr) char control[256];
    msghdr m = {};
    m.msg_name = &r->from;
    // recvmsg needs the room for the sender's address on input and fills r->from with it.
    m.msg_namelen = sizeof r->from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Readiness was already waited for, so MSG_DONTWAIT only keeps the call from blocking if the
    // datagram is gone.
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0)
        return false;
    r->data.resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP)
            continue;
        // The kernel delivers IP_TOS as a single byte but IP_TTL as an int, which is why the two
        // casts differ.
        if (c->cmsg_type == IP_TOS)
            r->tos = *reinterpret_cast<const uint8_t*>(CMSG_DATA(c));
        else if (c->cmsg_type == IP_TTL)
            r->ttl = *reinterpret_cast<const int*>(CMSG_DATA(c));
    }
    return true;
}

// CAP_NET_RAW in the calling thread's effective set.
bool setNetRaw(bool on) {
    // Version 3 of the capability interface uses two 32-bit data words; pid 0 in the header means
    // the calling thread, and CAP_NET_RAW falls in the first word.
    __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    // The current sets are read first so that only the effective bit changes; the permitted set
    // keeps CAP_NET_RAW, which is what lets a later setNetRaw(true) raise it again.
    if (syscall(SYS_capget, &h, d) != 0)
        return false;
    if (on)
        d[0].effective |= 1u << CAP_NET_RAW;
    else
        d[0].effective &= ~(1u << CAP_NET_RAW);
    // Returns false when the kernel refuses the new sets.
    return syscall(SYS_capset, &h, d) == 0;
}

class EngineRootTest : public EngineRig {
protected:
    // The sandbox is entered before the peer socket is reopened and before the base SetUp, so the
    // receiving socket and the engine's sockets live in the same private namespace; the params are
    // changed after the base SetUp and before any install(), so every install in this fixture uses
    // them.
    void SetUp() override {
        qxtest::HostSandbox::Options o;
        o.uplink = false;
        QX_ENTER_SANDBOX_WITH(sandbox, o);
        peer.reopen();  // in the sandbox's namespace
        askForTosAndTtl(peer.fd);
        EngineRig::SetUp();
        // With no retries the engine is ready in the next pass and sends no keep-alives of its
        // own, so the peer sees only the packets a test sends.
        params.keepAliveRetries = 0;
        // Copying the TOS makes the engine send marked packets through the raw socket with the
        // inner TOS in the outer header.
        params.copyTos = 1;
        engine->setTunAdapter(&tun);
    }
    void TearDown() override {
        // CAP_NET_RAW is raised again before the engine is torn down, in case a test left it off
        // after a failed assertion.
        setNetRaw(true);
        EngineRig::TearDown();
        sandbox.leave();
    }

    // One packet read from the tun device, at the end of its burst.
    void fromTun(const Bytes& p) {
        // receiveFromTun only queues the packet; flushToCallback ends the burst, and that is when
        // the queued datagrams leave.
        TLVBuffer b(p.data(), static_cast<unsigned>(p.size()));
        EXPECT_TRUE(tun.receiveFromTun(b)) << "the device must go on reading";
        tun.flushToCallback();
    }

    qxtest::HostSandbox sandbox;
};

// A marked packet leaves through the raw socket, whose header carries the TOS and a TTL of 128; an
// unmarked packet leaves through the UDP socket with the kernel's own header. Both show the same
// source port, so the peer sees one tunnel endpoint.
TEST_F(EngineRootTest, CopiedTosLeavesThroughTheRawSocket) {
    ASSERT_TRUE(install());
    pass();
    const sockaddr_in self = engineAddr();

    const Bytes marked = innerPacket(300, 1, 0x10);
    fromTun(marked);
    Received r;
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(r.tos, 0x10);
    EXPECT_EQ(r.ttl, 128);
    // The raw header must carry the engine's own address and port, or the peer would take the
    // datagram for another tunnel.
    EXPECT_EQ(r.from.sin_addr.s_addr, self.sin_addr.s_addr);
    EXPECT_EQ(r.from.sin_port, self.sin_port);
    EXPECT_EQ(peer.open(r.data), marked);

    const Bytes plain = innerPacket(300, 2, 0);
    fromTun(plain);
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(r.tos, 0);
    EXPECT_NE(r.ttl, 128) << "the UDP socket's own header";
    EXPECT_EQ(r.from.sin_port, self.sin_port);
    EXPECT_EQ(peer.open(r.data), plain);

    // Keep-alives never copy a TOS; copy-TOS off never does either.
    peer.send(Bytes{0}, self);
    deliver();
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(peer.open(r.data), Bytes{0});
    EXPECT_EQ(r.tos, 0);
    // copyTos is read when the SAs are installed, so the change needs a new install and a pass
    // before the next packet.
    params.copyTos = 0;
    ASSERT_TRUE(install());
    pass();
    const Bytes again = innerPacket(300, 3, 0x10);
    fromTun(again);
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(r.tos, 0);
    EXPECT_EQ(peer.open(r.data), again);
}

TEST_F(EngineRootTest, TooBigForARawSendGoesThroughTheUdpSocket) {
    // An MTU of 1280 on lo leaves a 1400-byte inner packet too big for one raw send; the engine
    // falls back to the UDP socket, which leaves fragmentation to the kernel (IP_PMTU_DISCOVER is
    // set to 0), so the TOS is lost but the packet is not.
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip link set lo mtu 1280"), 0);
    ASSERT_TRUE(install());
    pass();
    const Bytes big = innerPacket(1400, 4, 0x10);
    fromTun(big);
    Received r;
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(peer.open(r.data), big) << "fragmented by the kernel, not lost";
    EXPECT_EQ(r.tos, 0);
    EXPECT_EQ(log.count("with TOS 0 instead of 0x10"), 1);
    EXPECT_EQ(engine->udpSocket()->sendErrors(), 0u);
}

// The UDP socket refuses a segmented send of 1444-byte datagrams (1400 inner bytes plus the ESP
// overhead) over a 1280-byte MTU, so the engine sends them one by one; the second burst checks
// that the refusal is remembered.
TEST_F(EngineRootTest, SegmentedSendsTooBigForThePathGoOneByOne) {
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip link set lo mtu 1280"), 0);
    ASSERT_TRUE(install());
    pass();
    for (int burst = 0; burst < 2; ++burst) {
        std::vector<Bytes> sent;
        for (uint8_t i = 0; i < 6; ++i) {
            // burst * 10 + i gives each of the twelve packets its own seed.
            sent.push_back(innerPacket(1400, static_cast<uint8_t>(burst * 10 + i)));
            TLVBuffer b(sent.back().data(), 1400);
            EXPECT_TRUE(tun.receiveFromTun(b));
        }
        tun.flushToCallback();
        for (const Bytes& p : sent) {
            Received r;
            ASSERT_TRUE(receiveOne(peer.fd, &r));
            EXPECT_EQ(peer.open(r.data), p) << "fragmented by the kernel, not lost";
        }
    }
    EXPECT_EQ(engine->udpSocket()->sendErrors(), 0u);
    EXPECT_EQ(log.count("segmented send of 1444-byte datagrams refused"),
              engine->udpSocket()->segmentsSends() ? 1 : 0)
        << "tried once, not for every burst";
}

// With CAP_NET_RAW off, creating the raw socket fails with errno 1 (EPERM) and the packet goes
// through the UDP socket without its TOS; once the capability is back, the next packet gets a new
// raw descriptor, so a failure is not kept.
TEST_F(EngineRootTest, RawDescriptorIsTriedAgainAfterAFailure) {
    ASSERT_TRUE(install());
    pass();
    ASSERT_TRUE(setNetRaw(false));
    const Bytes first = innerPacket(200, 5, 0x20);
    fromTun(first);
    ASSERT_TRUE(setNetRaw(true));
    EXPECT_EQ(log.count("ipsecd.error raw socket create failed with errno: 1!"), 1);
    EXPECT_EQ(log.count("ipsecd.error Raw Socket create failed for tos : 0x20"), 1);
    Received r;
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(peer.open(r.data), first) << "sent without its TOS rather than lost";
    EXPECT_EQ(r.tos, 0);

    const Bytes second = innerPacket(200, 6, 0x20);
    fromTun(second);
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(peer.open(r.data), second);
    EXPECT_EQ(r.tos, 0x20);
    EXPECT_EQ(r.ttl, 128);
}

TEST_F(EngineRootTest, RawDescriptorZeroIsClosedToo) {
    // Descriptor 0 is closed so that the raw socket gets it as the lowest free number; stdin is
    // restored afterwards.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    {
        RawSocketWithIpHdrTos raw;
        // getSocket returns 0 here, and leaving the scope must close it just like any other
        // descriptor.
        EXPECT_EQ(raw.getSocket(0x10), 0);
    }
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 left open";
    dup2(savedStdin, 0);
    close(savedStdin);
}

// The socket-option variant keeps one descriptor per TOS value: asking again for 0x28 gives the
// same descriptor, while 0x10 gets its own.
TEST_F(EngineRootTest, SockOptVariantKeepsADescriptorPerTos) {
    RawSocketWithSockOpt raw;
    const int fd28 = raw.getSocket(0x28);
    ASSERT_GE(fd28, 0);
    EXPECT_EQ(raw.getSocket(0x28), fd28);
    EXPECT_NE(raw.getSocket(0x10), fd28);

    Peer source;  // only its address, as the source of the datagram
    const Bytes payload = innerPacket(120, 7);
    TLVBuffer b;
    b.append(payload.data(), static_cast<unsigned>(payload.size()));
    // sendEspPayload writes the outer headers into b in front of the payload; the receiving UDP
    // socket strips them again, so r.data is the bare payload and r.from shows the source address
    // given here.
    EXPECT_TRUE(raw.sendEspPayload(b, source.addr, peer.addr, 0x28, DSStr()));
    EXPECT_EQ(b.size(), payload.size() + RawSocket::kHeaderBytes) << "the headers stay in front";
    Received r;
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(r.data, payload);
    EXPECT_EQ(r.tos, 0x28);
    EXPECT_EQ(r.ttl, 128);
    EXPECT_EQ(r.from.sin_port, source.addr.sin_port);
}

// An iptables DROP rule on OUTPUT makes sendto fail with EPERM on both sockets; the packets are
// lost and counted, but the tunnel and the tun device stay, and traffic flows again once the rule
// is gone.
TEST_F(EngineRootTest, FailedSendsLosePacketsButNotTheTunnel) {
    ASSERT_TRUE(install());
    pass();
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/iptables -A OUTPUT -p udp -j DROP"), 0);
    IpsecUdpSocket* sock = engine->udpSocket();
    fromTun(innerPacket(200, 8, 0));     // UDP socket: EPERM
    fromTun(innerPacket(200, 9, 0x10));  // raw socket: EPERM
    // The raw socket's failure is counted on the UDP socket too, which is why there are 2 errors.
    EXPECT_EQ(sock->sendErrors(), 2u);
    EXPECT_EQ(log.count("ipsec.error Error 1 sending to sock"), 1);
    EXPECT_EQ(log.count("ipsecd.error RawSock sendto failed, error 1"), 1);
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/iptables -D OUTPUT -p udp -j DROP"), 0);

    const Bytes after = innerPacket(200, 10, 0);
    fromTun(after);
    Received r;
    ASSERT_TRUE(receiveOne(peer.fd, &r));
    EXPECT_EQ(peer.open(r.data), after) << "traffic resumes without a new tunnel";

    // No route to the peer (the namespace has only lo): lost, counted.
    sockaddr_in nowhere = loopback(htons(4500));
    // A documentation-range address; the namespace has no route to it, so sendto fails with error
    // 101 (ENETUNREACH).
    nowhere.sin_addr.s_addr = inet_addr("198.51.100.1");
    ASSERT_TRUE(engine->updatePeerAddress(nowhere));
    fromTun(innerPacket(200, 11, 0));
    EXPECT_EQ(sock->sendErrors(), 3u);
    EXPECT_EQ(log.count("ipsec.error Error 101 sending to sock"), 1);
    // A send error never ends ESP: there is no failure event, and the engine is still the tun
    // device's callback.
    EXPECT_EQ(callback.count(kEventEspFailed), 0);
    EXPECT_EQ(tun.getAdapterCallback(), engine);
}

TEST_F(EngineRootTest, BurstThatArrivesWhileTheLoopIsBusyWaitsWhole) {
    // A few milliseconds of a Gbit/s peer, far more than the system's
    // default receive buffer holds: none of it may be lost before the loop
    // comes back to the socket.
    ASSERT_TRUE(install());
    pass();
    IpsecUdpSocket* sock = engine->udpSocket();
    // 1500 datagrams of 1200 bytes, about 1.8 MB, are all queued before the first read, so the
    // socket's receive buffer must hold the whole burst.
    const int kBurst = 1500;
    for (int i = 0; i < kBurst; ++i)
        peer.sendRaw(Bytes(1200, static_cast<uint8_t>(i)), sock->addr());
    TLVBuffer in;
    sockaddr_in from;
    int got = 0;
    // recvfrom returns false once the socket is empty, which ends the loop.
    while (sock->recvfrom(in, from)) {
        EXPECT_EQ(in.size(), 1200u);
        // The first byte is the index cut to 8 bits, so the order is checked modulo 256.
        EXPECT_EQ(in.data()[0], static_cast<uint8_t>(got));
        ++got;
    }
    EXPECT_EQ(got, kBurst);
}

}  // namespace
}  // namespace enginetest
