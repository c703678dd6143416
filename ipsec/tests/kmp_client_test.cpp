// The client tunnel against hand-made key-management messages: malformed
// and declined offers (each ends on QXP with the tun device attached, 303
// mode 0 sent and the SPI table as it was), refused rekeys that keep the
// running SAs, the message trace, partial frames, a second connect, and
// frames after a disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipsec/tests/kmp_pair_rig.h"

namespace kmptest {
namespace {

using Attr = std::pair<unsigned short, Bytes>;

// Encodes v as two bytes, most significant first; be16(4500) gives {0x11, 0x94}.
Bytes be16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
// Encodes v as four bytes, most significant first; the cases use it for four-byte attributes and
// for wrong-width values such as a four-byte port.
Bytes be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A connect (or key-exchange) message built attribute by attribute.
struct Offer {
    // When set, build() adds the CFG_GRP_IP group with an address and the netmask, but only if
    // config is also true.
    bool group1 = true;
    Bytes netmask = be32(0xffffff00);
    // When cleared, the ESP-parameter group is left out entirely, which the client refuses with
    // "no ESP parameters".
    bool group8 = true;
    // Group-8 attributes in the order they are written; set() and drop() edit this list in place.
    std::vector<Attr> g8;
    // Length of the SPI value, filled with 0x5a; the client is expected to take only four bytes.
    int spiLength = 4;
    // Length of the key material, filled with 0x3c, so a test can tell the gateway's bytes from
    // the client's answer.
    int nonceLength = 64;  // -1: absent
    // Each include route is eight bytes, an address followed by a mask; build() writes them as
    // given, so a route of another length can reach the client.
    std::vector<Bytes> routes = {Bytes{10, 77, 0, 0, 255, 255, 0, 0}};

