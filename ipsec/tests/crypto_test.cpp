// Known answers for the cipher and HMAC tables, and the random pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ipsec/crypto.h"

namespace {

// Two hex digits per byte, read in base 16; a trailing odd digit is dropped because the loop needs
// i + 1 < size.
std::vector<uint8_t> hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One CBC case: id selects the cipher row, and every other field is a hex string read with hex.
struct CbcCase {
    const char* name;
    int id;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// RFC 3602 cases 1 to 4 (AES-128-CBC) and NIST SP 800-38A F.2.5 (AES-256-CBC).
const CbcCase kCbcCases[] = {
    {"rfc3602_1", 2, "06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41",
     "53696e676c6520626c6f636b206d7367", "e353779c1079aeb82708942dbe77181a"},
    {"rfc3602_2", 2, "c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
    {"rfc3602_3", 2, "6c3ea0477630ce21a2ce334aa746c2cd", "c782dc4c098c66cbd9cd27d825682c81",
     "5468697320697320612034382d62797465206d657373616765202865786163746c7920332041455320626c6f636b7329",
     "d0a02b3836451753d493665d33f0e8862dea54cdb293abc7506939276772f8d5021c19216bad525c8579695d83ba2684"},
    {"rfc3602_4", 2, "56e47a38c5598974bc46903dba290349", "8ce82eefbea0da3c44699ed7db51b7d9",
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
     "c30e32ffedc0774e6aff6af0869f71aa0f3af07a9a31a9c684db207eb0ef8e4e35907aa632c3ffdf868bb7b29d3d46ad83ce9f9a102ee99d49a53e87f4c3da55"},
    {"sp800_38a_f25", 5, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Each case encrypts in place, decrypts, then encrypts again through a copy of the key, all from
// the same starting IV.
TEST(CryptoKey, CbcKnownAnswers) {
    for (const CbcCase& c : kCbcCases) {
        SCOPED_TRACE(c.name);
        auto key = hex(c.key), iv0 = hex(c.iv), plain = hex(c.plain), want = hex(c.cipher);
        // The key bytes are read from the pointer for as many bytes as the row's keyLength.
        CryptoKey k(c.id, key.data());
        // These checks confirm the case picked the row it means: 16 key bytes for id 2, 32 for id
        // 5, and a 16-byte block for both.
        ASSERT_EQ(k.alg().keyLength, key.size());
        ASSERT_EQ(k.alg().blockSize, 16u);

        std::vector<uint8_t> buf = plain;  // in place
        // A copy, because encrypt advances the IV it is given.
        std::vector<uint8_t> iv = iv0;
        ASSERT_TRUE(k.encrypt(buf.data(), buf.data(), buf.size(), iv.data()));
        EXPECT_EQ(buf, want);
        // The running IV ends as the last ciphertext block.
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), want.end() - 16));

        // Reset, because encryption left the IV at the last ciphertext block.
        iv = iv0;
        std::vector<uint8_t> back(buf.size());
        ASSERT_TRUE(k.decrypt(back.data(), buf.data(), buf.size(), iv.data()));
        EXPECT_EQ(back, plain);
        // Decryption leaves the IV at the last ciphertext block too, so a following call continues
        // the same chain.
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), want.end() - 16));

        // A copy carries the same schedules; a partial block is refused.
        CryptoKey copy(k);
        iv = iv0;
        buf = plain;
        ASSERT_TRUE(copy.encrypt(buf.data(), buf.data(), buf.size(), iv.data()));
        EXPECT_EQ(buf, want);
        // 15 is not a multiple of the 16-byte block, so encrypt returns false.
        EXPECT_FALSE(copy.encrypt(buf.data(), buf.data(), 15, iv.data()));
    }
}

