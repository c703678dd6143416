// ESP encapsulation and decapsulation next to the bare cost of OpenSSL's
// AES-CBC plus HMAC over the same bytes, measured in the same run with the
// repetitions of all cases in random order.
//
// Every allocation of the process (malloc and friends, which OpenSSL, zlib
// and operator new all reach) is counted; each benchmark reports the
// allocations per packet of its timed loop. The throughput of uncompressed
// AES-128-CBC with HMAC-SHA1-96 at 1400 bytes is gated against both bare
// forms in both directions (at least 0.85); the other cipher and HMAC rows
// are reported. The binary fails when the ESP path allocates per packet.
// (The only allocations seen in the ESP loops are reseeds of OpenSSL's
// random generator, which draws the IVs: a few in millions of packets.)
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/md5.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ipsec/esp.h"
#include "ipsec/tests/test_sa.h"

#include "alloc_counter.h"
#include "bench_run.h"

namespace {

// An IPv4 packet of len bytes whose payload is HTTP-like text, so the
// compressing variants have something to compress.
std::vector<uint8_t> innerPacket(size_t len) {
    static const char kText[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n"
        "<html><body><table><tr><td>intranet</td><td>report</td></tr></table>";
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    return p;
}

IpsecSaParams params(int cipher, int hmac, int compr) {
    IpsecSaParams p{};
    p.cipherId = static_cast<uint8_t>(cipher);
    p.hmacId = static_cast<uint8_t>(hmac);
    p.comprId = static_cast<uint8_t>(compr);
    p.replay = 1;
    return p;
}

// An inbound SA whose window can be rewound, so one packet can be offered
// again and again with the replay check and window update still run.
struct BenchInboundSA : IpsecQxSA {
    using IpsecQxSA::IpsecQxSA;
    void rewind() {
        m_seq = 0;
        m_bitmap = 0;
    }
};

void fill(TLVBuffer& buf, const std::vector<uint8_t>& bytes) {
    buf.resize(static_cast<unsigned>(bytes.size()));
    std::memcpy(buf.data(), bytes.data(), bytes.size());
}

void report(benchmark::State& state, unsigned long allocs, size_t len) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(allocs);
}

// Args: cipher id, HMAC id, compression id, inner bytes.
void BM_Encapsulate(benchmark::State& state) {
    const int cipher = static_cast<int>(state.range(0));
    const int hmac = static_cast<int>(state.range(1));
    const int compr = static_cast<int>(state.range(2));
    const size_t len = static_cast<size_t>(state.range(3));
    IpsecQxSA sa(kIpsecOutbound, params(cipher, hmac, compr), 0x01020304u, kTestKeys, nullptr);
    const std::vector<uint8_t> inner = innerPacket(len);
    TLVBuffer pkt;
    pkt.reserve(IpsecQxSA::kEspBufferSize);
    for (int warm = 0; warm < 2; ++warm) {  // the SA's own buffer and streams
        fill(pkt, inner);
        sa.encapsulate(pkt);
    }
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        fill(pkt, inner);
        if (!sa.encapsulate(pkt))
            state.SkipWithError("encapsulate failed");
        benchmark::DoNotOptimize(pkt.data());
    }
    report(state, g_allocs.load() - before, len);
}

void BM_Decapsulate(benchmark::State& state) {
    const int cipher = static_cast<int>(state.range(0));
    const int hmac = static_cast<int>(state.range(1));
    const int compr = static_cast<int>(state.range(2));
    const size_t len = static_cast<size_t>(state.range(3));
    const IpsecSaParams p = params(cipher, hmac, compr);
    const uint32_t spi = IpsecSA::allocateSpi();
    IpsecQxSA out(kIpsecOutbound, p, spi, kTestKeys, nullptr);
    BenchInboundSA in(kIpsecInbound, p, spi, kTestKeys, nullptr);
    TLVBuffer pkt;
    fill(pkt, innerPacket(len));
    out.encapsulate(pkt);
    const std::vector<uint8_t> esp(pkt.data(), pkt.data() + pkt.size());
    for (int warm = 0; warm < 2; ++warm) {
        fill(pkt, esp);
        in.rewind();
        in.decapsulate(pkt);
    }
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        fill(pkt, esp);
        in.rewind();
        if (!in.decapsulate(pkt))
            state.SkipWithError("decapsulate failed");
        benchmark::DoNotOptimize(pkt.data());
    }
    report(state, g_allocs.load() - before, len);
}

