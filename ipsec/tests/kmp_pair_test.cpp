// The client tunnel against the test gateway's tunnel in one process: the
// connect message and key exchange over an in-memory KMP pipe, ESP over
// real UDP on loopback, keep-alive checks, idle periods, lifetime and
// byte-limit rekeys, fall-back to QXP and back, SSL-only, NAT re-mappings.
// The clock is moved by hand.
#include <gtest/gtest.h>

#include "ipsec/tests/kmp_pair_rig.h"

namespace kmptest {
namespace {

class KmpPairTest : public KmpPairRig {};

TEST_F(KmpPairTest, OfferCheckThenEspBothWays) {
    startGateway();
    settle();
    ASSERT_EQ(toClient.count(KMP_MSG_CONNECT), 1);
    ASSERT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 1);
    // The client's answer: its SPI and as many key bytes as the gateway sent.
    IpsecTlvMessage answer;
    TLVBuffer ab = bufferOf(toGateway.frames[0].payload);
    ASSERT_TRUE(answer.setPacket(ab));
    const TLVAttr* spi = answer.firstValue(KMP_GRP_SA_INFO, KMP_SA_SPI);
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(answer.getLength(spi), 4u);
    EXPECT_EQ(answer.getLength(answer.firstValue(KMP_GRP_SA_INFO, KMP_SA_NONCE)), 64u);
    uint32_t clientSpi = 0;
    answer.getValue(spi, reinterpret_cast<unsigned char*>(&clientSpi), 4);
    ASSERT_NE(clientEngine(), nullptr);
    EXPECT_EQ(clientEngine()->inboundSA()->spi(), clientSpi);
    EXPECT_EQ(gatewayEngine()->outboundSA()->spi(), clientSpi);
    EXPECT_EQ(gatewayEngine()->inboundSA()->spi(), clientEngine()->outboundSA()->spi());

    // ESP pending: packets still go as 300 until the check succeeds.
    EXPECT_FALSE(client->isInEspMode());
    EXPECT_EQ(client->tun.getAdapterCallback(), client.get());
    advance(1);
    EXPECT_TRUE(client->isInEspMode());
    EXPECT_EQ(toGateway.countMode(kModeEsp), 1);
    EXPECT_TRUE(gateway->isInEspMode());
    EXPECT_EQ(gateway->transportMode, "ESP");
    EXPECT_EQ(client->rekeyCount(), 1u);
    EXPECT_EQ(gateway->rekeyCount(), 1u);