    // The default offer has only cipher, HMAC, compression and port, so replay, lifetime, idle and
    // retries come from the client's own defaults.
    explicit Offer(uint16_t port) {
        g8 = {{KMP_ESP_CIPHER, {2}}, {KMP_ESP_HMAC, {2}}, {KMP_ESP_COMPR, {0}},
              {KMP_ESP_PORT, be16(port)}};
    }
    // Replaces the value of the first attribute with this id and otherwise appends one, so a test
    // can both change and add attributes with one call.
    void set(unsigned short attr, const Bytes& v) {
        for (Attr& a : g8) {
            if (a.first == attr) {
                a.second = v;
                return;
            }
        }
        g8.push_back({attr, v});
    }
    // Removes only the first attribute with this id and does nothing if there is none.
    void drop(unsigned short attr) {
        for (auto it = g8.begin(); it != g8.end(); ++it) {
            if (it->first == attr) {
                g8.erase(it);
                return;
            }
        }
    }
    // With config false the IP and route groups are left out, which gives the key-exchange message
    // of a rekey; the SA-info group is always written last.
    Bytes build(bool config = true) const {
        IpsecTlvMessage m;
        if (config && group1) {
            m.addGroup(CFG_GRP_IP);
            m.addInt32(CFG_IP_ADDR, 0x0a4d0202);
            // An empty netmask drops the attribute but keeps the group; the "group 1 without a
            // netmask" case relies on this.
            if (!netmask.empty())
                m.addValue(CFG_IP_NETMASK, static_cast<unsigned>(netmask.size()), netmask.data());
        }
        if (config) {
            m.addGroup(CFG_GRP_ROUTES);
            for (const Bytes& r : routes)
                m.addValue(CFG_ROUTES_INCLUDE, static_cast<unsigned>(r.size()), r.data());
        }
        if (group8) {
            m.addGroup(KMP_GRP_ESP_PARAMS);
            for (const Attr& a : g8)
                m.addValue(a.first, static_cast<unsigned>(a.second.size()), a.second.data());
        }
        m.addGroup(KMP_GRP_SA_INFO);
        // With the default length of 4 this yields the outbound SPI 0x5a5a5a5a that the answer
        // test checks.
        const Bytes spi(static_cast<size_t>(spiLength), 0x5a);
        m.addValue(KMP_SA_SPI, static_cast<unsigned>(spi.size()), spi.data());
        // A negative length leaves out the nonce attribute entirely, which differs from an empty
        // nonce of length 0.
        if (nonceLength >= 0) {
            const Bytes nonce(static_cast<size_t>(nonceLength), 0x3c);
            m.addValue(KMP_SA_NONCE, static_cast<unsigned>(nonce.size()), nonce.data());
        }
        return bytesOfMsg(m);
    }
};

// Fixture on the pair rig: client, toGateway, log and spiTableAtStart all come from it and are
// reset between tests.
class KmpClientTest : public KmpPairRig {
protected:
    // Hands one frame to the client as the gateway's transport would.
    size_t deliver(unsigned type, const Bytes& payload, bool newConversation = true) {
        // Receiver 0 starts a new conversation; later frames must carry the id the exchange took
        // on, or they are not part of the same session.
        const unsigned receiver = newConversation ? 0 : client->exchange().getId();
        const Bytes f = frameOf(type, payload, 0x77, receiver);
        return client->receiveFromQxp(f.data(), f.size());
    }
    // Checks the state after a refused offer: the tun device is attached and points back to the
    // client, there is no engine, exactly one mode-0 303 and no 302 went out, and there are no
    // SPIs or UDP sockets left.
    void expectQxpWithoutEsp(const std::string& why) {
        EXPECT_EQ(client->tun.getAdapterCallback(), client.get()) << why;
        EXPECT_EQ(client->tunAdapter(), &client->tun) << why;
        EXPECT_EQ(client->engine(), nullptr) << why;
        EXPECT_TRUE(client->sslOnlyMode()) << why;
        EXPECT_EQ(toGateway.countMode(kModeQxp), 1) << why;
        EXPECT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 0) << why;
        // The SPI table must be back at its size when the fixture started, so a reserved SPI is
        // released again.
        EXPECT_EQ(g_inSaMap.count(), spiTableAtStart) << why;
        EXPECT_EQ(IpsecUdpSocket::socketCount(), 0) << why;
        // And it still carries packets, inside QXP.
        TLVBuffer p = bufferOf(innerPacket(60));
        // With no engine, a packet from the tun device must leave as a 300 data frame inside the
        // KMP stream.
        EXPECT_TRUE(client->tun.receiveFromTun(p)) << why;
        EXPECT_EQ(toGateway.count(KMP_MSG_DATA), 1) << why;
    }
};

// One refused-offer case: a name for the trace, a change applied to the offer or the client before
// delivery, and a text the log must contain.
struct RefusedOffer {
    const char* name;
    std::function<void(Offer&, TestClient&)> change;
    const char* logText;
};

TEST_F(KmpClientTest, RefusedOffersEndOnQxpWithTheSpiTableUnchanged) {
    const RefusedOffer cases[] = {
        {"key material of 65 bytes", [](Offer& o, TestClient&) { o.nonceLength = 65; },
         "Invalid nonce length: 65"},
        {"key material shorter than the keys",
         [](Offer& o, TestClient&) { o.nonceLength = 20; }, "is too short for the ESP parameters"},
        {"empty key material", [](Offer& o, TestClient&) { o.nonceLength = 0; },
         "is too short for the ESP parameters"},
        {"SPI of 3 bytes", [](Offer& o, TestClient&) { o.spiLength = 3; }, "Invalid message"},
        {"no key material", [](Offer& o, TestClient&) { o.nonceLength = -1; }, "Invalid message"},
        {"cipher outside the table", [](Offer& o, TestClient&) { o.set(KMP_ESP_CIPHER, {9}); },
         "outside its table"},
        {"null cipher", [](Offer& o, TestClient&) { o.set(KMP_ESP_CIPHER, {0}); },
         "only AES-CBC with an HMAC"},
        {"DES row (no encryption)", [](Offer& o, TestClient&) { o.set(KMP_ESP_CIPHER, {3}); },
         "only AES-CBC with an HMAC"},
        {"no HMAC", [](Offer& o, TestClient&) { o.set(KMP_ESP_HMAC, {0}); },
         "only AES-CBC with an HMAC"},
        {"replay off", [](Offer& o, TestClient&) { o.set(KMP_ESP_REPLAY, be32(0)); },
         "replay protection is required"},
        {"compression outside the table", [](Offer& o, TestClient&) { o.set(KMP_ESP_COMPR, {3}); },
         "outside its table"},
        {"port 0", [](Offer& o, TestClient&) { o.set(KMP_ESP_PORT, be16(0)); },
         "ESP port not two bytes or zero"},
        {"port of 4 bytes", [](Offer& o, TestClient&) { o.set(KMP_ESP_PORT, be32(4500)); },
         "ESP port not two bytes or zero"},
        {"cipher id of 4 bytes", [](Offer& o, TestClient&) { o.set(KMP_ESP_CIPHER, be32(2)); },
         "not one byte"},
        {"HMAC id missing", [](Offer& o, TestClient&) { o.drop(KMP_ESP_HMAC); }, "not one byte"},
        {"lifetime of 2 bytes", [](Offer& o, TestClient&) { o.set(KMP_ESP_LIFETIME, be16(5)); },
         "not four bytes"},
        {"no group 8", [](Offer& o, TestClient&) { o.group8 = false; }, "no ESP parameters"},
        {"group 1 without a netmask", [](Offer& o, TestClient&) { o.netmask.clear(); },
         "Invalid message"},
        {"no group 1", [](Offer& o, TestClient&) { o.group1 = false; },
         "addSpdEntry didnt happen. rekey_count=0"},
        {"no ESP peer address",
         [](Offer&, TestClient& c) { c.setRemoteAddr(inet("0.0.0.0", 4500)); },
         "no IPv4 address and port of the ESP peer"},
        {"IPv6 QXP connection",
         [](Offer&, TestClient& c) {
             // An IPv6 local address (::1) makes the QXP connection non-IPv4 while the remote
             // address stays IPv4.
             sockaddr_in6 a6 = {};
             a6.sin6_family = AF_INET6;
             a6.sin6_addr.s6_addr[15] = 1;
             c.setLocalAddr(reinterpret_cast<const sockaddr&>(a6), sizeof a6);
         },
         "local address is not IPv4"},
        {"no engine", [](Offer&, TestClient& c) { c.failEngine = true; },
         "ERROR:Unable to create new engine!"},
        {"no free SPI", [](Offer&, TestClient& c) { c.noSpi = true; }, "no SPI could be reserved"},
    };
    // The cases share the fixture, so each one clears the frames and the log and builds a new
    // client; otherwise counts such as the single 303 would add up across cases.
    for (const RefusedOffer& c : cases) {
        SCOPED_TRACE(c.name);
        toGateway.frames.clear();
        log.clear();
        client.reset(new TestClient(&toGateway));
        client->setLocalAddr(inet("127.0.0.1", 43210));
        client->setRemoteAddr(inet("127.0.0.2", 4500));
        Offer o(gatewayPort);
        c.change(o, *client);
        const Bytes msg = o.build();
        // The whole frame is consumed: a 20-byte header plus the payload, even when the offer is
        // then refused.
        EXPECT_EQ(deliver(KMP_MSG_CONNECT, msg), 20 + msg.size());
        EXPECT_EQ(client->configs, 1);
        EXPECT_GE(log.count(c.logText), 1) << c.logText;
        // The engine (when one was made) is released with the usual line.
        EXPECT_EQ(log.count("Switching to QXP mode"), client->failEngine ? 0 : 1);
        expectQxpWithoutEsp(c.name);
    }
}

TEST_F(KmpClientTest, ConfigurationRefusedAttachesNothing) {
    // A refused configuration stops before the tun device or an engine is set up, so nothing at
    // all is sent to the gateway.
    client->onConfig = [](const IpsecTlvMessage&) { return false; };
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    EXPECT_EQ(log.count("handleConfig failed"), 1);
    EXPECT_EQ(client->tunAdapter(), nullptr);
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_EQ(toGateway.frames.size(), 0u);
}

TEST_F(KmpClientTest, AnswerCarriesTheReservedSpiAndAsManyKeyBytes) {
    // Takes one short and one full-length nonce; the answer's key material must match the
    // gateway's length.
    for (int n : {36, 64}) {
        SCOPED_TRACE(n);
        // Each run starts from a disconnected client, so the second offer is a fresh connect and
        // not a second connect on a live engine.
        client->clientHandleDisconnect();
        toGateway.frames.clear();
        Offer o(gatewayPort);
        o.nonceLength = n;
        deliver(KMP_MSG_CONNECT, o.build());
        ASSERT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 1);
        IpsecTlvMessage a;
        TLVBuffer b = bufferOf(toGateway.frames[0].payload);
        ASSERT_TRUE(a.setPacket(b));
        const TLVAttr* nonce = a.firstValue(KMP_GRP_SA_INFO, KMP_SA_NONCE);
        EXPECT_EQ(a.getLength(nonce), static_cast<unsigned>(n));
        Bytes ours(static_cast<size_t>(n));
        a.getValue(nonce, ours.data(), static_cast<unsigned>(n));
        // The answer carries the client's own key bytes, not an echo of the gateway's 0x3c fill.
        EXPECT_NE(ours, Bytes(static_cast<size_t>(n), 0x3c));
        uint32_t spi = 0;
        // The four SPI bytes are copied raw into the integer and compared with the inbound SA's
        // spi() as they are.
        a.getValue(a.firstValue(KMP_GRP_SA_INFO, KMP_SA_SPI), reinterpret_cast<unsigned char*>(&spi), 4);
        EXPECT_EQ(spi, clientEngine()->inboundSA()->spi());
        // The outbound SA takes the gateway's SPI: four bytes of 0x5a from Offer::build.
        EXPECT_EQ(clientEngine()->outboundSA()->spi(), 0x5a5a5a5au);
        EXPECT_EQ(client->tun.getAdapterCallback(), client.get());  // ESP pending
        EXPECT_FALSE(client->sslOnlyMode());
    }
    // The key bytes never reach the log: lengths only.
    for (const std::string& l : log.lines()) {
        // The fill byte 0x3c must not appear either as hex text or as its ASCII character '<'.
        EXPECT_EQ(l.find("3c3c3c3c3c3c3c3c"), std::string::npos) << l;
        EXPECT_EQ(l.find("<<<<<<<<"), std::string::npos) << l;
    }
    // The 64-byte run shows up in the trace only as a length.
    EXPECT_GE(log.count("received tlv attr: group 7, attr 2, len 64"), 1);
}

