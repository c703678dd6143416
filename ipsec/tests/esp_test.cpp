// ESP packet format, replay window, tampering and the inbound SA table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipsec/esp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 64 bytes leave room for any cipher key followed by any HMAC key; Pair splits them at the
// cipher's key length.
const uint8_t kKeys[64] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f};

// The memset leaves every field not set here at zero.
IpsecSaParams params(int cipher, int hmac, int compr, uint32_t replay = 1) {
    IpsecSaParams p;
    memset(&p, 0, sizeof p);
    p.cipherId = static_cast<uint8_t>(cipher);
    p.hmacId = static_cast<uint8_t>(hmac);
    p.comprId = static_cast<uint8_t>(compr);
    p.replay = replay;
    return p;
}

// Deterministic for a given seed, so the tests repeat exactly.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// Lets tests place the outbound counter near the end of the number space.
struct TestSA : IpsecQxSA {
    using IpsecQxSA::IpsecQxSA;
    void setSequence(uint32_t s) { m_seq = s; }
};

// An outbound and an inbound SA with the same keys, as the two ends of one
// direction. The inbound SPI is reserved and installed like the engine's.
struct Pair {
    // spi is declared first, so it is initialized before the two SAs that take it. Reordering the
    // members would hand them an uninitialized SPI.
    explicit Pair(const IpsecSaParams& p)
        : spi(IpsecSA::allocateSpi()),
          out(kIpsecOutbound, p, spi, kKeys, nullptr),
          in(kIpsecInbound, p, spi, kKeys, nullptr),
          cipher(p.cipherId, kKeys),
          hmac(p.hmacId, kKeys + CryptoAlg::alg(p.cipherId).keyLength) {}

    // Returns an empty vector when encapsulate refuses, since a length of 0 sizes it to nothing.
    Bytes encap(const Bytes& inner) {
        Bytes esp(IpsecQxSA::kEspBufferSize);
        size_t n = out.encapsulate(esp.data(), inner.data(), inner.size());
        esp.resize(n);
        return esp;
    }
    // The inner bytes are copied out only when the packet was accepted.
    int decap(const Bytes& esp, Bytes* inner = nullptr) {
        Bytes buf(IpsecQxSA::kEspBufferSize);
        int n = in.decapsulate(buf.data(), esp.data(), esp.size());
        if (inner && n >= 0)
            inner->assign(buf.begin(), buf.begin() + n);
        return n;
    }
    // The IV is one cipher block long.
    size_t ivLen() const { return cipher.alg().blockSize; }
    size_t icvLen() const { return hmac.alg().icvLength; }

    // Independent packet builder: header, IV, the given plaintext
    // (payload, padding, pad length and next header) encrypted, ICV.
    Bytes seal(const Bytes& plain, uint32_t seq) {
        Bytes pkt(8 + ivLen());
        memcpy(pkt.data(), &spi, 4);
        pkt[4] = static_cast<uint8_t>(seq >> 24);
        pkt[5] = static_cast<uint8_t>(seq >> 16);
        pkt[6] = static_cast<uint8_t>(seq >> 8);
        pkt[7] = static_cast<uint8_t>(seq);
        uint8_t iv[16];
        for (size_t i = 0; i < ivLen(); ++i)
            pkt[8 + i] = iv[i] = static_cast<uint8_t>(0xa0 + i);
        Bytes ct(plain.size());
        EXPECT_TRUE(cipher.encrypt(ct.data(), plain.data(), plain.size(), iv));
        pkt.insert(pkt.end(), ct.begin(), ct.end());
        // The packet has no ICV yet, so resign appends one and removes nothing.
        resign(pkt, false);
        return pkt;
    }
    // Recomputes the ICV over everything before it (appending one when
    // the packet has none yet).
    void resign(Bytes& pkt, bool hasIcv = true) {
        if (hasIcv)
            pkt.resize(pkt.size() - icvLen());
        uint8_t icv[12];
        hmac.hmac(icv, pkt.data(), pkt.size());
        pkt.insert(pkt.end(), icv, icv + icvLen());
    }
    // Decrypted plaintext of one of our packets.
    Bytes open(const Bytes& pkt) {
        // The encrypted part's length. For example, a 52-byte AES packet with a 16-byte IV and a
        // 12-byte ICV has 52 - 8 - 16 - 12 = 16 bytes.
        size_t p = pkt.size() - 8 - ivLen() - icvLen();
        uint8_t iv[16];
        memcpy(iv, pkt.data() + 8, ivLen());
        Bytes plain(p);
        EXPECT_TRUE(cipher.decrypt(plain.data(), pkt.data() + 8 + ivLen(), p, iv));
        return plain;
    }
    // The packet is signed again, so a rewritten sequence number still authenticates and reaches
    // the replay check.
    void setSeq(Bytes& pkt, uint32_t seq) {
        pkt[4] = static_cast<uint8_t>(seq >> 24);
        pkt[5] = static_cast<uint8_t>(seq >> 16);
        pkt[6] = static_cast<uint8_t>(seq >> 8);
        pkt[7] = static_cast<uint8_t>(seq);
        resign(pkt);
    }