// Every id in the list resolves to the null row: no key is read (hence nullptr), data is copied
// unchanged and the IV is left as it was.
TEST(CryptoKey, NullRowsCopyAndLeaveIv) {
    for (int id : {0, 1, 3, 4}) {
        CryptoKey k(id, nullptr);
        EXPECT_EQ(&k.alg(), &CryptoAlg::null());
        EXPECT_EQ(CryptoAlg::alg(id).blockSize, 0u);
        EXPECT_EQ(CryptoAlg::alg(id).keyLength, 0u);
        // iv[0] = 9 is a marker that shows the IV was not touched.
        uint8_t in[5] = {1, 2, 3, 4, 5}, out[5] = {}, iv[16] = {9};
        EXPECT_TRUE(k.encrypt(out, in, 5, iv));
        EXPECT_EQ(0, memcmp(in, out, 5));
        EXPECT_EQ(iv[0], 9);
        // In place this time, so out is both source and destination.
        EXPECT_TRUE(k.decrypt(out, out, 5, iv));
        EXPECT_EQ(0, memcmp(in, out, 5));
    }
    // Ids 2 to 5 and the named accessors give the same row objects.
    EXPECT_EQ(&CryptoAlg::aes(), &CryptoAlg::alg(2));
    EXPECT_EQ(&CryptoAlg::aes256(), &CryptoAlg::alg(5));
    EXPECT_EQ(&CryptoAlg::des(), &CryptoAlg::alg(3));
    EXPECT_EQ(&CryptoAlg::des3(), &CryptoAlg::alg(4));
}

// swap exchanges the rows, and assignment carries the key schedule as well as the row, so both
// keys encrypt equally.
TEST(CryptoKey, AssignAndSwap) {
    uint8_t k1[16] = {1}, k2[32] = {2};
    CryptoKey a(2, k1), b(5, k2);
    a.swap(b);
    EXPECT_EQ(&a.alg(), &CryptoAlg::aes256());
    EXPECT_EQ(&b.alg(), &CryptoAlg::aes());
    b = a;
    EXPECT_EQ(&b.alg(), &CryptoAlg::aes256());
    // The same zero block and zero IV go through both keys, so equal output shows that b took a's
    // key material.
    uint8_t x[16] = {}, y[16] = {}, iv1[16] = {}, iv2[16] = {};
    a.encrypt(x, x, 16, iv1);
    b.encrypt(y, y, 16, iv2);
    EXPECT_EQ(0, memcmp(x, y, 16));
}