TEST_F(KmpClientTest, RefusedRekeysKeepTheRunningSas) {
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    ASSERT_NE(clientEngine(), nullptr);
    const uint32_t in = clientEngine()->inboundSA()->spi();
    // The table size after a working connect, which each refused rekey must leave as it is.
    const int table = g_inSaMap.count();
    struct {
        const char* name;
        std::function<void(Offer&)> change;
        const char* text;
    } const refused[] = {
        {"65 key bytes", [](Offer& o) { o.nonceLength = 65; }, "Invalid nonce length: 65"},
        {"no key bytes", [](Offer& o) { o.nonceLength = -1; }, "Invalid message"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        log.clear();
        Offer o(gatewayPort);
        r.change(o);
        deliver(KMP_MSG_KEY_EXCHANGE, o.build(false), false);
        EXPECT_EQ(log.count(r.text), 1);
        EXPECT_EQ(clientEngine()->inboundSA()->spi(), in);
        EXPECT_EQ(g_inSaMap.count(), table);
        // The one frame is the 302 that answered the connect; a refused rekey sends no answer.
        EXPECT_EQ(toGateway.frames.size(), 1u);  // only the first 302
    }
    // A 302 without group 7 at all.
    IpsecTlvMessage bare;
    bare.addGroup(KMP_GRP_ESP_PARAMS);
    bare.addInt8(KMP_ESP_CIPHER, 2);
    deliver(KMP_MSG_KEY_EXCHANGE, bytesOfMsg(bare), false);
    // The count is 2 because the log is cleared only at the start of each loop run: the "no key
    // bytes" run left one line and this bare 302 adds the second.
    EXPECT_EQ(log.count("Invalid message"), 2);
    EXPECT_EQ(clientEngine()->inboundSA()->spi(), in);

    // A rekey whose set-up fails ends ESP for the session.
    Offer declined(gatewayPort);
    // Cipher 0 passes the message checks but is declined at SA set-up, so this rekey ends ESP
    // instead of being ignored like those above.
    declined.set(KMP_ESP_CIPHER, {0});
    deliver(KMP_MSG_KEY_EXCHANGE, declined.build(false), false);
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_TRUE(client->sslOnlyMode());
    EXPECT_EQ(toGateway.countMode(kModeQxp), 1);
    EXPECT_EQ(g_inSaMap.count(), spiTableAtStart);
    // Later ones are not taken.
    deliver(KMP_MSG_KEY_EXCHANGE, Offer(gatewayPort).build(false), false);
    // Once ESP has ended, another 302 is no longer accepted.
    EXPECT_EQ(log.count("unexpected key exchange"), 1);
}

TEST_F(KmpClientTest, RekeyInstallsANewPairAndAnswersWithoutASwitch) {
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    const uint32_t first = clientEngine()->inboundSA()->spi();
    deliver(KMP_MSG_KEY_EXCHANGE, Offer(gatewayPort).build(false), false);
    EXPECT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 2);
    EXPECT_NE(clientEngine()->inboundSA()->spi(), first);
    // The connect counts as the first keying and the rekey as the second.
    EXPECT_EQ(client->rekeyCount(), 2u);
    // The old inbound SPI can no longer be looked up once the new pair is installed.
    EXPECT_EQ(IpsecSA::lookupSA(first), nullptr);
    EXPECT_EQ(toGateway.count(KMP_MSG_INFO), 0);
}

