// Interoperability with an ESP implementation we did not write: scapy's
// SecurityAssociation (tests/esp_interop/esp_peer.py) decrypts packets from
// our encapsulate and encrypts packets for our decapsulate, for every
// cipher and HMAC pair the gateway may choose, uncompressed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ipsec/esp.h"
#include "ipsec/tests/hex_text.h"
#include "tests/support/child_end.h"
#include "tests/support/temp_dir.h"

// Declared here so posix_spawn can hand the test's own environment to the Python child.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
// theirs.bin must also hold kPackets plaintext and ESP pairs, so one count governs both
// directions.
const int kPackets = 1500;  // each way, per pair

// Each record is a 4-byte big-endian length followed by its bytes; for example, a 300-byte record
// starts 00 00 01 2C. The file is overwritten.
void writeRecords(const std::string& path, const std::vector<Bytes>& recs) {
    std::ofstream f(path, std::ios::binary);
    for (const Bytes& r : recs) {
        uint8_t len[4] = {uint8_t(r.size() >> 24), uint8_t(r.size() >> 16), uint8_t(r.size() >> 8),
                          uint8_t(r.size())};
        f.write(reinterpret_cast<const char*>(len), 4);
        f.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
    }
}

// Stops at the first length prefix that cannot be read in full. A body cut short ends the read,
// and that partial record is dropped.
std::vector<Bytes> readRecords(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<Bytes> out;
    uint8_t len[4];
    while (f.read(reinterpret_cast<char*>(len), 4)) {
        size_t n = size_t(len[0]) << 24 | size_t(len[1]) << 16 | size_t(len[2]) << 8 | len[3];
        Bytes r(n);
        // A zero-length record needs no read and is kept as an empty vector.
        if (n && !f.read(reinterpret_cast<char*>(r.data()), static_cast<std::streamsize>(n)))
            break;
        out.push_back(r);
    }
    return out;
}