// ---- bare OpenSSL over the same bytes ------------------------------------
//
// The same packet layout without the ESP code: AES-CBC over the padded
// plaintext (P bytes) and the HMAC over header, IV and ciphertext. Variant
// 0 runs the HMAC through EVP_MAC (keyed once, re-initialised per packet);
// variant 1 through digest states keyed once and copied per packet, the
// fastest form OpenSSL 3.0 offers.

struct Bare {
    Bare(int cipher, int hmac, int variant, size_t len)
        : variant(variant), sha1(hmac == 2), p(16 * ((len + 2) / 16 + 1)), buf(8 + 16 + p + 12),
          plain(p, 0x41) {
        const EVP_CIPHER* c = cipher == 2 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
        const size_t keyLen = cipher == 2 ? 16 : 32;
        enc = EVP_CIPHER_CTX_new();
        dec = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(enc, c, kTestKeys, nullptr, nullptr);
        EVP_DecryptInit_ex2(dec, c, kTestKeys, nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(enc, 0);
        EVP_CIPHER_CTX_set_padding(dec, 0);
        const uint8_t* hkey = kTestKeys + keyLen;
        const size_t hkeyLen = sha1 ? 20 : 16;
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        macCtx = EVP_MAC_CTX_new(mac);
        OSSL_PARAM prm[] = {OSSL_PARAM_construct_utf8_string(
                                OSSL_MAC_PARAM_DIGEST, const_cast<char*>(sha1 ? "SHA1" : "MD5"), 0),
                            OSSL_PARAM_construct_end()};
        EVP_MAC_init(macCtx, hkey, hkeyLen, prm);
        uint8_t ipad[64] = {0}, opad[64] = {0};
        std::memcpy(ipad, hkey, hkeyLen);
        std::memcpy(opad, hkey, hkeyLen);
        for (int i = 0; i < 64; ++i) {
            ipad[i] ^= 0x36;
            opad[i] ^= 0x5c;
        }
        if (sha1) {
            SHA1_Init(&shaIn);
            SHA1_Update(&shaIn, ipad, 64);
            SHA1_Init(&shaOut);
            SHA1_Update(&shaOut, opad, 64);
        } else {
            MD5_Init(&md5In);
            MD5_Update(&md5In, ipad, 64);
            MD5_Init(&md5Out);
            MD5_Update(&md5Out, opad, 64);
        }
    }
    ~Bare() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(macCtx);
        EVP_MAC_free(mac);
    }

    void hmac(const uint8_t* data, size_t n, uint8_t* out) {
        if (variant == 0) {
            size_t outLen = 0;
            EVP_MAC_init(macCtx, nullptr, 0, nullptr);
            EVP_MAC_update(macCtx, data, n);
            EVP_MAC_final(macCtx, out, &outLen, 20);
            return;
        }
        uint8_t d[20];
        if (sha1) {
            SHA_CTX c = shaIn;
            SHA1_Update(&c, data, n);
            SHA1_Final(d, &c);
            c = shaOut;
            SHA1_Update(&c, d, 20);
            SHA1_Final(out, &c);
        } else {
            MD5_CTX c = md5In;
            MD5_Update(&c, data, n);
            MD5_Final(d, &c);
            c = md5Out;
            MD5_Update(&c, d, 16);
            MD5_Final(out, &c);
        }
    }

    void encrypt() {
        uint8_t* iv = buf.data() + 8;
        int outl = 0;
        EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(enc, buf.data() + 24, &outl, plain.data(), static_cast<int>(p));
        uint8_t d[20];
        hmac(buf.data(), 24 + p, d);
        std::memcpy(buf.data() + 24 + p, d, 12);
    }