TEST_F(KmpClientTest, SecondConnectReleasesTheOldEngineFirst) {
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    IpsecEngine* first = client->engine();
    ASSERT_NE(first, nullptr);
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build(), false);
    EXPECT_NE(client->engine(), nullptr);
    EXPECT_EQ(log.count("Releasing ESP engine"), 1);
    EXPECT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 2);
    // The first engine's inbound SA is gone: only the second connect's SA remains in the table.
    EXPECT_EQ(g_inSaMap.count(), spiTableAtStart + 1);  // one installed inbound SA
    EXPECT_EQ(IpsecUdpSocket::socketCount(), 1);
}

TEST_F(KmpClientTest, SelectorsAreTheFirst1024IncludeRoutes) {
    client->recording = true;
    Offer o(gatewayPort);
    o.routes.clear();
    for (int i = 0; i < 1030; ++i)
        o.routes.push_back(Bytes{10, uint8_t(i >> 8), uint8_t(i), 0, 255, 255, 255, 0});
    // With the 3-byte route at index 1 there are 1031 routes, 1030 of them valid; the first 1024
    // valid ones become selectors, and selector 1 is still route i = 1.
    o.routes.insert(o.routes.begin() + 1, Bytes{1, 2, 3});  // not 8 bytes: skipped
    deliver(KMP_MSG_CONNECT, o.build());
    ASSERT_TRUE(client->recorded);
    ASSERT_EQ(client->recorded->spds.size(), 1u);
    const auto& sel = client->recorded->spds[0].selectors;
    ASSERT_EQ(sel.size(), 1024u);
    EXPECT_EQ(sel[1].dstAddr, htonl(0x0a000100));
    EXPECT_EQ(sel[1].dstMask, htonl(0xffffff00));
    EXPECT_EQ(sel[1].srcAddr, 0u);
    EXPECT_EQ(log.count("include route of 3 bytes skipped"), 1);
    EXPECT_EQ(client->recorded->spds[0].policy, client->policyId());
    EXPECT_NE(client->policyId(), 0u);
    ASSERT_EQ(client->recorded->sads.size(), 1u);
    const IpsecSaParams& p = client->recorded->sads[0].params;
    // The remote port comes from the offer's port attribute and not from the 4500 of
    // setRemoteAddr; the address comes from setRemoteAddr.
    EXPECT_EQ(p.remoteAddr, inet("127.0.0.2", 0).sin_addr.s_addr);
    EXPECT_EQ(ntohs(p.remotePort), gatewayPort);
    EXPECT_EQ(p.localPort, 0);
    // The default offer sets no idle, retries or replay attributes, so these values are the
    // client's defaults.
    EXPECT_EQ(p.idleSeconds, 5u);
    EXPECT_EQ(p.keepAliveRetries, 5u);
    EXPECT_EQ(p.replay, 1u);
}