    uint32_t spi;
    TestSA out;
    IpsecQxSA in;
    CryptoKey cipher;
    HmacKey hmac;
};

// The sequence number is big-endian at bytes 4 to 7.
uint32_t seqOf(const Bytes& pkt) {
    return static_cast<uint32_t>(pkt[4]) << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7];
}

// The lengths bracket a padding boundary (13 and 14), the compression threshold (300 and 301) and
// the largest accepted inner packet (1949). Inputs above 600 bytes are constant so the compressors
// can shrink them.
TEST(Esp, EveryAlgorithmTripleRoundTrips) {
    for (int c = 0; c < CryptoAlg::kAlgCount; ++c)
        for (int h = 0; h < HmacAlg::kAlgCount; ++h)
            for (int z = 0; z < ComprAlg::kAlgCount; ++z) {
                SCOPED_TRACE("cipher " + std::to_string(c) + " hmac " + std::to_string(h) +
                             " compr " + std::to_string(z));
                Pair pr(params(c, h, z));
                for (size_t len : {1u, 13u, 14u, 300u, 301u, 1400u, 1949u}) {
                    Bytes inner = len > 600 ? Bytes(len, 0x41) : randomBytes(len, len);
                    Bytes esp = pr.encap(inner);
                    ASSERT_FALSE(esp.empty()) << len;
                    Bytes back;
                    ASSERT_EQ(pr.decap(esp, &back), static_cast<int>(len));
                    EXPECT_EQ(back, inner);
                }
                EXPECT_EQ(pr.in.droppedPackets(), 0u);
            }
}

// p is the encrypted plaintext's length and n the number of padding bytes. For cipher 2 they
// follow n = 16 - (len + 2) % 16: 13 gives 1, and 14 gives 16 because a full block is added. The
// cipher 0 and 3 cases expect no padding bytes.
TEST(Esp, PaddingAndSizes) {
    struct Case {
        int cipher;
        size_t len, p, n;
    };
    const Case cases[] = {
        {2, 13, 16, 1}, {2, 14, 32, 16}, {2, 30, 48, 16}, {5, 1, 16, 13},
        {5, 1400, 1408, 6}, {0, 13, 15, 0}, {3, 100, 102, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cipher) + "/" + std::to_string(c.len));
        Pair pr(params(c.cipher, 2, 0));
        Bytes inner = randomBytes(c.len, 7);
        Bytes esp = pr.encap(inner);
        // The 8-byte header, the IV, the encrypted plaintext and the 12-byte ICV of HMAC id 2.
        ASSERT_EQ(esp.size(), 8 + pr.ivLen() + c.p + 12);
        EXPECT_EQ(0, memcmp(esp.data(), &pr.spi, 4));
        Bytes plain = pr.open(esp);
        ASSERT_EQ(plain.size(), c.p);
        EXPECT_EQ(0, memcmp(plain.data(), inner.data(), c.len));
        for (size_t i = 0; i < c.n; ++i)
            EXPECT_EQ(plain[c.len + i], i + 1);
        EXPECT_EQ(plain[c.p - 2], c.n);
        // Next header 4 marks an uncompressed payload; the compression test expects 5 for a
        // compressed one.
        EXPECT_EQ(plain[c.p - 1], 4);
    }
}