    bool decrypt() {
        uint8_t d[20];
        hmac(buf.data(), 24 + p, d);
        if (CRYPTO_memcmp(d, buf.data() + 24 + p, 12) != 0)
            return false;
        int outl = 0;
        EVP_DecryptInit_ex2(dec, nullptr, nullptr, buf.data() + 8, nullptr);
        EVP_DecryptUpdate(dec, plain.data(), &outl, buf.data() + 24, static_cast<int>(p));
        return true;
    }

    int variant;
    bool sha1;
    size_t p;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> plain;
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
    EVP_MAC* mac;
    EVP_MAC_CTX* macCtx;
    SHA_CTX shaIn, shaOut;
    MD5_CTX md5In, md5Out;
};

// Args: cipher id, HMAC id, variant, inner bytes.
void BM_BareEncrypt(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(3));
    Bare b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
           static_cast<int>(state.range(2)), len);
    b.encrypt();
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        b.encrypt();
        benchmark::DoNotOptimize(b.buf.data());
    }
    report(state, g_allocs.load() - before, len);
}

void BM_BareDecrypt(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(3));
    Bare b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
           static_cast<int>(state.range(2)), len);
    b.encrypt();
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        if (!b.decrypt())
            state.SkipWithError("bare ICV mismatch");
        benchmark::DoNotOptimize(b.plain.data());
    }
    report(state, g_allocs.load() - before, len);
}

void espArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cipher", "hmac", "compr", "bytes"});
    for (int cipher : {2, 5})
        for (int hmac : {1, 2})
            for (int compr : {0, 1, 2})
                for (int len : {64, 576, 1400})
                    b->Args({cipher, hmac, compr, len});
}

void bareArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cipher", "hmac", "variant", "bytes"});
    for (int cipher : {2, 5})
        for (int hmac : {1, 2})
            for (int variant : {0, 1})
                for (int len : {64, 576, 1400})
                    b->Args({cipher, hmac, variant, len});
}

BENCHMARK(BM_Encapsulate)->Apply(espArgs);
BENCHMARK(BM_Decapsulate)->Apply(espArgs);
BENCHMARK(BM_BareEncrypt)->Apply(bareArgs);
BENCHMARK(BM_BareDecrypt)->Apply(bareArgs);


const char* const kCipherNames[] = {nullptr, nullptr, "aes128", nullptr, nullptr, "aes256"};
const char* const kHmacNames[] = {nullptr, "md5", "sha1"};

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run("esp_bench", argc, argv, {0.05, 7, true});
    if (!run.execute()) return 1;
    for (int cipher : {2, 5}) {
        for (int hmac : {1, 2}) {
            const std::string row = std::string(kCipherNames[cipher]) + "_" + kHmacNames[hmac];
            const std::string args = "cipher:" + std::to_string(cipher) +
                                     "/hmac:" + std::to_string(hmac);
            const std::string ours = "/" + args + "/compr:0/bytes:1400";
            const bool gated = cipher == 2 && hmac == 2;
            for (const char* variant : {"1", "0"}) {
                const std::string bare = "/" + args + "/variant:" + variant + "/bytes:1400";
                const std::string vs = std::string(variant[0] == '1' ? "_vs_digest_states"
                                                                     : "_vs_evp_mac");
                if (!gated && variant[0] == '0') continue;
                run.speedRatio("encapsulate_" + row + "_1400" + vs, "BM_Encapsulate" + ours,
                               "BM_BareEncrypt" + bare, gated ? ">=" : nullptr, 0.85);
                run.speedRatio("decapsulate_" + row + "_1400" + vs, "BM_Decapsulate" + ours,
                               "BM_BareDecrypt" + bare, gated ? ">=" : nullptr, 0.85);
            }
        }
    }
    // OpenSSL's generator reseeds itself now and then (a few allocations in
    // millions of IVs); anything per packet shows far above this.
    run.checkAllocations("BM_Encapsulate", 0.01);
    run.checkAllocations("BM_Decapsulate", 0.01);
    return run.finish();
}