    const int dataFrames = toGateway.count(KMP_MSG_DATA) + toClient.count(KMP_MSG_DATA);
    for (uint8_t i = 0; i < 5; ++i)
        EXPECT_TRUE(exchangePackets(i)) << int(i);
    EXPECT_EQ(toGateway.count(KMP_MSG_DATA) + toClient.count(KMP_MSG_DATA), dataFrames);
    EXPECT_GE(clientEngine()->counters().packetsReceived, 5u);
    EXPECT_EQ(toGateway.countMode(kModeEsp), 1);
    EXPECT_EQ(log.count("Switching to QXP mode"), 0);
}

TEST_F(KmpPairTest, RetriesZeroSwitchesAtOnceAndKeepAlivesDoNotEchoForEver) {
    config.esp.retries = 0;
    config.esp.idle = 5;
    startGateway();
    settle();
    // No check: ready in the next pass, 303 at once.
    EXPECT_TRUE(client->isInEspMode());
    EXPECT_EQ(toGateway.countMode(kModeEsp), 1);
    EXPECT_EQ(log.count("No keep-alive timeout from server, switching to ESP immediately"), 2);
    ASSERT_TRUE(exchangePackets(1));
    const uint32_t clientSent = clientEngine()->counters().packetsSent;
    const uint32_t gatewaySent = gatewayEngine()->counters().packetsSent;
    advance(30);
    // Each idle period sends one keep-alive, answered at most once: both
    // engines retry 0, so an echo of an echo must not follow.
    EXPECT_LE(clientEngine()->counters().packetsSent - clientSent, 2u * 6);
    EXPECT_LE(gatewayEngine()->counters().packetsSent - gatewaySent, 2u * 6);
    EXPECT_GE(clientEngine()->counters().packetsSent - clientSent, 5u);
    EXPECT_TRUE(client->isInEspMode());
    EXPECT_TRUE(exchangePackets(2));
}

TEST_F(KmpPairTest, SilentPeerFallsBackAtRetriesThenEspAfterReconnect) {
    useRelay();
    relay->mode = UdpRelay::kDrop;
    startGateway();
    settle();
    // Keep-alives at 0..4 s, failure at 5 s.
    advance(4);
    EXPECT_EQ(toGateway.countMode(kModeQxp), 0);
    EXPECT_EQ(relay->dropped, 5);
    advance(1);
    EXPECT_EQ(log.count("keep alive failed for ESP tunnel"), 1);
    EXPECT_EQ(toGateway.countMode(kModeQxp), 1);
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_EQ(gateway->engine(), nullptr);
    EXPECT_TRUE(gateway->sslOnlyMode());
    // Traffic goes on inside QXP, both ways.
    ASSERT_TRUE(exchangePackets(3));
    EXPECT_GE(toGateway.count(KMP_MSG_DATA), 1);
    EXPECT_GE(toClient.count(KMP_MSG_DATA), 1);
    // A key exchange now is not taken.
    Bytes kx;
    {
        IpsecTlvMessage m = kmprig::buildGatewayConfig(config);
        m.addGroup(KMP_GRP_SA_INFO);
        const uint8_t spi[4] = {1, 2, 3, 4}, keys[64] = {};
        m.addValue(KMP_SA_SPI, 4, spi);
        m.addValue(KMP_SA_NONCE, 64, keys);
        kx = bytesOfMsg(m);
    }
    const Bytes f = frameOf(KMP_MSG_KEY_EXCHANGE, kx, client->exchange().getPeerId(),
                            client->exchange().getId());
    client->receiveFromQxp(f.data(), f.size());
    EXPECT_EQ(log.count("unexpected key exchange"), 1);

    // A QXP reconnect: the conversation starts over and ESP comes back.
    client->clientHandleDisconnect();
    EXPECT_EQ(client->tun.getAdapterCallback(), client.get());
    relay->mode = UdpRelay::kPass;
    startGateway();
    settle();
    advance(1);
    EXPECT_TRUE(client->isInEspMode());
    EXPECT_TRUE(gateway->isInEspMode());
    EXPECT_TRUE(exchangePackets(4));
}

TEST_F(KmpPairTest, IdlePeriodsRestartChecksWithoutAModeSwitch) {
    config.esp.idle = 5;
    bringUpEsp();
    const int switches = static_cast<int>(toGateway.frames.size());
    advance(2);
    ASSERT_TRUE(exchangePackets(1));  // 2 s into the idle period
    advance(3);
    EXPECT_EQ(log.count("Restarting keep-alives"), 0);  // re-armed by the packet
    advance(3);
    EXPECT_GE(log.count("Restarting keep-alives"), 1);
    advance(10);
    // Every check was answered: still ESP, nothing said over KMP.
    EXPECT_TRUE(client->isInEspMode());
    EXPECT_EQ(static_cast<int>(toGateway.frames.size()), switches);
    EXPECT_EQ(log.count("keep alive failed"), 0);
}

TEST_F(KmpPairTest, LifetimesEndInRekeysNotInFallBacks) {
    config.esp.lifetime = 5;
    config.esp.idle = 2;
    bringUpEsp();
    for (int t = 0; t < 60; ++t) {
        advance(1);
        EXPECT_TRUE(exchangePackets(static_cast<uint8_t>(t))) << "second " << t;
    }
    EXPECT_GE(gateway->rekeysStarted, 3);
    EXPECT_GE(client->rekeyCount(), 4u);
    EXPECT_EQ(client->rekeyCount(), gateway->rekeyCount());
    EXPECT_EQ(toGateway.countMode(kModeQxp), 0);
    EXPECT_EQ(toGateway.countMode(kModeEsp), 1);
    EXPECT_EQ(log.count("ESP tunnel expired"), 0);
    EXPECT_GE(log.count("Reusing UDP socket"), 3);
    EXPECT_EQ(clientEngine()->udpSocket()->refCount(), 1);
    EXPECT_TRUE(client->isInEspMode());
}

TEST_F(KmpPairTest, ByteLimitStartsARekey) {
    config.esp.rekeyBytes = 20000;
    bringUpEsp();
    EXPECT_EQ(gateway->rekeysStarted, 0);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(exchangePackets(static_cast<uint8_t>(i)));  // 500 bytes each
    advance(1);
    EXPECT_EQ(gateway->rekeysStarted, 1);
    EXPECT_EQ(toClient.count(KMP_MSG_KEY_EXCHANGE), 1);
    EXPECT_EQ(gatewayEngine()->counters().innerBytesReceivedSinceRekey, 0u);
    EXPECT_EQ(client->rekeyCount(), 2u);
    advance(2);
    EXPECT_EQ(gateway->rekeysStarted, 1);
    EXPECT_TRUE(exchangePackets(99));
}

TEST_F(KmpPairTest, SslOnlyClientTellsTheGatewayBeforeAttaching) {
    client->setSslOnlyMode(true);
    startGateway();
    settle();
    ASSERT_EQ(toGateway.countMode(kModeQxp), 1);
    ASSERT_FALSE(client->callbackAtSend.empty());
    EXPECT_EQ(client->callbackAtSend[0], nullptr);  // the 303 went out first
    EXPECT_EQ(log.count("ESP is disabled on the client - switching to QXP"), 1);
    EXPECT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 0);
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_EQ(IpsecUdpSocket::socketCount(), 0);
    EXPECT_TRUE(gateway->sslOnlyMode());
    EXPECT_EQ(gateway->engine(), nullptr);
    EXPECT_TRUE(exchangePackets(1));
}