TEST(Esp, IvIsFreshPerPacket) {
    Pair pr(params(2, 2, 0));
    Bytes inner(40, 1);
    Bytes a = pr.encap(inner), b = pr.encap(inner);
    // Bytes 8 to 23 are the 16-byte IV of cipher 2; the rest differs too, because the IV changes
    // the ciphertext.
    EXPECT_NE(Bytes(a.begin() + 8, a.begin() + 24), Bytes(b.begin() + 8, b.begin() + 24));
    EXPECT_NE(Bytes(a.begin() + 24, a.end()), Bytes(b.begin() + 24, b.end()));
}

TEST(Esp, SequenceNumbers) {
    Pair pr(params(2, 1, 0));
    Bytes inner(20, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        Bytes esp = pr.encap(inner);
        // The first packet carries 0, and the inbound counter then holds the next expected number.
        EXPECT_EQ(seqOf(esp), i);
        EXPECT_EQ(pr.decap(esp), 20);
        EXPECT_EQ(pr.in.sequence(), i + 1);
    }
    // With replay 0, every packet carries 0 and any number is accepted, repeats included.
    Pair off(params(2, 1, 0, 0));
    for (int i = 0; i < 3; ++i) {
        Bytes esp = off.encap(inner);
        EXPECT_EQ(seqOf(esp), 0u);
        EXPECT_EQ(off.decap(esp), 20);  // accepted every time
    }
    Bytes any = off.encap(inner);
    off.setSeq(any, 77);
    EXPECT_EQ(off.decap(any), 20);
    EXPECT_EQ(off.decap(any), 20);
}

// Bit 0 of the bitmap stands for next - 1 and bit k for next - 1 - k. For example, after 140 the
// counter is 141: 108 lies 32 behind 140, which is outside the 32-bit window, while 109 sets bit
// 31 and gives 0x80000001.
TEST(Esp, ReplayWindow) {
    struct Step {
        uint32_t seq;
        bool accepted;
        uint32_t next;  // counter afterwards
        uint32_t bitmap;
    };
    const std::vector<std::vector<Step>> tables = {
        // first packet, duplicate, next
        {{0, true, 1, 0x1}, {0, false, 1, 0x1}, {1, true, 2, 0x3}, {1, false, 2, 0x3}},
        // a jump drops the old bits; behind the window; the window's edge once
        {{100, true, 101, 0x1}, {140, true, 141, 0x1}, {108, false, 141, 0x1},
         {109, true, 141, 0x80000001}, {109, false, 141, 0x80000001}, {139, true, 141, 0x80000003}},
        // out of order inside the window
        {{5, true, 6, 0x1}, {3, true, 6, 0x5}, {4, true, 6, 0x7}, {3, false, 6, 0x7}},
        // a number high above a small counter is ahead, not behind
        {{100, true, 101, 0x1}, {0xFFFFFFF0u, true, 0xFFFFFFF1u, 0x1}, {100, false, 0xFFFFFFF1u, 0x1}},
        // the last number cannot enter the window
        {{0xFFFFFFFFu, false, 0, 0}},
    };
    for (size_t t = 0; t < tables.size(); ++t) {
        // Each table starts from a fresh SA pair, and one packet is re-sequenced for every step.
        Pair pr(params(2, 2, 0));
        Bytes esp = pr.encap(Bytes(30, 3));
        for (const Step& st : tables[t]) {
            SCOPED_TRACE("table " + std::to_string(t) + " seq " + std::to_string(st.seq));
            Bytes pkt = esp;
            pr.setSeq(pkt, st.seq);
            EXPECT_EQ(pr.decap(pkt) >= 0, st.accepted);
            EXPECT_EQ(pr.in.sequence(), st.next);
            EXPECT_EQ(pr.in.replayBitmap(), st.bitmap);
        }
    }
}

