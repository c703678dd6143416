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

}  // namespace
}  // namespace kmptest