TEST_F(KmpClientTest, AnSpiReservedLaterContinuesTheKeyExchange) {
    client->recording = true;
    client->deferSpi = true;
    const Bytes offer = Offer(gatewayPort).build();
    deliver(KMP_MSG_CONNECT, offer);
    ASSERT_TRUE(client->recorded);
    EXPECT_TRUE(client->recorded->sads.empty());
    // With the SPI deferred, no SA is added and no answer is sent until the engine reports the
    // SPI.
    EXPECT_EQ(toGateway.frames.size(), 0u);  // waiting for the SPI
    // The engine's event: u32 SPI, u32 length, the message.
    const uint32_t spi = htonl(0x5555), len = static_cast<uint32_t>(offer.size());
    Bytes event(8);
    std::memcpy(event.data(), &spi, 4);
    std::memcpy(event.data() + 4, &len, 4);
    event.insert(event.end(), offer.begin(), offer.end());
    TLVBuffer data = bufferOf(event);
    EXPECT_TRUE(client->handleIpsecEvent(client->policyId(), kEventSpiReserved, data));
    ASSERT_EQ(client->recorded->sads.size(), 1u);
    EXPECT_EQ(client->recorded->sads[0].spiIn, spi);
    EXPECT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 1);
    // A malformed event changes nothing.
    TLVBuffer shortOne = bufferOf(Bytes{1, 2, 3});
    // Three bytes cannot hold the 8-byte head, so the event is refused and no second SA is added.
    EXPECT_FALSE(client->handleIpsecEvent(client->policyId(), kEventSpiReserved, shortOne));
    EXPECT_EQ(client->recorded->sads.size(), 1u);
}