TEST(Esp, TamperingIsRefusedAndLeavesWindow) {
    for (int h : {1, 2}) {
        Pair pr(params(5, h, 0));
        ASSERT_EQ(pr.decap(pr.encap(Bytes(50, 1))), 50);  // window at 1
        Bytes good = pr.encap(Bytes(100, 9));
        // Both HMACs tested here have a 12-byte ICV.
        const size_t icvAt = good.size() - 12;
        // SPI, sequence number, IV, first and last ciphertext byte, ICV.
        for (size_t at : {size_t(0), size_t(5), size_t(8), size_t(23), size_t(24), icvAt - 1, icvAt,
                          good.size() - 1}) {
            SCOPED_TRACE("byte " + std::to_string(at));
            Bytes bad = good;
            // With a 16-byte IV, byte 23 is the last IV byte and byte 24 the first ciphertext
            // byte.
            bad[at] ^= 0x40;
            uint64_t dropped = pr.in.droppedPackets();
            EXPECT_EQ(pr.decap(bad), -1);
            EXPECT_EQ(pr.in.droppedPackets(), dropped + 1);
            // The window stays at 1 with bitmap 1, so a refused packet never advances it.
            EXPECT_EQ(pr.in.sequence(), 1u);
            EXPECT_EQ(pr.in.replayBitmap(), 1u);
        }
        Bytes shorter(good.begin(), good.end() - 1), longer = good;
        longer.push_back(0);
        EXPECT_EQ(pr.decap(shorter), -1);
        EXPECT_EQ(pr.decap(longer), -1);
        // The one-byte shorter and longer copies did not advance the window either, so the
        // untouched packet is still accepted.
        EXPECT_EQ(pr.decap(good), 100);
        EXPECT_EQ(pr.in.sequence(), 2u);
    }
}

TEST(Esp, LengthsCheckedBeforeDecrypting) {
    // Null cipher and no HMAC: nothing but the length checks stands in
    // the way.
    Pair pr(params(0, 0, 0));
    Bytes hdr(8);
    memcpy(hdr.data(), &pr.spi, 4);
    for (size_t extra : {0u, 1u}) {
        Bytes pkt = hdr;
        pkt.insert(pkt.end(), extra, 4);
        // An 8-byte header plus 0 or 1 bytes cannot hold the two trailer bytes.
        EXPECT_EQ(pr.decap(pkt), -1) << extra;  // no room for pad length and next header
    }
    EXPECT_EQ(pr.decap(Bytes(7, 0)), -1);
    // The two short bodies plus the 7-byte packet, which is shorter than the header.
    EXPECT_EQ(pr.in.droppedPackets(), 3u);

    // AES: ciphertext not a whole number of blocks, or larger than the
    // output room.
    Pair aes(params(2, 2, 0));
    Bytes esp = aes.encap(Bytes(100, 5));
    // Removes the ICV and one ciphertext byte, and resign then replaces the last 12 bytes with a
    // new ICV. For example, a 148-byte packet becomes 135 bytes with 99 ciphertext bytes.
    Bytes cut(esp.begin(), esp.end() - 13);
    aes.resign(cut);
    EXPECT_EQ(aes.decap(cut), -1);
    Bytes out(64);
    // The output room of 64 bytes is smaller than the 100-byte inner packet.
    EXPECT_EQ(aes.in.decapsulate(out.data(), esp.data(), esp.size(), out.size()), -1);
    // Neither refusal touched the window, so the original packet is still accepted afterwards.
    EXPECT_EQ(aes.in.sequence(), 0u);
    EXPECT_EQ(aes.decap(esp), 100);
}

TEST(Esp, PaddingAndNextHeaderChecks) {
    Pair pr(params(2, 2, 0));
    struct Case {
        const char* name;
        Bytes trailer;  // after a 10-byte payload, padded by the case itself
        int result;
    };
    auto block = [](std::initializer_list<uint8_t> tail) {
        Bytes b(10, 0x45);
        b.insert(b.end(), tail);
        return b;
    };
    const Case cases[] = {
        {"pad length zero", block({7, 7, 7, 7, 0, 4}), 14},  // other peers may send 0..255
        {"good padding", block({1, 2, 3, 4, 4, 4}), 10},
        {"wrong padding byte", block({1, 2, 9, 4, 4, 4}), -1},
        {"pad length beyond plaintext", block({1, 2, 3, 4, 200, 4}), -1},
        {"pad length just fits", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 4}, -1},
        {"unknown next header", block({1, 2, 3, 4, 4, 41}), -1},
        {"compressed with the null row is copied", block({1, 2, 3, 4, 4, 5}), 10},
    };
    // Each case gets a new sequence number, so the replay window never refuses a case.
    uint32_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.trailer.size(), 16u);
        EXPECT_EQ(pr.decap(pr.seal(c.trailer, seq++)), c.result);
    }
    // The whole plaintext as padding leaves an empty payload: refused.
    Bytes all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 4};
    EXPECT_EQ(pr.decap(pr.seal(all, seq++)), -1);
}