TEST_F(KmpPairTest, NoOfferStaysOnQxpWithoutA303) {
    config.esp.offer = false;
    startGateway();
    settle();
    EXPECT_EQ(toGateway.frames.size(), 0u);
    EXPECT_EQ(gateway->transportMode, "SSL");
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_TRUE(exchangePackets(1));
    EXPECT_EQ(toGateway.count(KMP_MSG_DATA), 1);
}

TEST_F(KmpPairTest, NatRemappingIsFollowedWithoutReinstalling) {
    useRelay();
    config.esp.idle = 2;
    bringUpEsp();
    ASSERT_TRUE(exchangePackets(1));
    const uint32_t gwSeq = gatewayEngine()->outboundSA()->sequence();
    const uint32_t rekeys = gateway->rekeyCount();
    // The NAT gives the client a new port: the gateway learns it from the
    // next valid packet.
    const uint16_t oldPort = relay->backPort;
    relay->rebind();
    ASSERT_NE(relay->backPort, oldPort);
    ASSERT_TRUE(exchangePackets(2));
    EXPECT_EQ(ntohs(gatewayEngine()->peerAddress().sin_port), relay->backPort);

    // A gateway told of the mapping from outside: only the address moves.
    sockaddr_in mapped = inet("127.0.0.1", relay->backPort);
    TLVBuffer mb(reinterpret_cast<const unsigned char*>(&mapped), sizeof mapped);
    EXPECT_TRUE(gateway->handleNewMapping(mb));
    EXPECT_EQ(gateway->rekeyCount(), rekeys);
    EXPECT_GT(gatewayEngine()->outboundSA()->sequence(), gwSeq);
    ASSERT_TRUE(exchangePackets(3));  // the client's window takes the next one
    TLVBuffer shortOne(reinterpret_cast<const unsigned char*>(&mapped), 10);
    EXPECT_FALSE(gateway->handleNewMapping(shortOne));
    EXPECT_EQ(log.count("New mapping packet is too short: 10"), 1);
    EXPECT_EQ(gateway->aborts, 0);
}

TEST_F(KmpPairTest, SwappedAndDuplicatedDatagramsAreDeliveredOnce) {
    useRelay();
    bringUpEsp();
    relay->mode = UdpRelay::kSwapPairs;
    client->tun.packets.clear();
    gatewayTun.packets.clear();
    for (uint8_t i = 0; i < 10; ++i) {
        TLVBuffer b = bufferOf(innerPacket(100, i));
        gatewayTun.receiveFromTun(b);
        gatewayTun.flushToCallback();
        settle(2);
    }
    settle();
    EXPECT_EQ(client->tun.packets.size(), 10u);
    relay->mode = UdpRelay::kDuplicate;
    client->tun.packets.clear();
    for (uint8_t i = 0; i < 10; ++i) {
        TLVBuffer b = bufferOf(innerPacket(100, i));
        gatewayTun.receiveFromTun(b);
        gatewayTun.flushToCallback();
    }
    settle();
    EXPECT_EQ(client->tun.packets.size(), 10u);
    EXPECT_GE(clientEngine()->inboundSA()->droppedPackets(), 10u);
    EXPECT_TRUE(client->isInEspMode());
}

TEST_F(KmpPairTest, ReconnectAfterEspStartsOverAndKeepsSslOnly) {
    bringUpEsp();
    client->clientHandleDisconnect();
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_EQ(client->tun.getAdapterCallback(), client.get());
    EXPECT_EQ(client->exchange().getConnection(), nullptr);
    // Unbound: nothing can be sent until the next 301.
    EXPECT_FALSE(client->sendSwitchMode(kModeQxp));
    startGateway();
    settle();
    advance(1);
    EXPECT_TRUE(client->isInEspMode());
    EXPECT_EQ(client->rekeyCount(), 2u);

    client->clientHandleDisconnect();
    client->setSslOnlyMode(true);
    startGateway();
    settle();
    client->clientHandleDisconnect();
    startGateway();
    settle();
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_EQ(log.count("ESP is disabled on the client - switching to QXP"), 2);
    EXPECT_TRUE(exchangePackets(5));
}

}  // namespace
}  // namespace kmptest
