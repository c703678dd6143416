// The ESP engine on the event loop with a clock moved by hand: keep-alive
// checks, idle and lifetime timers, the send and receive paths over real
// UDP on 127.0.0.1, rekeys, refusals and callbacks that delete the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log_limit.h"
#include "ipsec/tests/engine_rig.h"

namespace enginetest {
namespace {

// Formats two 32-bit values into a log line to look for; anything past 127 characters is cut off.
std::string spiLine(const char* format, uint32_t a, uint32_t b) {
    char line[128];
    snprintf(line, sizeof line, format, a, b);
    return line;
}

class EngineTest : public EngineRig {};

// Without SAs, every packet from the tun device goes to the callback as kEventSendViaQxp with
// policy 0 and its bytes unchanged, and the callback's result is what receiveFromTun returns; an
// engine without a callback refuses the packet and logs it.
TEST_F(EngineTest, WithoutSasPacketsGoViaQxp) {
    engine->setTunAdapter(&tun);
    EXPECT_EQ(tun.getAdapterCallback(), engine);
    EXPECT_EQ(log.count("IpsecEngine::setTunAdapter"), 1);
    const Bytes p = innerPacket(60);
    TLVBuffer b(p.data(), static_cast<unsigned>(p.size()));
    EXPECT_TRUE(tun.receiveFromTun(b));
    callback.result = false;
    EXPECT_FALSE(tun.receiveFromTun(b));  // the callback's result goes back
    // One event for each of the two calls.
    ASSERT_EQ(callback.events.size(), 2u);
    EXPECT_EQ(callback.events[0].event, kEventSendViaQxp);
    EXPECT_EQ(callback.events[0].policy, 0u);
    EXPECT_EQ(callback.events[0].data, p);

    IpsecQxEngine lone(nullptr);
    EXPECT_FALSE(lone.receiveFromTun(b, false));
    EXPECT_EQ(log.count("callback is not set "), 1);

    delete engine;  // takes itself away from the device
    engine = nullptr;
    EXPECT_EQ(tun.getAdapterCallback(), nullptr);
}

// checkSpdEntry fails until addSpdEntry has added the policy, and it accepts only that policy;
// checkRekeyBytes reports 0 until an install with rekeyBytes set; removeAllEntries drops the SAs
// from the lookup and gives back the UDP socket, so no socket is left.
TEST_F(EngineTest, OneSpdEntry) {
    EXPECT_FALSE(engine->checkSpdEntry(kPolicy));
    EXPECT_EQ(log.count("dsipsec.error checkSpdEntry failed: m_policy=(nil),m_sp=0"), 1);
    EXPECT_EQ(engine->addSpdEntry(kPolicy, nullptr, 0, params), kPolicy);
    EXPECT_TRUE(engine->checkSpdEntry(kPolicy));
    EXPECT_FALSE(engine->checkSpdEntry(kPolicy + 1));
    EXPECT_EQ(engine->checkRekeyBytes(), 0u);
    params.rekeyBytes = 123456;
    ASSERT_TRUE(install());
    EXPECT_EQ(engine->checkRekeyBytes(), 123456u);
    EXPECT_TRUE(engine->removeAllEntries());
    EXPECT_FALSE(engine->checkSpdEntry(kPolicy));
    EXPECT_EQ(engine->inboundSA(), nullptr);
    EXPECT_EQ(IpsecSA::lookupSA(spiIn), nullptr);
    EXPECT_EQ(IpsecUdpSocket::socketCount(), 0);
}

// With the default five retries, the check sends one keep-alive in the first pass and one each
// second after it, with sequence numbers 0 to 4. A second without an answer after the fifth ends
// it with kEventEspFailed, the callback deletes the engine, and the SPI leaves the lookup.
TEST_F(EngineTest, KeepAlivesEverySecondThenFailure) {
    deleteEngineOn(kEventEspFailed);  // as the tunnel does
    ASSERT_TRUE(install());
    char tunnelLine[128];
    // The tunnel line shows the SPIs in host order and the port of the engine's socket.
    snprintf(tunnelLine, sizeof tunnelLine, "new ESP tunnel in:0x%08X, out:0x%08X 127.0.0.1:%d",
             ntohl(spiIn), ntohl(spiOut), ntohs(engineAddr().sin_port));
    EXPECT_EQ(log.count(tunnelLine), 1);
    EXPECT_TRUE(callback.events.empty());
    for (uint32_t t = 0; t < 5; ++t) {
        if (t == 0)
            pass();  // the check starts in the next pass
        else
            advance(1);
        std::vector<Bytes> got = peer.receive();
        ASSERT_EQ(got.size(), 1u) << "second " << t;
        // Preset to 99, so the check fails if open did not write a sequence number.
        uint32_t seq = 99;
        EXPECT_EQ(peer.open(got[0], &seq), Bytes{0});
        EXPECT_EQ(seq, t);
        EXPECT_TRUE(callback.events.empty());
    }
    advance(1);
    // No sixth keep-alive goes out before the failure.
    EXPECT_TRUE(peer.receive(50).empty());
    ASSERT_EQ(callback.events.size(), 1u);
    EXPECT_EQ(callback.events[0].event, kEventEspFailed);
    EXPECT_EQ(callback.events[0].policy, kPolicy);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(log.count(spiLine("ipsec.warn keep alive failed for ESP tunnel in:0x%08X, out:0x%08X",
                                spiIn, spiOut)),
              1);
    EXPECT_EQ(IpsecSA::lookupSA(spiIn), nullptr);
}

// With no retries, kEventEspReady comes in the next pass rather than at install, and no keep-alive
// is sent. The peer's keep-alive is answered, but a second one in the same second is not; after
// advance(1) an answer goes out again.
TEST_F(EngineTest, RetriesZeroReadyInTheNextPassAndEchoesOncePerSecond) {
    params.keepAliveRetries = 0;
    ASSERT_TRUE(install());
    EXPECT_EQ(callback.count(kEventEspReady), 0);
    pass();
    EXPECT_EQ(callback.count(kEventEspReady), 1);
    EXPECT_EQ(log.count("No keep-alive timeout from server, switching to ESP immediately"), 1);
    EXPECT_TRUE(peer.receive(50).empty());  // no keep-alive of its own

    peer.send(Bytes{0}, engineAddr());
    deliver();
    std::vector<Bytes> got = peer.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(peer.open(got[0]), Bytes{0});
    EXPECT_EQ(log.count("received keep alive packet - sending back"), 1);

    // An echo of our echo, or a second one in the same second, is not
    // answered: two such engines would echo each other for ever.
    peer.send(Bytes{0}, engineAddr());
    deliver();
    EXPECT_TRUE(peer.receive(50).empty());
    advance(1);
    peer.send(Bytes{0}, engineAddr());
    deliver();
    EXPECT_EQ(keepAlivesIn(peer.receive()), 1);
    // Keep-alives are never handed to the tun device.
    EXPECT_TRUE(tun.packets.empty());

    // An engine without a callback cannot report that it is ready, so the pass only logs.
    IpsecQxEngine lone(nullptr);
    ASSERT_TRUE(install(&lone));
    pass();
    EXPECT_EQ(log.count("No callback available, can't switch to ESP"), 1);
}

// name becomes the test's suffix; keepAlive picks whether the packet that ends the check is a
// keep-alive or a data packet.
struct CheckEnder {
    const char* name;
    bool keepAlive;
};

class CheckEndsOnValidPacket : public EngineRig,
                               public ::testing::WithParamInterface<CheckEnder> {};

// A valid packet from the peer ends the keep-alive check: one kEventEspReady, no keep-alives left,
// a data packet goes to the tun device, and a keep-alive is only logged.
TEST_P(CheckEndsOnValidPacket, ReadyOnceAndNoMoreKeepAlives) {
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    advance(2);
    // One keep-alive in the pass and one for each of the two seconds.
    EXPECT_EQ(keepAlivesIn(peer.receive()), 3);
    const Bytes inner = GetParam().keepAlive ? Bytes{0} : innerPacket(200);
    peer.send(inner, engineAddr());
    deliver();
    EXPECT_EQ(callback.count(kEventEspReady), 1);
    EXPECT_EQ(engine->keepAlivesLeft(), 0);
    if (GetParam().keepAlive) {
        EXPECT_TRUE(tun.packets.empty());
        EXPECT_EQ(log.count("received keep alive packet - ignoring"), 1);
    } else {
        EXPECT_EQ(tun.packets, std::vector<Bytes>{inner});
        EXPECT_EQ(engine->counters().innerBytesReceived, 200u);
    }
    advance(4);  // the idle timer runs until 5 s after the packet
    EXPECT_TRUE(peer.receive(50).empty());
    EXPECT_EQ(callback.count(kEventEspFailed), 0);
    EXPECT_EQ(callback.count(kEventEspReady), 1);
}

INSTANTIATE_TEST_SUITE_P(Enders, CheckEndsOnValidPacket,
                         ::testing::Values(CheckEnder{"Data", false},
                                           CheckEnder{"KeepAlive", true}),
                         [](const ::testing::TestParamInfo<CheckEnder>& i) {
                             // Makes the test names end in Data and KeepAlive.
                             return std::string(i.param.name);
                         });

// The idle timer at 1005 sees the packet from 1002, so it rearms for the 2 seconds still missing,
// up to 1007; only then do keep-alives restart, and the peer's answer ends the new check with a
// second kEventEspReady.
TEST_F(EngineTest, IdleTimerRearmsForTheRestThenRestartsKeepAlives) {
    params.keepAliveRetries = 2;
    ASSERT_TRUE(install());
    pass();
    peer.receive();
    peer.send(innerPacket(40, 1), engineAddr());
    deliver();  // check over at 1000: idle until 1005
    ASSERT_EQ(callback.count(kEventEspReady), 1);
    advance(2);
    peer.send(innerPacket(40, 2), engineAddr());
    deliver();  // a packet at 1002
    advance(3);
    EXPECT_TRUE(peer.receive(50).empty()) << "re-armed for 2 s more at 1005";
    EXPECT_EQ(log.count("Restarting keep-alives"), 0);
    advance(2);
    EXPECT_EQ(keepAlivesIn(peer.receive()), 1);
    EXPECT_EQ(log.count("Restarting keep-alives"), 1);
    peer.send(Bytes{0}, engineAddr());
    deliver();
    EXPECT_EQ(callback.count(kEventEspReady), 2);
    advance(3);
    EXPECT_EQ(callback.count(kEventEspFailed), 0);
}

// With no retries, an idle engine sends one keep-alive at the end of each 5-second period and
// resets the timer; no answer comes, and no failure follows.
TEST_F(EngineTest, IdleWithRetriesZeroSendsOneKeepAlivePerPeriod) {
    params.keepAliveRetries = 0;
    ASSERT_TRUE(install());
    pass();
    for (int period = 0; period < 3; ++period) {
        advance(4);
        EXPECT_TRUE(peer.receive(20).empty());
        advance(1);
        EXPECT_EQ(keepAlivesIn(peer.receive()), 1) << "period " << period;
    }
    EXPECT_EQ(log.count("Resetting idle timeout to 5"), 3);
    EXPECT_EQ(callback.count(kEventEspFailed), 0);
}

// The install at 15 s restarts the lifetime, so the hard end moves to 15 + 20 + 3 = 38 s: after
// advance(22) the clock is at 37 and nothing has failed, and the next second ends the SAs once.
TEST_F(EngineTest, LifetimeEndsTheSasAfterAGraceAndARekeyRestartsIt) {
    params.keepAliveRetries = 0;
    params.idleSeconds = 0;
    params.lifetime = 20;  // hard end at 20 + 3 s
    ASSERT_TRUE(install());
    pass();
    advance(15);
    ASSERT_TRUE(install());  // the rekey
    advance(22);
    EXPECT_EQ(callback.count(kEventEspFailed), 0);
    advance(1);
    ASSERT_EQ(callback.count(kEventEspFailed), 1);
    EXPECT_EQ(
        log.count(spiLine("ipsec.warn ESP tunnel expired in:0x%08X, out:0x%08X", spiIn, spiOut)),
        1);
    EXPECT_EQ(engine->outboundSA(), nullptr);
    // With the SAs gone, no timer is left to fire a second failure.
    advance(60);  // nothing left to expire
    EXPECT_EQ(callback.count(kEventEspFailed), 1);
}

// With idleSeconds 0, after the check ends the engine sends nothing more and reports no event
// other than the one kEventEspReady, even over 100 s.
TEST_F(EngineTest, NoLifetimeAndNoIdleArmNothing) {
    params.keepAliveRetries = 2;
    params.idleSeconds = 0;
    ASSERT_TRUE(install());
    pass();
    peer.receive();
    peer.send(Bytes{0}, engineAddr());
    deliver();
    ASSERT_EQ(callback.count(kEventEspReady), 1);
    advance(100);
    EXPECT_TRUE(peer.receive(20).empty());
    EXPECT_EQ(callback.events.size(), 1u);
}

// With no remote address, the engine drops outgoing packets as noPeer until a packet that decrypts
// tells it the peer. A forged packet changes neither the peer nor the replay window, and a later
// valid packet from another address moves the peer there.
TEST_F(EngineTest, GatewayRoleLearnsItsPeerFromValidPacketsOnly) {
    params.remoteAddr = 0;
    params.remotePort = 0;
    params.keepAliveRetries = 0;
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    const Bytes first = innerPacket(80);
    TLVBuffer p1(first.data(), 80);
    EXPECT_TRUE(tun.receiveFromTun(p1));
    tun.flushToCallback();
    EXPECT_EQ(engine->drops().noPeer, 1u);
    EXPECT_TRUE(peer.receive(50).empty());

    Peer other;
    Bytes forged = peer.seal(innerPacket(80, 3));
    // Flipping a bit of the last byte breaks the integrity check.
    forged.back() ^= 1;
    other.sendRaw(forged, engineAddr());
    deliver();
    EXPECT_EQ(engine->drops().decryptFailed, 1u);
    EXPECT_EQ(engine->peerAddress().sin_addr.s_addr, 0u);
    EXPECT_EQ(engine->inboundSA()->sequence(), 0u) << "the window moved for a refused packet";

    peer.send(innerPacket(80, 4), engineAddr());
    deliver();
    EXPECT_EQ(engine->peerAddress().sin_port, peer.addr.sin_port);
    const Bytes back = innerPacket(90, 5);
    TLVBuffer p2(back.data(), 90);
    EXPECT_TRUE(tun.receiveFromTun(p2));
    tun.flushToCallback();
    std::vector<Bytes> got = peer.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(peer.open(got[0]), back);

    // It follows the peer to a new address (a NAT re-mapping).
    other.sendRaw(peer.seal(innerPacket(80, 6)), engineAddr());
    deliver();
    EXPECT_EQ(engine->peerAddress().sin_port, other.addr.sin_port);
}

// One readiness of the socket hands on at most ten datagrams; the eleventh waits for the next
// pass, and the order is kept.
TEST_F(EngineTest, TenDatagramsPerReadinessTheEleventhInTheNextPass) {
    params.keepAliveRetries = 0;
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    for (int i = 0; i < 11; ++i)
        peer.send(innerPacket(100, static_cast<uint8_t>(i)), engineAddr());
    deliver();
    EXPECT_EQ(tun.packets.size(), 10u);
    deliver();
    ASSERT_EQ(tun.packets.size(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(tun.packets[static_cast<size_t>(i)], innerPacket(100, static_cast<uint8_t>(i)));
}

// A rekey on the same local address reuses the socket: same descriptor and port, still one socket.
// The old SPI leaves the lookup, the new one takes its place, and a new keep-alive check starts
// with five retries and sequence number 0.
TEST_F(EngineTest, RekeyKeepsTheSocket) {
    ASSERT_TRUE(install());
    IpsecUdpSocket* sock = engine->udpSocket();
    const int fd = sock->sock();
    const uint16_t port = sock->addr().sin_port;
    const uint32_t oldSpi = spiIn;
    EXPECT_EQ(log.count("Creating UDP socket 127.0.0.1:0"), 1);
    pass();
    advance(2);
    ASSERT_TRUE(install());
    EXPECT_EQ(log.count("Reusing UDP socket 127.0.0.1:0"), 1);
    EXPECT_EQ(engine->udpSocket(), sock);
    EXPECT_EQ(sock->sock(), fd);
    EXPECT_EQ(sock->addr().sin_port, port);
    // A reference count of 1 shows that the old SAs' reference was given back when the new one was
    // taken.
    EXPECT_EQ(sock->refCount(), 1);
    EXPECT_EQ(IpsecUdpSocket::socketCount(), 1);
    EXPECT_EQ(IpsecSA::lookupSA(oldSpi), nullptr);
    EXPECT_EQ(IpsecSA::lookupSA(spiIn), engine->inboundSA());
    EXPECT_EQ(engine->keepAlivesLeft(), 5) << "a new check";
    // Drains the keep-alives of the old check, so the next receive holds only the new check's
    // first one.
    peer.receive();
    pass();
    uint32_t seq = 99;
    std::vector<Bytes> got = peer.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(peer.open(got[0], &seq), Bytes{0});
    EXPECT_EQ(seq, 0u) << "new SAs count from 0";
}

TEST_F(EngineTest, AddSadEntryWithoutASocketFailsAndTheOldSasAreGone) {
    ASSERT_TRUE(install());
    const uint32_t oldSpi = spiIn;
    IpsecSaParams bad = params;
    // A documentation-range address, so binding the socket fails.
    bad.localAddr = inet_addr("192.0.2.1");  // not an address of this host
    const uint32_t spi = engine->reserveSpi(nullptr);
    // The old SAs are removed before the socket is made, so a failed rekey leaves the engine with
    // no SAs and no socket.
    EXPECT_FALSE(engine->addSadEntry(kPolicy, bad, spi, kKeysIn, htonl(0x99), kKeysOut));
    EXPECT_EQ(log.count("Failed to bind UDP socket 99"), 1);
    EXPECT_EQ(log.count("dsipsec.error addSaEntry: failed to create a UDP socket"), 1);
    EXPECT_EQ(engine->udpSocket(), nullptr);
    EXPECT_EQ(engine->inboundSA(), nullptr);
    EXPECT_EQ(IpsecSA::lookupSA(oldSpi), nullptr);
    // The reserved SPI was never used, so it is released by hand.
    engine->releaseSpi(spi);
}

// Engines whose SAs or encapsulation can be steered.
class NearEndSA : public IpsecQxSA {
public:
    using IpsecQxSA::IpsecQxSA;
    // Sets the sequence counter directly, so that an SA can start near the end of the 32-bit
    // range.
    void jumpTo(uint32_t seq) { m_seq = seq; }
};

class SteeredEngine : public IpsecQxEngine {
public:
    using IpsecQxEngine::IpsecQxEngine;
    bool refuseNext = false;
    uint32_t firstOutboundSeq = 0;

protected:
    // Only outbound SAs start at firstOutboundSeq; inbound ones are left as they are.
    IpsecQxSA* createSA(IpsecDirection dir, const IpsecSaParams& p, uint32_t spi,
                        const uint8_t* keys) override {
        auto* sa = new NearEndSA(dir, p, spi, keys, this);
        if (dir == kIpsecOutbound)
            sa->jumpTo(firstOutboundSeq);
        return sa;
    }
    size_t seal(uint8_t* out, const uint8_t* in, size_t len, size_t cap) override {
        // Refuses one seal by returning 0 and then clears the flag, so the next packets seal as
        // usual.
        if (refuseNext) {
            refuseNext = false;
            return 0;
        }
        return IpsecQxEngine::seal(out, in, len, cap);
    }
};

TEST_F(EngineTest, PacketsTheSaRefuses) {
    // Swaps the rig's engine for a SteeredEngine; engine stays the pointer the rig cleans up.
    delete engine;
    auto* steered = new SteeredEngine(&callback);
    engine = steered;
    params.keepAliveRetries = 0;
    steered->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();

    // Too large for ESP: over QXP instead.
    const Bytes big = innerPacket(1990);
    TLVBuffer b(big.data(), static_cast<unsigned>(big.size()));
    EXPECT_TRUE(tun.receiveFromTun(b));
    // The first event is the kEventEspReady from the pass; the oversized packet adds the second.
    ASSERT_EQ(callback.events.size(), 2u);
    EXPECT_EQ(callback.events[1].event, kEventSendViaQxp);
    EXPECT_EQ(callback.events[1].data, big);
    EXPECT_EQ(steered->drops().viaQxpTooLarge, 1u);

    // Refused for another reason (no random IV): dropped, counted, and
    // the device goes on reading.
    steered->refuseNext = true;
    const Bytes small = innerPacket(100);
    TLVBuffer s(small.data(), 100);
    EXPECT_TRUE(tun.receiveFromTun(s));
    tun.flushToCallback();
    EXPECT_EQ(steered->drops().sealFailed, 1u);
    EXPECT_EQ(callback.events.size(), 2u);
    EXPECT_TRUE(peer.receive(50).empty());
}

TEST_F(EngineTest, SequenceNumbersUsedUpEndEspLikeTheLifetime) {
    delete engine;
    auto* steered = new SteeredEngine(&callback);
    engine = steered;
    // The first outbound packet carries 0xFFFFFFFD and the second 0xFFFFFFFE; after that the
    // engine reports kEventEspFailed, whose handler deletes the engine and detaches it from the
    // tun device.
    steered->firstOutboundSeq = 0xFFFFFFFDu;
    params.keepAliveRetries = 0;
    steered->setTunAdapter(&tun);
    deleteEngineOn(kEventEspFailed);
    ASSERT_TRUE(install());
    pass();
    for (uint8_t i = 0; i < 2; ++i) {
        const Bytes p = innerPacket(100, i);
        TLVBuffer b(p.data(), 100);
        EXPECT_TRUE(tun.receiveFromTun(b));
    }
    EXPECT_EQ(engine, nullptr) << "ESP ended after the last sequence number";
    EXPECT_EQ(tun.getAdapterCallback(), nullptr);
    EXPECT_EQ(callback.count(kEventEspFailed), 1);
    EXPECT_EQ(log.count("ESP tunnel out of sequence numbers"), 1);
    std::vector<Bytes> got = peer.receive();
    ASSERT_EQ(got.size(), 2u) << "both packets were sent before the end";
    uint32_t seq = 0;
    EXPECT_EQ(peer.open(got[1], &seq), innerPacket(100, 1));
    EXPECT_EQ(seq, 0xFFFFFFFEu);
}

TEST_F(EngineTest, OutsideInputIsCountedAndItsLinesAreRateLimited) {
    // A long check keeps running, so the test can see that junk never shortens it.
    params.keepAliveRetries = 100;  // a check runs throughout
    ASSERT_TRUE(install());
    pass();
    peer.receive();
    struct Case {
        const char* line;
        Bytes datagram;
        std::function<uint64_t()> counter;
    };
    Bytes badIcv = peer.seal(innerPacket(60));
    badIcv.back() ^= 0x40;
    Bytes unknown(40, 0x55);
    // An SPI that belongs to no SA; the line is built from its 4 bytes read as one host-order
    // integer, the way the engine prints it.
    unknown[0] = 1, unknown[1] = 2, unknown[2] = 3, unknown[3] = 4;
    char unknownLine[64];
    uint32_t unknownSpi;
    memcpy(&unknownSpi, unknown.data(), 4);
    snprintf(unknownLine, sizeof unknownLine, "unknown spi 0x%08X ", unknownSpi);
    const Case cases[] = {
        {"UDP packet too small 7", Bytes(7, 0xAB),
         [] { return IpsecQxEngine::dispatchDrops().tooSmall; }},
        {unknownLine, unknown, [] { return IpsecQxEngine::dispatchDrops().unknownSpi; }},
        {"Error decrypting packet", badIcv, [this] { return engine->drops().decryptFailed; }},
    };
    for (const Case& c : cases) {
        log.clear();
        // Starts a new period of the log limit, so lines from earlier cases suppress nothing.
        LoopClock::now += LogFaultLimit::kPeriodSeconds;  // a new period for the limit
        pass();
        const uint64_t before = c.counter();
        const int checkLeft = engine->keepAlivesLeft();
        for (int i = 0; i < 50; ++i)
            peer.sendRaw(c.datagram, engineAddr());
        // Five passes, because each readiness hands on at most ten of the 50 datagrams.
        for (int i = 0; i < 5; ++i)
            deliver();
        EXPECT_EQ(c.counter() - before, 50u) << c.line;
        EXPECT_EQ(log.count(c.line), 1) << c.line << ": the first of the minute only";
        EXPECT_EQ(engine->keepAlivesLeft(), checkLeft) << "junk does not end a check";
        // Seconds later in the same minute: still counted, not written.
        LoopClock::now += LogFaultLimit::kPeriodSeconds - 1;
        peer.sendRaw(c.datagram, engineAddr());
        deliver();
        EXPECT_EQ(log.count(c.line), 1) << c.line;
        LoopClock::now += 1;
        peer.sendRaw(c.datagram, engineAddr());
        // One full period after the first line, the line is written again, preceded by the count
        // of the 49 lines suppressed in the first batch plus the 1 suppressed since, 50 in all.
        deliver();
        EXPECT_EQ(log.count(c.line), 2) << c.line;
        // The count of what was dropped comes just before the next line.
        const std::vector<std::string>& lines = log.lines();
        // Starts past the end, so if no line is found the assertion below fails.
        size_t last = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(c.line) != std::string::npos)
                last = i;
        ASSERT_TRUE(last > 0 && last < lines.size()) << c.line;
        EXPECT_NE(lines[last - 1].find("50 lines like the next one were suppressed"),
                  std::string::npos)
            << c.line;
    }
    // Sequence 0 shows that none of the junk moved the replay window.
    EXPECT_EQ(engine->inboundSA()->sequence(), 0u);
    EXPECT_EQ(callback.events.size(), 0u);
}

// Of four datagrams that are too small, only the first is logged; the next LogLimitFlush writes
// the count of the other 3, and a second flush writes nothing more.
TEST_F(EngineTest, TheCountOfABurstThatStoppedIsWrittenAtTheFlush) {
    ASSERT_TRUE(install());
    pass();
    LoopClock::now += LogFaultLimit::kPeriodSeconds;
    LogLimitFlush();  // what earlier rows left
    log.clear();
    for (int i = 0; i < 4; ++i)
        peer.sendRaw(Bytes(3, 0xAB), engineAddr());
    deliver();
    EXPECT_EQ(log.count("UDP packet too small 3"), 1);
    LogLimitFlush();
    EXPECT_EQ(log.count("3 more lines like \"UDP packet too small %d\" were suppressed"), 1);
    LogLimitFlush();  // a count is written once
    EXPECT_EQ(log.count("more lines like"), 1);
}

// The first valid packet ends the check, and its kEventEspReady deletes the engine while the batch
// is still running; the other two then find no SA and count as unknown SPIs. The socket's last
// reference is held by the batch and given back when the batch ends.
TEST_F(EngineTest, CallbackDeletesTheEngineInTheMiddleOfABatch) {
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    peer.receive();
    deleteEngineOn(kEventEspReady);
    const uint64_t unknownBefore = IpsecQxEngine::dispatchDrops().unknownSpi;
    for (uint8_t i = 0; i < 3; ++i)
        peer.send(innerPacket(100, i), engineAddr());
    deliver();
    EXPECT_EQ(engine, nullptr);
    // The packet that ended the check is not handed to the tun device either.
    EXPECT_TRUE(tun.packets.empty());
    EXPECT_EQ(IpsecQxEngine::dispatchDrops().unknownSpi - unknownBefore, 2u);
    EXPECT_EQ(IpsecUdpSocket::socketCount(), 0) << "the batch gave the last reference back";
}

// The check is due to start in the pass after the engine is deleted; that pass must send nothing
// and report nothing.
TEST_F(EngineTest, DeletedBeforeTheCheckStarts) {
    ASSERT_TRUE(install());
    delete engine;
    engine = nullptr;
    pass();
    EXPECT_TRUE(peer.receive(50).empty());
    EXPECT_TRUE(callback.events.empty());
}

// Packets from the tun device wait until the burst ends, and an answer to a keep-alive is queued
// behind them, so sequence numbers follow the order of sending; 7 packets sent means 3 + 2 data
// packets, the echo and the last packet, which goes out in the next pass.
TEST_F(EngineTest, QueuedPacketsKeepTheirOrder) {
    params.keepAliveRetries = 0;
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    auto sendFromTun = [this](uint8_t seed) {
        const Bytes p = innerPacket(300 + seed, seed);
        TLVBuffer b(p.data(), static_cast<unsigned>(p.size()));
        EXPECT_TRUE(tun.receiveFromTun(b));
        return p;
    };
    std::vector<Bytes> sent;
    for (uint8_t i = 0; i < 3; ++i)
        sent.push_back(sendFromTun(i));
    EXPECT_TRUE(peer.receive(50).empty()) << "queued until the burst ends";
    tun.flushToCallback();
    std::vector<Bytes> got = peer.receive();
    ASSERT_EQ(got.size(), 3u);

    // A keep-alive goes out after what was queued before it.
    sent.push_back(sendFromTun(3));
    sent.push_back(sendFromTun(4));
    peer.send(Bytes{0}, engineAddr());
    deliver();
    std::vector<Bytes> more = peer.receive();
    got.insert(got.end(), more.begin(), more.end());
    sent.push_back(Bytes{0});
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        uint32_t seq = 99;
        EXPECT_EQ(peer.open(got[i], &seq), sent[i]) << i;
        EXPECT_EQ(seq, i);
    }

    // Nobody flushes: the next pass sends it.
    sendFromTun(5);
    pass();
    EXPECT_EQ(peer.receive().size(), 1u);
    EXPECT_EQ(engine->counters().packetsSent, 7u);
}

// 45 packets: each one whose index % 11 is 10 (10, 21, 32 and 43) has 600 bytes and ends a run of
// 1400-byte ones; each must arrive as its own datagram, in order, with sequence numbers 0 to 44,
// and no send may fail.
TEST_F(EngineTest, RunsOfEqualSizeLeaveAsSeparateDatagramsInOrder) {
    params.keepAliveRetries = 0;
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    // Runs of one size, a shorter one ending a run, another peer's share.
    std::vector<Bytes> sent;
    for (uint8_t i = 0; i < 45; ++i) {
        const size_t len = i % 11 == 10 ? 600 : 1400;
        sent.push_back(innerPacket(len, i));
        TLVBuffer b(sent.back().data(), static_cast<unsigned>(len));
        EXPECT_TRUE(tun.receiveFromTun(b));
    }
    tun.flushToCallback();
    std::vector<Bytes> got;
    while (got.size() < sent.size()) {
        std::vector<Bytes> more = peer.receive();
        if (more.empty())
            break;
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        uint32_t seq = 99;
        EXPECT_EQ(peer.open(got[i], &seq), sent[i]) << i;
        EXPECT_EQ(seq, i);
    }
    EXPECT_EQ(engine->udpSocket()->sendErrors(), 0u);
}

TEST_F(EngineTest, CoalescedDatagramsAreHandedOnTenAtATime) {
    params.keepAliveRetries = 0;
    engine->setTunAdapter(&tun);
    ASSERT_TRUE(install());
    pass();
    std::vector<Bytes> inners, datagrams;
    for (uint8_t i = 0; i < 25; ++i) {
        // The last packet is shorter, so it ends the coalesced message as its final segment.
        inners.push_back(innerPacket(i == 24 ? 500 : 1000, i));
        datagrams.push_back(peer.seal(inners.back()));
    }
    peer.sendSegmented(datagrams, engineAddr());
    IpsecUdpSocket* sock = engine->udpSocket();
    ASSERT_TRUE(waitReadable(sock->sock(), 1000));
    // Each handleSocketIo call hands on at most ten of the 25 segments.
    for (size_t expected : {10u, 20u, 25u}) {
        IpsecUdpSocket::handleSocketIo(sock);
        EXPECT_EQ(tun.packets.size(), expected);
    }
    EXPECT_EQ(tun.packets, inners);

    // Left over from one readiness: the next loop pass hands them on.
    peer.sendSegmented(datagrams = {peer.seal(innerPacket(900, 1)), peer.seal(innerPacket(900, 2)),
                                    peer.seal(innerPacket(900, 3))},
                       engineAddr());
    // 3 coalesced plus 12 single datagrams make 15, which two passes of at most ten each can hand
    // on.
    for (int i = 0; i < 12; ++i)
        peer.send(innerPacket(900, static_cast<uint8_t>(10 + i)), engineAddr());
    deliver();
    deliver();
    EXPECT_EQ(tun.packets.size(), 25u + 15u);
}

// updatePeerAddress changes only where datagrams go: the next packet uses the same SA and so
// carries sequence 1, and a non-IPv4 address is refused.
TEST_F(EngineTest, UpdatePeerAddressMovesOnlyTheDestination) {
    params.keepAliveRetries = 0;
    ASSERT_TRUE(install());
    pass();
    const Bytes p0 = innerPacket(70, 0), p1 = innerPacket(70, 1);
    TLVBuffer b0(p0.data(), 70), b1(p1.data(), 70);
    engine->receiveFromTun(b0, false);
    engine->flush();
    ASSERT_EQ(peer.receive().size(), 1u);

    Peer moved;
    EXPECT_TRUE(engine->updatePeerAddress(moved.addr));
    engine->receiveFromTun(b1, false);
    engine->flush();
    std::vector<Bytes> got = moved.receive();
    ASSERT_EQ(got.size(), 1u);
    uint32_t seq = 99;
    EXPECT_EQ(peer.open(got[0], &seq), p1) << "same SA, same window";
    EXPECT_EQ(seq, 1u);

    sockaddr_in v6 = {};
    v6.sin_family = AF_INET6;
    EXPECT_FALSE(engine->updatePeerAddress(v6));
}

// A valid packet with no tun device is dropped as noAdapter and logged.
TEST_F(EngineTest, ReceivedPacketWithoutATunDevice) {
    params.keepAliveRetries = 0;
    ASSERT_TRUE(install());
    pass();
    peer.send(innerPacket(50), engineAddr());
    deliver();
    EXPECT_EQ(engine->drops().noAdapter, 1u);
    EXPECT_EQ(log.count("adapter is not created "), 1);
}

// ---- the socket on its own

class UdpSocketTest : public EngineRig {};

// A second create for the same local address returns the same object with a second reference; each
// close gives back one reference, and the socket stays until the last close. Binding port 0 gets
// an ephemeral port.
TEST_F(UdpSocketTest, SharedByLocalAddress) {
    const sockaddr_in local = loopback();
    IpsecUdpSocket* a = IpsecUdpSocket::create(local);
    ASSERT_NE(a, nullptr);
    IpsecUdpSocket* b = IpsecUdpSocket::create(local);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount(), 2);
    EXPECT_EQ(log.count("ipsec.info Creating UDP socket 127.0.0.1:0"), 1);
    EXPECT_EQ(log.count("ipsec.info Reusing UDP socket 127.0.0.1:0"), 1);
    EXPECT_EQ(log.count("setting IP_PMTU_DISCOVER (0)"), 1);
    EXPECT_NE(a->addr().sin_port, 0);
    EXPECT_TRUE(b->close());
    EXPECT_EQ(IpsecUdpSocket::socketCount(), 1);
    EXPECT_TRUE(a->close());
}

// An empty socket makes recvfrom return false without logging an error, and the receive buffer has
// room for at least 2000 bytes. Coalesced datagrams come out one per call.
TEST_F(UdpSocketTest, SendReceiveAndTheQuietCases) {
    IpsecUdpSocket* sock = IpsecUdpSocket::create(loopback());
    ASSERT_NE(sock, nullptr);
    const Bytes p = innerPacket(500);
    TLVBuffer b(p.data(), 500);
    EXPECT_TRUE(sock->sendto(b, peer.addr, 0));
    std::vector<Bytes> got = peer.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], p);

    // Nothing waiting: no line, no dispatch.
    TLVBuffer in;
    sockaddr_in from;
    EXPECT_FALSE(sock->recvfrom(in, from));
    IpsecUdpSocket::handleSocketIo(sock);
    EXPECT_EQ(log.count("Error receiving UDP"), 0);

    peer.sendRaw(p, sock->addr());
    ASSERT_TRUE(waitReadable(sock->sock(), 1000));
    ASSERT_TRUE(sock->recvfrom(in, from));
    EXPECT_EQ(bytesOf(in), p);
    EXPECT_GE(in.capacity(), 2000u);
    EXPECT_EQ(from.sin_port, peer.addr.sin_port);

    // One at a time, also when the kernel coalesced them.
    const std::vector<Bytes> three = {Bytes(700, 1), Bytes(700, 2), Bytes(300, 3)};
    peer.sendSegmented(three, sock->addr());
    ASSERT_TRUE(waitReadable(sock->sock(), 1000));
    for (const Bytes& d : three) {
        ASSERT_TRUE(sock->recvfrom(in, from));
        EXPECT_EQ(bytesOf(in), d);
    }
    EXPECT_FALSE(sock->recvfrom(in, from));

    // Longer than a datagram's room: never handed on cut off. (With
    // coalesced receives the room is a whole message's.)
    const uint64_t unknown = IpsecQxEngine::dispatchDrops().unknownSpi;
    peer.sendRaw(Bytes(8000, 0x77), sock->addr());
    ASSERT_TRUE(waitReadable(sock->sock(), 1000));
    IpsecUdpSocket::handleSocketIo(sock);
    // When receives are coalesced the 8000 bytes fit and reach dispatch whole, as an unknown SPI;
    // otherwise the datagram is counted as truncated and never dispatched.
    if (sock->coalescesReceives()) {
        EXPECT_EQ(IpsecQxEngine::dispatchDrops().unknownSpi, unknown + 1);
    } else {
        EXPECT_EQ(sock->truncatedDatagrams(), 1u);
        EXPECT_EQ(IpsecQxEngine::dispatchDrops().unknownSpi, unknown);
    }
    sock->close();
}

TEST_F(UdpSocketTest, LastCloseSendsWhatIsQueued) {
    IpsecUdpSocket* sock = IpsecUdpSocket::create(loopback());
    ASSERT_NE(sock, nullptr);
    // kSendBatch + 3 datagrams, more than one batch, are queued without being sent.
    for (uint8_t i = 0; i < IpsecUdpSocket::kSendBatch + 3; ++i) {
        const Bytes p = innerPacket(100, i);
        TLVBuffer b(p.data(), 100);
        sock->queue(b, peer.addr);
    }
    // The last close sends everything still queued, in order.
    sock->close();
    std::vector<Bytes> got;
    while (got.size() < IpsecUdpSocket::kSendBatch + 3) {
        std::vector<Bytes> more = peer.receive();
        if (more.empty())
            break;
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), IpsecUdpSocket::kSendBatch + 3);
    for (uint8_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], innerPacket(100, i));
}

}  // namespace
}  // namespace enginetest