TEST(Esp, CompressionThresholdAndNextHeader) {
    struct Case {
        int compr;
        Bytes inner;
        uint8_t nextHeader;
    };
    const Case cases[] = {
        {1, Bytes(301, 0), 5},  {1, Bytes(300, 0), 4},  {2, Bytes(301, 0), 5},
        {2, Bytes(1400, 0), 5}, {1, Bytes(1400, 0), 5}, {1, randomBytes(1400, 4), 4},
        {2, randomBytes(1400, 5), 4}, {0, Bytes(1400, 0), 4},
        // Incompressible near the buffer's limit: LZO's worst case would not
        // fit, so the packet travels uncompressed.
        {1, randomBytes(1949, 6), 4}, {2, randomBytes(1949, 7), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.compr) + "/" + std::to_string(c.inner.size()));
        Pair pr(params(2, 2, c.compr));
        Bytes esp = pr.encap(c.inner);
        ASSERT_FALSE(esp.empty());
        Bytes plain = pr.open(esp);
        EXPECT_EQ(plain.back(), c.nextHeader);
        if (c.nextHeader == 5) {
            // A compressed packet, whole ESP packet included, must be under half the inner size.
            EXPECT_LT(esp.size(), c.inner.size() / 2);
        }
        Bytes back;
        EXPECT_EQ(pr.decap(esp, &back), static_cast<int>(c.inner.size()));
        EXPECT_EQ(back, c.inner);
    }
}

TEST(Esp, DecompressionBeyondBufferRefused) {
    // A peer's compressed payload that would inflate past 2000 bytes.
    Pair pr(params(2, 2, 2));
    Bytes big(3000, 0);
    Bytes packed(2000);
    Compressor z(2);
    size_t n = z.compress(packed.data(), packed.size(), big.data(), big.size());
    ASSERT_GT(n, 0u);
    packed.resize(n);
    // p is a whole number of blocks with room for the two trailer bytes, and it always adds 1 to
    // 16 padding bytes; for example, n + 2 = 32 gives 48.
    size_t p = 16 * ((n + 2) / 16 + 1);
    Bytes plain = packed;
    for (size_t i = 1; plain.size() < p - 2; ++i)
        plain.push_back(static_cast<uint8_t>(i));
    // The pad length and next header 5 mark the payload as compressed.
    plain.push_back(static_cast<uint8_t>(p - 2 - n));
    plain.push_back(5);
    EXPECT_EQ(pr.decap(pr.seal(plain, 0)), -1);
    // The refusal left the window untouched.
    EXPECT_EQ(pr.in.sequence(), 0u);
}

TEST(Esp, TooLargeAndExhaustedRefusedOnSending) {
    Pair pr(params(2, 2, 0));
    // 1949 bytes is the largest inner packet accepted; one byte more is refused.
    EXPECT_FALSE(pr.encap(Bytes(1949, 1)).empty());
    EXPECT_TRUE(pr.encap(Bytes(1950, 1)).empty());

    pr.out.setSequence(0xFFFFFFFDu);
    Bytes a = pr.encap(Bytes(10, 1));
    EXPECT_EQ(seqOf(a), 0xFFFFFFFDu);
    EXPECT_FALSE(pr.out.exhausted());
    Bytes b = pr.encap(Bytes(10, 1));
    EXPECT_EQ(seqOf(b), 0xFFFFFFFEu);
    // After 0xFFFFFFFE is sent the SA is exhausted, so 0xFFFFFFFF is never sent, matching the
    // inbound refusal of that number.
    EXPECT_TRUE(pr.out.exhausted());
    EXPECT_TRUE(pr.encap(Bytes(10, 1)).empty());
}