TEST_F(KmpClientTest, ParametersFromGroupEight) {
    client->recording = true;
    Offer o(gatewayPort);
    o.set(KMP_ESP_CIPHER, {5});
    o.set(KMP_ESP_HMAC, {1});
    o.set(KMP_ESP_COMPR, {2});
    o.set(KMP_ESP_REKEY_BYTES, be32(123456));
    o.set(KMP_ESP_LIFETIME, be32(600));
    o.set(KMP_ESP_ATTR7, be32(7));
    o.set(KMP_ESP_IDLE, be32(9));
    o.set(KMP_ESP_RETRIES, be32(3));
    o.set(KMP_ESP_COPY_TOS, be32(1));
    deliver(KMP_MSG_CONNECT, o.build());
    ASSERT_TRUE(client->recorded);
    ASSERT_EQ(client->recorded->sads.size(), 1u);
    const IpsecSaParams& p = client->recorded->sads[0].params;
    EXPECT_EQ(p.cipherId, 5);
    EXPECT_EQ(p.hmacId, 1);
    EXPECT_EQ(p.comprId, 2);
    EXPECT_EQ(p.rekeyBytes, 123456u);
    EXPECT_EQ(p.lifetime, 600u);
    // This offer has no separate interval attribute, and the expected interval equals the
    // lifetime.
    EXPECT_EQ(p.rekeyInterval, 600u);
    EXPECT_EQ(p.attr7, 7u);
    EXPECT_EQ(p.idleSeconds, 9u);
    EXPECT_EQ(p.keepAliveRetries, 3u);
    EXPECT_EQ(p.copyTos, 1u);
    // The client keeps the parameters it used, and they can be read back after set-up.
    EXPECT_EQ(client->getIpsecSaParams().cipherId, 5);
    EXPECT_EQ(log.count("Client Auth Type = 1"), 1);
}