// One HMAC case: id selects the digest row, and digest is the expected full digest in hex.
struct HmacCase {
    const char* name;
    int id;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* digest;
};

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
// Only the characters, without the terminating null.
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// RFC 2202 test cases 1 to 7 for both digests.
std::vector<HmacCase> rfc2202() {
    // The 25-byte key holding the values 1 to 25.
    std::vector<uint8_t> key25;
    for (int i = 1; i <= 25; ++i)
        key25.push_back(static_cast<uint8_t>(i));
    // Both messages are used with an 80-byte key, which is longer than the 64-byte block of MD5
    // and SHA-1.
    const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
    const char* big2 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    return {
        {"md5_1", 1, bytes(16, 0x0b), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"md5_2", 1, text("Jefe"), text("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {"md5_3", 1, bytes(16, 0xaa), bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"md5_4", 1, key25, bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {"md5_5", 1, bytes(16, 0x0c), text("Test With Truncation"),
         "56461ef2342edc00f9bab995690efd4c"},
        {"md5_6", 1, bytes(80, 0xaa), text(big), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"md5_7", 1, bytes(80, 0xaa), text(big2), "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"sha1_1", 2, bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"sha1_2", 2, text("Jefe"), text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"sha1_3", 2, bytes(20, 0xaa), bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"sha1_4", 2, key25, bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"sha1_5", 2, bytes(20, 0x0c), text("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"sha1_6", 2, bytes(80, 0xaa), text(big), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"sha1_7", 2, bytes(80, 0xaa), text(big2), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

// The row's hmac takes a key of any length; HmacKey takes exactly keyLength bytes, so only cases
// 1, 3 and 5 of each digest (16-byte MD5 keys, 20-byte SHA-1 keys) also test the truncated ICV.
TEST(Hmac, Rfc2202FullAndTruncated) {
    for (const HmacCase& c : rfc2202()) {
        SCOPED_TRACE(c.name);
        const HmacAlg& row = HmacAlg::alg(c.id);
        auto want = hex(c.digest);
        // 20 bytes holds either digest; the comparison covers want.size(): 16 bytes for MD5, 20
        // for SHA-1.
        uint8_t full[20] = {};
        row.hmac(c.data.data(), c.data.size(), c.key.data(), c.key.size(), full);
        EXPECT_EQ(0, memcmp(full, want.data(), want.size()));

        // The SA's key holds keyLength bytes; the cases with that key
        // length also give the 96-bit ICV (RFC 2403, RFC 2404).
        if (c.key.size() != row.keyLength)
            continue;
        HmacKey key(c.id, c.key.data());
        uint8_t icv[12] = {};
        // The ICV must equal the first 12 bytes of the full digest.
        key.hmac(icv, c.data.data(), c.data.size());
        EXPECT_EQ(0, memcmp(icv, want.data(), 12));
        EXPECT_TRUE(key.verify(icv, c.data.data(), c.data.size()));
        // The low bit of each of the 12 bytes is flipped in turn, and verify must reject every one
        // of them.
        for (int i = 0; i < 12; ++i) {
            uint8_t bad[12];
            memcpy(bad, icv, 12);
            bad[i] ^= 0x01;
            EXPECT_FALSE(key.verify(bad, c.data.data(), c.data.size()));
        }
        // A copy must produce the same ICV.
        HmacKey copy(key);
        uint8_t icv2[12] = {};
        copy.hmac(icv2, c.data.data(), c.data.size());
        EXPECT_EQ(0, memcmp(icv, icv2, 12));
    }
}

TEST(Hmac, TableRows) {
    EXPECT_EQ(HmacAlg::null().icvLength, 0u);
    EXPECT_EQ(HmacAlg::md5().keyLength, 16u);
    EXPECT_EQ(HmacAlg::md5().icvLength, 12u);
    EXPECT_EQ(HmacAlg::sha1().keyLength, 20u);
    EXPECT_EQ(HmacAlg::sha1().icvLength, 12u);
    EXPECT_EQ(&HmacAlg::alg(2), &HmacAlg::sha1());

    // The null row has icvLength 0, so hmac writes nothing and verify accepts any ICV.
    HmacKey none(0, nullptr);
    uint8_t out[12] = {7, 7};
    uint8_t data[3] = {1, 2, 3};
    none.hmac(out, data, 3);
    EXPECT_EQ(out[0], 7);  // nothing written
    EXPECT_TRUE(none.verify(out, data, 3));
}

// The pool holds 1024 bytes: 400 taken leaves 624, and 400 more leaves 224.
TEST(CryptoRandom, PoolAccounting) {
    CryptoRandom r;
    uint8_t a[400], b[400], c[400];
    EXPECT_EQ(r.poolLeft(), 0u);
    ASSERT_TRUE(r.getBytes(a, 400));  // refills
    EXPECT_EQ(r.poolLeft(), 624u);
    ASSERT_TRUE(r.getBytes(b, 400));  // next 400 of the same pool
    EXPECT_EQ(r.poolLeft(), 224u);
    // A request larger than what is left refills and takes all 400 from the new pool; 624 left
    // shows the 224 old bytes were not used, since splitting would have left 848.
    ASSERT_TRUE(r.getBytes(c, 400));  // only 224 left: refills again
    EXPECT_EQ(r.poolLeft(), 624u);
    EXPECT_NE(0, memcmp(a, b, 400));
    EXPECT_NE(0, memcmp(b, c, 400));

    std::vector<uint8_t> big(1025, 0);
    // A 1025-byte request is served without the pool, so the pool's count stays at 624.
    ASSERT_TRUE(r.getBytes(big.data(), big.size()));  // bypasses the pool
    EXPECT_EQ(r.poolLeft(), 624u);
    EXPECT_NE(big, std::vector<uint8_t>(1025, 0));
}

// Id 6 is one past the cipher ids 0 to 5 used above, and -1 is below the HMAC table; both stop on
// the same assertion.
TEST(CryptoRandomDeath, OutOfTableIdStops) {
    EXPECT_DEATH(CryptoAlg::alg(6), "n >= 0 && n < kAlgCount");
    EXPECT_DEATH(HmacAlg::alg(-1), "n >= 0 && n < kAlgCount");
}

}  // namespace
