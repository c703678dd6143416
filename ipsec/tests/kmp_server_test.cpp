// The gateway roles on their own: what they send, what they refuse, their
// rekey byte check, and the kernel-IPsec variant against a recording
// SPD/SAD interface (this kernel has no ESP and no PF_KEY).
#include <gtest/gtest.h>

#include "ipsec/tests/kmp_pair_rig.h"

namespace kmptest {
namespace {

// A gateway whose engine's counters the test sets.
class CountedEngine : public IpsecQxEngine {
public:
    using IpsecQxEngine::IpsecQxEngine;
    // Writes the engine's since-rekey byte counters directly, so the gateway's byte check sees
    // exactly these numbers; after a rekey starts, the test expects both back at 0.
    void setSinceRekey(uint32_t sent, uint32_t received) {
        m_counters.innerBytesSentSinceRekey = sent;
        m_counters.innerBytesReceivedSinceRekey = received;
    }
};

// Engine creation is replaced so that every engine the tunnel makes is a CountedEngine whose
// counters the test controls.
class CountedGateway : public kmprig::TestGatewayTunnel {
public:
    using TestGatewayTunnel::TestGatewayTunnel;
    IpsecImpl* createEspEngine(IpsecEngineCallback* cb) override {
        m_engine = new CountedEngine(cb);
        return m_engine;
    }
    // The cast holds only once createEspEngine has filled m_engine with a CountedEngine, so call
    // it after the client's answer has installed an SA.
    CountedEngine* counted() const { return static_cast<CountedEngine*>(m_engine); }
};

// A gateway on a kernel's SPD/SAD, recorded.
class KernelGateway : public kmprig::TestGatewayTunnel {
public:
    explicit KernelGateway(SendFn send) : TestGatewayTunnel(std::move(send), true) {}
    // Releases the engine here, through this class's override, so impl is reset while the derived
    // object still exists; a virtual call made from the base destructor would no longer reach that
    // override.
    ~KernelGateway() override { releaseEspEngine(m_ipsecImpl); m_ipsecImpl = nullptr; }
    // Each call replaces impl with a fresh RecordingImpl and ignores the callback; the recorder
    // collects the SPD and SAD entries the tunnel installs, for the test to inspect.
    IpsecImpl* createEspEngine(IpsecEngineCallback*) override {
        impl.reset(new RecordingImpl());
        return impl.get();
    }
    // The base releases first; ownership is dropped only when e is the current recorder, so a null
    // or different pointer leaves impl alone.
    void releaseEspEngine(IpsecImpl* e) override {
        TestGatewayTunnel::releaseEspEngine(e);
        if (e && e == impl.get())
            impl.reset();
    }
    std::unique_ptr<RecordingImpl> impl;
};

// A fixed interface index of 17, so the selectors' ifIndex can be checked against a known value.
class TunWithIndex : public RecordingTun {
public:
    int getInterfaceIndex() override { return 17; }
};

class KmpServerTest : public KmpPairRig {
protected:
    // A message from the client on the open conversation.
    void fromClient(unsigned type, const Bytes& payload) {
        // Carries the gateway's own conversation id so the message lands on the open conversation;
        // 0x99 is just some peer id.
        const Bytes f = frameOf(type, payload, 0x99, gateway->exchange().getId());
        gateway->receiveFromQxp(f.data(), f.size());
    }
    // A negative argument leaves that attribute out: info(-1, 1400) carries only an MTU of 1400,
    // and info(1, -1) carries only mode 1.
    static Bytes info(int mode, int mtu) {
        IpsecTlvMessage m;
        m.addGroup(KMP_GRP_INFO);
        if (mode >= 0)
            m.addInt8(KMP_INFO_MODE, static_cast<unsigned char>(mode));
        if (mtu >= 0)
            m.addInt32(KMP_INFO_MTU, static_cast<unsigned>(mtu));
        return bytesOfMsg(m);
    }
    // The SPI bytes 00 00 12 34 are in network order, hence htonl(0x1234) in later checks; the
    // nonce is nonceLength bytes of 0x44, and 64 is the length the gateway accepts.
    static Bytes answer(int nonceLength) {
        IpsecTlvMessage m;
        m.addGroup(KMP_GRP_SA_INFO);
        const uint8_t spi[4] = {0, 0, 0x12, 0x34};
        m.addValue(KMP_SA_SPI, 4, spi);
        const Bytes nonce(static_cast<size_t>(nonceLength), 0x44);
        m.addValue(KMP_SA_NONCE, static_cast<unsigned>(nonce.size()), nonce.data());
        return bytesOfMsg(m);
    }
};

TEST_F(KmpServerTest, ConnectOfferCarriesSpiAndSixtyFourKeyBytes) {
    // Frames to the client are recorded but never delivered, so the client tunnel stays silent and
    // the test plays the client through fromClient.
    toClient.blocked = true;
    startGateway();
    // No pass has run: the connect message was recorded during startGateway itself.
    ASSERT_EQ(toClient.frames.size(), 1u);
    IpsecTlvMessage m;
    TLVBuffer b = bufferOf(toClient.frames[0].payload);
    ASSERT_TRUE(m.setPacket(b));
    EXPECT_EQ(m.getLength(m.firstValue(KMP_GRP_SA_INFO, KMP_SA_SPI)), 4u);
    EXPECT_EQ(m.getLength(m.firstValue(KMP_GRP_SA_INFO, KMP_SA_NONCE)), 64u);
    EXPECT_TRUE(m.getGroup(CFG_GRP_IP));
    EXPECT_TRUE(m.getGroup(KMP_GRP_ESP_PARAMS));
    EXPECT_TRUE(gateway->keyExchangePending());
    EXPECT_EQ(g_inSaMap.count(), spiTableAtStart + 1);  // our reserved SPI
    // Pending: neither a second connect nor a rekey.
    EXPECT_FALSE(gateway->sendConnectMsg());
    EXPECT_EQ(log.count("Unexpected connect message"), 1);
    EXPECT_FALSE(gateway->sendKeyExchange());
    EXPECT_EQ(toClient.frames.size(), 1u);
    // Destroying the tunnel gives the reservation back (TearDown checks).
}

TEST_F(KmpServerTest, ClientAnswersAreChecked) {
    toClient.blocked = true;
    startGateway();
    // A 32-byte nonce is refused and ends the pending exchange, so the following 64-byte answer
    // arrives with nothing pending and installs nothing.
    fromClient(KMP_MSG_KEY_EXCHANGE, answer(32));
    EXPECT_EQ(log.count("Invalid nonce length: 32"), 1);
    EXPECT_FALSE(gateway->keyExchangePending());
    EXPECT_EQ(g_inSaMap.count(), spiTableAtStart);  // reservation given back
    fromClient(KMP_MSG_KEY_EXCHANGE, answer(64));
    EXPECT_EQ(log.count("unexpected key exchange"), 1);
    EXPECT_EQ(gateway->rekeyCount(), 0u);

    // 303 without group 6: ignored. Unknown type: aborted. Not TLV: refused.
    IpsecTlvMessage other;
    other.addGroup(5);
    other.addInt8(1, 1);
    fromClient(KMP_MSG_INFO, bytesOfMsg(other));
    EXPECT_EQ(gateway->transportMode, "");
    // Two bytes do not parse as a TLV message, so the 303 is refused.
    fromClient(KMP_MSG_INFO, Bytes{1, 2});
    EXPECT_EQ(log.count("ipsec.error Invalid message"), 1);
    // An unknown type aborts the conversation, which is counted in aborts.
    fromClient(304, Bytes{});
    EXPECT_EQ(log.count("Invalid message type 304"), 1);
    EXPECT_EQ(gateway->aborts, 1);
    // An MTU without a mode leaves the transport mode alone but still records the MTU.
    fromClient(KMP_MSG_INFO, info(-1, 1400));
    EXPECT_EQ(gateway->lastMtu, 1400);
    // A 300 goes to the tun device.
    fromClient(KMP_MSG_DATA, innerPacket(50, 3));
    ASSERT_EQ(gatewayTun.packets.size(), 1u);
}

TEST_F(KmpServerTest, AnsweredExchangeInstallsWithRetriesZeroAndArmsTheRekeyTimer) {
    config.esp.lifetime = 30;
    config.esp.retries = 5;
    toClient.blocked = true;
    startGateway();
    fromClient(KMP_MSG_KEY_EXCHANGE, answer(64));
    EXPECT_EQ(gateway->rekeyCount(), 1u);
    EXPECT_EQ(gateway->keyExchanges, 1);
    // The gateway installs with 0 retries even though 5 were configured.
    EXPECT_EQ(gateway->saParams().keepAliveRetries, 0u);
    EXPECT_EQ(ntohs(gateway->saParams().localPort), gatewayPort);
    // A remote address of 0 matches the zeroed address startGateway sets, so the peer is learned
    // later.
    EXPECT_EQ(gateway->saParams().remoteAddr, 0u);
    EXPECT_EQ(gatewayEngine()->outboundSA()->spi(), htonl(0x1234));
    EXPECT_EQ(gateway->ownSaInfo().spi, 0u);
    EXPECT_EQ(log.count("Rekey timer started. timeout=30 secs"), 1);
    EXPECT_TRUE(gateway->rekeyTimerArmed());
    EXPECT_EQ(log.count("Server Auth Type = 2"), 1);
    EXPECT_EQ(log.count("Server Compression Type = 0"), 1);
    // Not yet in ESP: that waits for the client's 303.
    EXPECT_FALSE(gateway->isInEspMode());
    // Mode 1 alone is the client's switch to ESP; installing the SA did not switch the mode.
    fromClient(KMP_MSG_INFO, info(1, -1));
    EXPECT_TRUE(gateway->isInEspMode());
    EXPECT_EQ(log.count("switching to ESP mode"), 1);
    // The rekey timer starts a key exchange.
    advance(30);
    EXPECT_EQ(log.count("Rekey Callback"), 1);
    EXPECT_EQ(gateway->rekeysStarted, 1);
    EXPECT_EQ(toClient.count(KMP_MSG_KEY_EXCHANGE), 1);
    EXPECT_TRUE(gateway->keyExchangePending());
    EXPECT_NE(gateway->previousOwnSpi(), 0u);
    // The client falls back: engine, timer and reservation go.
    fromClient(KMP_MSG_INFO, info(0, -1));
    EXPECT_EQ(gateway->engine(), nullptr);
    EXPECT_TRUE(gateway->sslOnlyMode());
    EXPECT_FALSE(gateway->rekeyTimerArmed());
    EXPECT_EQ(gatewayTun.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(gateway.get()));
}

TEST_F(KmpServerTest, RekeyByteSumIsCountedIn64Bits) {
    config.esp.rekeyBytes = 4000000000LL;
    makeGateway = [](kmprig::TestGatewayTunnel::SendFn send) {
        return new CountedGateway(std::move(send));
    };
    toClient.blocked = true;
    startGateway();
    fromClient(KMP_MSG_KEY_EXCHANGE, answer(64));
    auto* gw = static_cast<CountedGateway*>(gateway.get());
    // 2000000000 + 1999999999 = 3999999999, one byte short of the limit, so no rekey is due.
    gw->counted()->setSinceRekey(2000000000u, 1999999999u);
    EXPECT_FALSE(gw->checkRekeyBytes());
    // 6e9 wraps to about 1.7e9 in 32 bits; the limit is 4e9.
    gw->counted()->setSinceRekey(3000000000u, 3000000000u);
    // One second lets the loop run the byte check with the new counters.
    advance(1);
    EXPECT_EQ(gw->rekeysStarted, 1);
    EXPECT_EQ(gw->counted()->counters().innerBytesSentSinceRekey, 0u);
    EXPECT_EQ(gw->counted()->counters().innerBytesReceivedSinceRekey, 0u);
}

TEST_F(KmpServerTest, OperationsWithoutATunnelDoNothing) {
    // A handler with no tunnel attached: each operation returns false and logs its own complaint.
    struct Lone : IpsecServerKmpHandler {
        bool sendToQxp(TLVBuffer&) override { return true; }
        bool handleIpsecEvent(uint32_t, IpsecEngineEvent, TLVBuffer&) override { return true; }
    } lone;
    EXPECT_FALSE(lone.sendConnectMsg());
    EXPECT_FALSE(lone.sendKeyExchange());
    TLVBuffer none;
    EXPECT_FALSE(lone.receiveKmpMsg(KMP_MSG_INFO, none));
    EXPECT_EQ(log.count("sendConnectMsg called with no m_tunnel"), 1);
    EXPECT_EQ(log.count("sendKeyExchange called with no m_tunnel"), 1);
    EXPECT_EQ(log.count("receiveKmpMsg called with no m_tunnel"), 1);
}

TEST_F(KmpServerTest, KernelVariantInstallsThroughItsSpdAndSad) {
    TunWithIndex tun;
    makeGateway = [](kmprig::TestGatewayTunnel::SendFn send) {
        return new KernelGateway(std::move(send));
    };
    toClient.blocked = true;
    startGateway();
    auto* gw = static_cast<KernelGateway*>(gateway.get());
    // Adapter and local address are set after start but before the answer, so the installed
    // selectors use index 17 and 198.18.10.2.
    gw->setTunAdapter(&tun);
    gw->setLocalAddr(inet("198.18.10.2", 0));
    ASSERT_TRUE(gw->impl);
    fromClient(KMP_MSG_KEY_EXCHANGE, answer(64));
    ASSERT_EQ(gw->impl->spds.size(), 1u);
    // The first policy selects traffic to the gateway's own address with a full /32 mask on
    // interface 17.
    const IpsecSelector& s = gw->impl->spds[0].selectors.at(0);
    EXPECT_EQ(s.dstAddr, inet("198.18.10.2", 0).sin_addr.s_addr);
    EXPECT_EQ(s.dstMask, 0xffffffffu);
    EXPECT_EQ(s.ifIndex, 17u);
    EXPECT_EQ(s.flags, 1u);
    ASSERT_EQ(gw->impl->sads.size(), 1u);
    EXPECT_EQ(gw->impl->sads[0].params.keepAliveRetries, 0u);
    EXPECT_EQ(gw->impl->sads[0].spiOut, htonl(0x1234));
    EXPECT_NE(gw->impl->sads[0].policy, 0u);
    EXPECT_EQ(gw->rekeyCount(), 1u);

    // The client's ESP switch adds the output policy, whose id matches outputPolicyId and whose
    // destination is 0.
    fromClient(KMP_MSG_INFO, info(1, -1));
    ASSERT_EQ(gw->impl->spds.size(), 2u);
    EXPECT_EQ(gw->impl->spds[1].policy, gw->outputPolicyId());
    EXPECT_EQ(gw->impl->spds[1].selectors.at(0).dstAddr, 0u);
    EXPECT_EQ(gw->impl->spds[1].selectors.at(0).ifIndex, 17u);

    // Arbitrary SPIs; the IKE path installs one more SAD entry, this one carrying a key record.
    IpsecSaParamKeys keys{};
    keys.spiIn = 1;
    keys.spiOut = 2;
    EXPECT_TRUE(gw->handleKeyExchangeIke(gw->saParams(), keys));
    EXPECT_TRUE(gw->impl->sads.back().keyRecord);

    // Without a tun adapter, addSpdEntries lacks its interface and refuses.
    gw->setTunAdapter(nullptr);
    EXPECT_FALSE(gw->addSpdEntries());
    EXPECT_EQ(log.count("addSpdEntries called with invalid init variables"), 1);
    // The fall-back releases the engine, so there is no implementation left for the output entry.
    gw->serverHandleFallback();
    EXPECT_FALSE(gw->addOutputSpdEntry());
    EXPECT_EQ(log.count("addOutputSpdEntry called with no m_ipsecImpl"), 1);
}

}  // namespace
}  // namespace kmptest