TEST(Esp, BufferForms) {
    Pair pr(params(2, 2, 1));
    Bytes inner = randomBytes(500, 8);
    TLVBuffer pkt;
    pkt.append(inner.data(), static_cast<unsigned>(inner.size()));
    TLVBuffer keep = pkt;  // a sharer sees no change
    ASSERT_TRUE(pr.out.encapsulate(pkt));
    // 500 random bytes stay uncompressed: 500 + 2 leaves 6 in the last block, so 10 padding bytes
    // give 512.
    EXPECT_EQ(pkt.size(), 8 + 16 + 512 + 12u);
    EXPECT_EQ(keep.size(), 500u);
    EXPECT_EQ(0, memcmp(keep.data(), inner.data(), 500));

    // A refused packet leaves the buffer as it was.
    TLVBuffer bad = pkt;
    bad.data();  // shared: copy before changing
    Bytes badBytes(pkt.data(), pkt.data() + pkt.size());
    // Byte 30 is inside the ciphertext, so authentication refuses the packet.
    badBytes[30] ^= 1;
    TLVBuffer badBuf;
    badBuf.append(badBytes.data(), static_cast<unsigned>(badBytes.size()));
    EXPECT_FALSE(pr.in.decapsulate(badBuf));
    EXPECT_EQ(Bytes(badBuf.data(), badBuf.data() + badBuf.size()), badBytes);

    // A view of received bytes is accepted and turns into owned storage.
    Bytes wire(pkt.data(), pkt.data() + pkt.size());
    TLVBuffer view(wire.data(), static_cast<unsigned>(wire.size()));
    ASSERT_TRUE(pr.in.decapsulate(view));
    EXPECT_FALSE(view.isView());
    EXPECT_EQ(Bytes(view.data(), view.data() + view.size()), inner);
    // Decapsulating a view leaves the received bytes themselves unchanged.
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), Bytes(pkt.data(), pkt.data() + pkt.size()));
}

TEST(SaTable, ReserveInstallLookupRemove) {
    uint32_t spi = IpsecSA::allocateSpi();
    ASSERT_NE(spi, 0u);
    // Reserved SPIs are stored in network order and read back as at least 256.
    EXPECT_GE(ntohl(spi), 256u);
    EXPECT_EQ(IpsecSA::lookupSA(spi), nullptr);  // reserved only
    {
        IpsecQxSA sa(kIpsecInbound, params(2, 2, 0), spi, kKeys, nullptr);
        EXPECT_EQ(IpsecSA::lookupSA(spi), &sa);
        // The SPI differing only in bit 31 is another SPI.
        EXPECT_EQ(IpsecSA::lookupSA(spi ^ 0x80000000u), nullptr);
        IpsecQxSA outSa(kIpsecOutbound, params(2, 2, 0), spi ^ 1u, kKeys, nullptr);
        EXPECT_EQ(IpsecSA::lookupSA(spi ^ 1u), nullptr);  // outbound SAs stay out
    }
    EXPECT_EQ(IpsecSA::lookupSA(spi), nullptr);
    // Destroying the SA also removes its map entry.
    EXPECT_EQ(g_inSaMap.get(static_cast<int>(spi)), nullptr);

    uint32_t other = IpsecSA::allocateSpi();
    ASSERT_NE(other, 0u);
    EXPECT_EQ(IpsecSA::lookupSA(other), nullptr);
    IpsecSA::deallocateSpi(other);
    // Releasing a reservation removes its entry, so the SPI can no longer be installed.
    EXPECT_EQ(g_inSaMap.getItem(static_cast<int>(other)), nullptr);
}

TEST(SaTable, ManyReservationsAreDistinctAndValid) {
    std::vector<uint32_t> spis;
    for (int i = 0; i < 500; ++i) {
        uint32_t s = IpsecSA::allocateSpi();
        ASSERT_NE(s, 0u);
        EXPECT_GE(ntohl(s), 256u);
        for (uint32_t t : spis) {
            ASSERT_NE(s, t);
            // No two reservations may differ only in bit 31, since lookups treat such SPIs as
            // different.
            ASSERT_NE(s, t ^ 0x80000000u);
        }
        spis.push_back(s);
    }
    for (uint32_t s : spis)
        IpsecSA::deallocateSpi(s);
    // An empty map afterwards shows each reservation was released and no SA from earlier tests
    // remains.
    EXPECT_EQ(g_inSaMap.count(), 0);
}

TEST(SaTableDeath, InstallNeedsReservation) {
    // Installing an inbound SA on an SPI that was never reserved fails an assertion.
    EXPECT_DEATH(IpsecQxSA(kIpsecInbound, params(2, 2, 0), 0x01020304u, kKeys, nullptr),
                 "assertion failed");
}

}  // namespace