// A well-formed IPv4 packet (scapy parses the inner packet) of len bytes.
Bytes ipv4Packet(std::mt19937& gen, size_t len) {
    // Starts from random bytes and then fixes only the header fields the peer's parser needs. len
    // must be at least 20 so the header fits.
    Bytes p(len);
    for (auto& b : p)
        b = static_cast<uint8_t>(gen());
    // Version 4 with a 5-word header, so the checksum below covers exactly bytes 0 to 19.
    p[0] = 0x45;
    // The total length is big-endian; the lengths used here (20 to 1400) fit in 16 bits.
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[6] = 0;  // no fragment
    p[7] = 0;
    p[9] = 17;
    // The checksum field must be zero while the header is summed.
    p[10] = p[11] = 0;
    uint32_t sum = 0;
    // The ones' complement sum of the ten 16-bit header words.
    for (int i = 0; i < 20; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    // Folds the carries back in until the sum fits in 16 bits.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    return p;
}

// What the scapy peer needs on a quiet machine: loading scapy (seconds)
// and the packets of one pair.
constexpr int kPeerSeconds = 30;

// Returns the peer's exit code. It returns -1 if the spawn fails, if awaitChild reports -1, or if
// the child did not exit normally.
int runPeer(const std::string& dir) {
    std::string script = std::string(QX_TESTS_DIR) + "/esp_interop/esp_peer.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), dir.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    const int status = qxtest::awaitChild(pid, "the scapy peer esp_interop/esp_peer.py",
                                          kPeerSeconds + qxtest::kLoadMarginSeconds);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// cipher and hmac are the ids given to our SAs; cryptAlgo and authAlgo are the names written to
// config.json for the peer.
struct Pair {
    int cipher;
    int hmac;
    const char* cryptAlgo;
    const char* authAlgo;
};

// Used by gtest to print the parameter in failure messages.
void PrintTo(const Pair& p, std::ostream* os) { *os << p.cryptAlgo << "-" << p.cipher << "/" << p.authAlgo; }

class EspInterop : public ::testing::TestWithParam<Pair> {};

TEST_P(EspInterop, ScapyBothWays) {
    const Pair pr = GetParam();
    qxtest::TempDir tmp("esp_interop");
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path();

    IpsecSaParams params{};
    params.cipherId = static_cast<uint8_t>(pr.cipher);
    params.hmacId = static_cast<uint8_t>(pr.hmac);
    // A nonzero replay turns on the inbound replay window, so the check of droppedPackets at the
    // end also covers window handling.
    params.replay = 1;
    // The key block is read as the cipher key followed directly by the HMAC key, which is how
    // config.json hands it to the peer.
    const size_t cipherKey = CryptoAlg::alg(pr.cipher).keyLength;
    const size_t hmacKey = HmacAlg::alg(pr.hmac).keyLength;

    uint8_t outKeys[64], inKeys[64];
    ASSERT_TRUE(g_cryptoRandom.getBytes(outKeys, sizeof outKeys));
    memcpy(inKeys, outKeys, sizeof inKeys);  // scapy's SAs take one key pair
    // The SPI is deterministic per pair and stored in network order; for example, cipher 5 with
    // hmac 1 gives 0x1000 + 16 = 0x1010.
    uint32_t outSpi = htonl(0x1000u + static_cast<uint32_t>(pr.cipher * 3 + pr.hmac));
    // Inbound SAs need an SPI reserved through allocateSpi; a zero return means no reservation.
    uint32_t inSpi = IpsecSA::allocateSpi();
    ASSERT_NE(inSpi, 0u);
    IpsecQxSA out(kIpsecOutbound, params, outSpi, outKeys, nullptr);
    IpsecQxSA in(kIpsecInbound, params, inSpi, inKeys, nullptr);

    // Seeded from the pair, so each pair gets the same packets on every run; for example, cipher 5
    // with hmac 1 gives seed 51.
    std::mt19937 gen(static_cast<unsigned>(pr.cipher * 10 + pr.hmac));
    std::uniform_int_distribution<size_t> lens(20, 1400);
    std::vector<Bytes> ours, inners;
    for (int i = 0; i < kPackets; ++i) {
        // Every padding length comes round; the rest are random sizes.
        size_t len = i < 64 ? 20 + static_cast<size_t>(i) : lens(gen);
        Bytes inner = ipv4Packet(gen, len);
        Bytes esp(IpsecQxSA::kEspBufferSize);
        // encapsulate returns the ESP length, and 0 means refused, which the next assertion turns
        // into a failure.
        esp.resize(out.encapsulate(esp.data(), inner.data(), inner.size()));
        ASSERT_FALSE(esp.empty());
        // ours.bin interleaves each plaintext with its ESP packet, so the peer reads them in
        // pairs.
        ours.push_back(inner);
        ours.push_back(esp);
        // These are separate packets for the peer to encrypt. They draw from the same generator,
        // so their sizes interleave with ours.
        inners.push_back(ipv4Packet(gen, i < 64 ? 20 + static_cast<size_t>(i) : lens(gen)));
    }
    writeRecords(dir + "/ours.bin", ours);
    writeRecords(dir + "/inner.bin", inners);
    {
        std::ofstream cfg(dir + "/config.json");
        cfg << "{\"crypt_algo\": \"" << pr.cryptAlgo << "\", \"auth_algo\": \"" << pr.authAlgo
            << "\", \"crypt_key\": \"" << hexText(outKeys, cipherKey) << "\", \"auth_key\": \""
            << hexText(outKeys + cipherKey, hmacKey) << "\", \"spi_ours\": " << ntohl(outSpi)
            << ", \"spi_theirs\": " << ntohl(inSpi) << "}\n";
    }

    ASSERT_EQ(runPeer(dir), 0) << "scapy did not decrypt every packet of ours";

    // Read as pairs: the plaintext at even indices and the peer's ESP packet right after it.
    std::vector<Bytes> theirs = readRecords(dir + "/theirs.bin");
    ASSERT_EQ(theirs.size(), 2u * kPackets);
    int accepted = 0;
    for (size_t i = 0; i < theirs.size(); i += 2) {
        Bytes plain(IpsecQxSA::kEspBufferSize);
        // Returns the inner length on success and -1 on refusal; either way it must equal the
        // plaintext's size.
        int n = in.decapsulate(plain.data(), theirs[i + 1].data(), theirs[i + 1].size());
        ASSERT_EQ(n, static_cast<int>(theirs[i].size())) << "scapy packet " << i / 2;
        plain.resize(static_cast<size_t>(n));
        EXPECT_EQ(plain, theirs[i]) << "scapy packet " << i / 2;
        ++accepted;
    }
    EXPECT_EQ(accepted, kPackets);
    // Zero drops means every peer packet passed authentication and the replay window.
    EXPECT_EQ(in.droppedPackets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EspInterop,
    ::testing::Values(Pair{2, 2, "AES-CBC", "HMAC-SHA1-96"}, Pair{2, 1, "AES-CBC", "HMAC-MD5-96"},
                      Pair{5, 2, "AES-CBC", "HMAC-SHA1-96"}, Pair{5, 1, "AES-CBC", "HMAC-MD5-96"}),
    [](const ::testing::TestParamInfo<Pair>& info) {
        // Cipher 2 is named Aes128 and any other cipher Aes256, so the cases read, for example,
        // Pairs/EspInterop.ScapyBothWays/Aes256Md5.
        return std::string(info.param.cipher == 2 ? "Aes128" : "Aes256") +
               (info.param.hmac == 2 ? "Sha1" : "Md5");
    });

}  // namespace
