// The engine against an ESP peer we did not write the algorithms of:
// tests/esp_interop/esp_udp_peer.py (scapy) on 127.0.0.1 checks every
// datagram the engine sends and answers each with its own ESP packet, for
// every cipher and HMAC pair the gateway may choose. Packets go tun ->
// receiveFromTun -> UDP -> peer -> UDP -> dispatchUdp -> sendToTun, after
// a keep-alive check that the peer answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ipsec/tests/engine_rig.h"
#include "ipsec/tests/hex_text.h"
#include "ipsec/tests/peer_process.h"
#include "tests/support/require.h"

namespace enginetest {
namespace {

// Table ids for the engine, and the algorithm names the peer script is given.
struct Pair {
    uint8_t cipher;
    uint8_t hmac;
    const char* cryptAlgo;
    const char* authAlgo;
};

// Runs on the real clock, so a peer in another process can keep pace.
class EngineInterop : public ::testing::TestWithParam<Pair> {
protected:
    CapturedLog log;
    DsIoDispatcher loop;
    RecordingCallback callback;
    RecordingTun tun;

    // Runs the loop (real clock) until done() or ms pass.
    template <class Done>
    bool runUntil(Done done, int ms) {
        // The deadline is checked before each dispatch, so false means the real time ran out
        // before done() held.
        const int64_t end = monotonicMs() + ms;
        while (!done()) {
            if (monotonicMs() > end)
                return false;
            loop.dispatchEvent();
        }
        return true;
    }
};

// JSON for one direction: the first cipherKey bytes of keys are the cipher key and the next
// hmacKey bytes the auth key, e.g. 32 + 20 = 52 bytes for AES-256 with SHA-1.
std::string side(uint32_t spi, const uint8_t* keys, size_t cipherKey, size_t hmacKey) {
    return "{\"spi\": " + std::to_string(spi) + ", \"crypt_key\": \"" + hexText(keys, cipherKey) +
           "\", \"auth_key\": \"" + hexText(keys + cipherKey, hmacKey) + "\"}";
}

TEST_P(EngineInterop, ScapyPeerOverUdp) {
    const Pair pr = GetParam();
    const size_t cipherKey = CryptoAlg::alg(pr.cipher).keyLength;
    const size_t hmacKey = HmacAlg::alg(pr.hmac).keyLength;
    IpsecQxEngine* engine = new IpsecQxEngine(&callback);
    engine->setTunAdapter(&tun);
    // The inbound SPI comes from the engine; the outbound one differs per pair, e.g. cipher 5 with
    // hmac 1 gives 0x3000 + 20 + 1 = 0x3015, stored in network order.
    const uint32_t spiIn = engine->reserveSpi(nullptr);
    const uint32_t spiOut = htonl(0x3000u + pr.cipher * 4u + pr.hmac);

    PeerProcess peer;
    std::string why;
    // The SPIs are turned back to host order, so the JSON holds plain numbers.
    const std::string config =
        std::string("{\"crypt_algo\": \"") + pr.cryptAlgo + "\", \"auth_algo\": \"" + pr.authAlgo +
        "\", \"to_peer\": " + side(ntohl(spiOut), kKeysOut, cipherKey, hmacKey) +
        ", \"to_engine\": " + side(ntohl(spiIn), kKeysIn, cipherKey, hmacKey) + "}";
    const std::string script = std::string(QX_TESTS_DIR) + "/esp_interop/esp_udp_peer.py";
    // If the peer process cannot be started, the test is skipped, not failed, and the reason is
    // shown.
    QX_SKIP_UNLESS(peer.start({script}, config + "\n", &why), "scapy peer: " + why);
    const std::string portLine = peer.readLine(20000);
    // The peer's first line must begin with "port "; rfind(..., 0) == 0 tests that prefix.
    ASSERT_EQ(portLine.rfind("port ", 0), 0u) << "the peer did not start: " << portLine;

    // The number after "port " is the peer's UDP port in host order; htons converts it for the
    // sockaddr.
    sockaddr_in peerAddr = loopback(htons(static_cast<uint16_t>(std::stoi(portLine.substr(5)))));
    IpsecSaParams params = clientParams(peerAddr);
    params.cipherId = pr.cipher;
    params.hmacId = pr.hmac;
    // With retries set, the engine sends keep-alives, and the ready event comes only once the peer
    // has answered one.
    params.keepAliveRetries = 3;
    engine->addSpdEntry(kPolicy, nullptr, 0, params);
    ASSERT_TRUE(engine->addSadEntry(kPolicy, params, spiIn, kKeysIn, spiOut, kKeysOut));
    ASSERT_TRUE(runUntil([&] { return callback.count(kEventEspReady) > 0; }, 10000))
        << "the peer did not answer the keep-alive";

    // Every padding length and then random sizes up to a tunnel MTU.
    std::mt19937 gen(pr.cipher * 10u + pr.hmac);
    std::uniform_int_distribution<size_t> lens(20, 1400);
    std::vector<Bytes> sent;
    const size_t kPackets = 300;
    for (size_t i = 0; i < kPackets; ++i) {
        // Lengths 20 to 59 span 40 consecutive sizes, more than a 16-byte block, so every
        // remainder mod 16 occurs before the random sizes begin.
        const size_t len = i < 40 ? 20 + i : lens(gen);
        Bytes p = innerPacket(len, static_cast<uint8_t>(gen()));
        TLVBuffer b(p.data(), static_cast<unsigned>(p.size()));
        ASSERT_TRUE(tun.receiveFromTun(b));
        sent.push_back(p);
        // Flushes after every 8 packets and after the last; 300 = 37 × 8 + 4, so the last batch
        // holds 4 packets.
        if (i % 8 == 7 || i + 1 == kPackets) {
            tun.flushToCallback();
            // Keep the peer's socket from overflowing.
            ASSERT_TRUE(runUntil([&] { return tun.packets.size() >= sent.size(); }, 10000))
                << tun.packets.size() << " of " << sent.size() << " came back";
        }
    }
    // The packets must come back in the order sent and with identical bytes, and the engine must
    // count no failed decryptions and no dropped packets.
    EXPECT_EQ(tun.packets, sent);
    EXPECT_EQ(engine->drops().decryptFailed, 0u);
    EXPECT_EQ(engine->inboundSA()->droppedPackets(), 0u);

    // "done" asks the peer for its verdict, which must begin "ok received=300 ", and for a zero
    // exit code.
    ASSERT_TRUE(peer.write("done\n"));
    const std::string verdict = peer.readLine(10000);
    EXPECT_EQ(verdict.rfind("ok received=" + std::to_string(kPackets) + " ", 0), 0u) << verdict;
    EXPECT_EQ(peer.finish(), 0);
    delete engine;
}

// Four pairs: two AES key lengths, each with both HMACs; the name builder turns {5, 1} into
// "Aes256Md5".
INSTANTIATE_TEST_SUITE_P(Pairs, EngineInterop,
                         ::testing::Values(Pair{2, 2, "AES-CBC", "HMAC-SHA1-96"},
                                           Pair{2, 1, "AES-CBC", "HMAC-MD5-96"},
                                           Pair{5, 2, "AES-CBC", "HMAC-SHA1-96"},
                                           Pair{5, 1, "AES-CBC", "HMAC-MD5-96"}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                             return std::string(info.param.cipher == 2 ? "Aes128" : "Aes256") +
                                    (info.param.hmac == 2 ? "Sha1" : "Md5");
                         });

}  // namespace
}  // namespace enginetest