TEST_F(KmpClientTest, OtherMessagesAndTheirTraces) {
    // A 300 before the tun device is attached.
    deliver(KMP_MSG_DATA, innerPacket(40));
    // With no tun device attached yet, a 300 is an error, and it is still traced with its size.
    EXPECT_EQ(log.count("ipsec.error Unexpected data packet"), 1);
    EXPECT_EQ(log.count("received kmp data message 300 size 40"), 1);
    // The connection stays unset, so a later frame with receiver 0 still starts the session.
    EXPECT_EQ(client->exchange().getConnection(), nullptr);  // a 300 binds nothing
    // Not a TLV message.
    deliver(KMP_MSG_KEY_EXCHANGE, Bytes{1, 2, 3});
    EXPECT_EQ(log.count("invalid kmp message 302"), 1);
    // A 303 from the gateway.
    IpsecTlvMessage info;
    info.addGroup(KMP_GRP_INFO);
    info.addInt8(KMP_INFO_MODE, 1);
    // A 303 coming in from the gateway is refused; in these tests only the client sends 303s.
    deliver(KMP_MSG_INFO, bytesOfMsg(info));
    EXPECT_EQ(log.count("Invalid message type 303"), 1);
    // A key exchange before any connect.
    deliver(KMP_MSG_KEY_EXCHANGE, Offer(gatewayPort).build(false));
    EXPECT_EQ(log.count("unexpected key exchange"), 1);
    // Both 302s above are traced: the 3-byte one and this one sent before any connect.
    EXPECT_EQ(log.count("received kmp message 302 size"), 2);
    // After the connect, every 300 goes to the tun device.
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    // false makes the frame carry the exchange id from the connect, so it belongs to the running
    // session.
    deliver(KMP_MSG_DATA, innerPacket(40, 7), false);
    ASSERT_EQ(client->tun.packets.size(), 1u);
    EXPECT_EQ(client->tun.packets[0], innerPacket(40, 7));
    EXPECT_TRUE(client->sendMtuReport(1400));
    // The MTU report goes out as a 303.
    EXPECT_EQ(toGateway.frames.back().type, static_cast<unsigned>(KMP_MSG_INFO));
}

TEST_F(KmpClientTest, PartialFramesAreLeftForTheCaller) {
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    const Bytes one = frameOf(KMP_MSG_DATA, innerPacket(100, 1), 0x77, client->exchange().getId());
    Bytes bytes = one;
    // One whole frame followed by the first 60 bytes of a second copy.
    bytes.insert(bytes.end(), one.begin(), one.begin() + 60);
    // Only the whole frame is consumed; the 60 trailing bytes are left for the caller to pass in
    // again once more data arrives.
    EXPECT_EQ(client->receiveFromQxp(bytes.data(), bytes.size()), one.size());
    EXPECT_EQ(client->tun.packets.size(), 1u);
    EXPECT_EQ(log.count("partial message 60"), 1);
    // Nineteen bytes are less than the 20-byte header, so nothing is consumed.
    EXPECT_EQ(client->receiveFromQxp(one.data(), 19), 0u);
}

TEST_F(KmpClientTest, FramesAfterADisconnectInTheSameReadAreDropped) {
    deliver(KMP_MSG_CONNECT, Offer(gatewayPort).build());
    // The session's configuration check ends the session on the second
    // connect (a different configuration on reconnect).
    client->onConfig = [this](const IpsecTlvMessage&) {
        // Disconnecting inside the configuration callback ends the session while receiveFromQxp is
        // still going through the same buffer.
        client->clientHandleDisconnect();
        return false;
    };
    const unsigned id = client->exchange().getId();
    Bytes bytes = frameOf(KMP_MSG_CONNECT, Offer(gatewayPort).build(), 0x77, id);
    // Both frames after the second connect carry receiver 0, so without the disconnect they would
    // be handled as new messages.
    const Bytes data = frameOf(KMP_MSG_DATA, innerPacket(100, 1), 0x77, 0);
    const Bytes again = frameOf(KMP_MSG_CONNECT, Offer(gatewayPort).build(), 0x78, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), again.begin(), again.end());
    // The whole buffer is reported as consumed even though the frames after the disconnect are not
    // handled.
    EXPECT_EQ(client->receiveFromQxp(bytes.data(), bytes.size()), bytes.size());
    // The first connect and the second one reached the configuration check; the third did not.
    EXPECT_EQ(client->configs, 2);
    EXPECT_EQ(client->tun.packets.size(), 0u);
    EXPECT_EQ(client->exchange().getConnection(), nullptr);
    EXPECT_EQ(client->engine(), nullptr);
}

}  // namespace
}  // namespace kmptest
