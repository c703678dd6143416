/*
 * Exercises DSUtilEncode64 and DSUtilDecode64 in two forms: one writes into a caller's buffer and
 * returns 0 or -1, the other takes a DSUtilMemPool and returns pooled text. The tests pin down
 * fixed vectors, the room each call needs, which inputs decoding refuses, and random round trips.
 * They also check that the pool form returns an empty string, with the length set to 0, when it
 * fails or when the pool is full. The buffer form is expected to leave the output untouched
 * whenever it refuses for lack of room.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/mempool.h"
#include "pool_fill.h"

namespace {

// The input bytes and the text their encoding must produce.
struct Vector {
    std::string plain;
    std::string text;
};

// RFC 4648, section 10, and a few with high-bit bytes.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"abc", "YWJj"},
    {std::string("\xff\xfe\xfd", 3), "//79"},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
    {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="},
};

std::string encode(const std::string& plain) {
    // The buffer is prefilled with '#' and is large enough for the padded text and its NUL; 4
    // input bytes get 4/3*4+8 = 12 bytes, and the encoding needs 9.
    std::vector<char> out(plain.size() / 3 * 4 + 8, '#');
    int rc = DSUtilEncode64(plain.data(), static_cast<int>(plain.size()), out.data(),
                            static_cast<int>(out.size()));
    // A failed call yields "<error>", which then shows up in the mismatch message.
    return rc == 0 ? std::string(out.data()) : "<error>";
}

TEST(Base64, EncodesTheVectors) {
    for (const Vector& c : kVectors)
        EXPECT_EQ(encode(c.plain), c.text) << c.text;
}

TEST(Base64, DecodesTheVectors) {
    for (const Vector& c : kVectors) {
        // Room for every whole group; "Zm9vYmE=" gets 8/4*3+1 = 7 bytes.
        std::vector<char> out(c.text.size() / 4 * 3 + 1, '#');
        int len = -1;
        EXPECT_EQ(DSUtilDecode64(c.text.data(), static_cast<int>(c.text.size()), out.data(),
                                 static_cast<int>(out.size()), &len),
                  0)
            << c.text;
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(len)), c.plain) << c.text;
    }
}

TEST(Base64, EncodeNeedsRoomForTheTextAndItsNul) {
    char out[16];
    memset(out, '#', sizeof out);
    // An empty input needs exactly one byte, for the NUL.
    EXPECT_EQ(DSUtilEncode64("", 0, out, 1), 0);
    EXPECT_EQ(out[0], '\0');
    memset(out, '#', sizeof out);
    // The 8 characters of the text plus the NUL make 9, so 8 is refused and out keeps its '#'.
    EXPECT_EQ(DSUtilEncode64("abcd", 4, out, 8), -1);  // needs 9
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(DSUtilEncode64("abcd", 4, out, 9), 0);
    EXPECT_STREQ(out, "YWJjZA==");
    // A negative input length is refused.
    EXPECT_EQ(DSUtilEncode64("abc", -1, out, 16), -1);
}

TEST(Base64, DecodeRefusals) {
    struct Case {
        const char* text;
        int outSize;
        int rc;
        int len;  // -1: not written
    };
    const Case cases[] = {
        {"Zm9", 8, -1, -1},       // not a multiple of 4
        {"Zm9vYg=", 8, -1, -1},   // not a multiple of 4
        {"Zm9vYmFy", 5, -1, -1},  // needs 6
        {"YQ==", 1, -1, -1},      // needs 3 (the whole group)
        {"YQ==", 3, 0, 1},        // "=" in the third place: one byte
        {"YQ=x", 3, 0, 1},       {"YWI=", 3, 0, 2},
        {"YQ==Zm9v", 6, 0, 1},   // decoding ends at the pad
        {"Zm9v!mFy", 6, -1, 6},  // outside the alphabet: -1, decoding goes on
        {"=QAA", 3, -1, 3},
    };
    for (const Case& c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        int len = -1;
        EXPECT_EQ(DSUtilDecode64(c.text, static_cast<int>(strlen(c.text)), out, c.outSize, &len),
                  c.rc)
            << c.text;
        EXPECT_EQ(len, c.len) << c.text;
        // A refusal that leaves len unwritten must also leave out unwritten.
        if (c.len == -1) {
            EXPECT_EQ(out[0], '#');
        }
    }
}

TEST(Base64, HighBitCharactersAreOutsideTheAlphabet) {
    // The decoding table used to be indexed with signed characters, reading
    // in front of it for bytes above 127.
    for (int b = 128; b < 256; ++b) {
        // Three characters from the alphabet, then one byte from 128 to 255 in the last place.
        char text[5] = {'Q', 'U', 'F', static_cast<char>(b), 0};
        char out[3];
        int len = 0;
        EXPECT_EQ(DSUtilDecode64(text, 4, out, 3, &len), -1) << b;
    }
}

TEST(Base64, RandomRoundTrip) {
    // A fixed seed makes every run use the same inputs, with lengths from 0 to 199.
    std::mt19937 rng(4648);
    DSUtilMemPool pool;
    for (int i = 0; i < 300; ++i) {
        std::string plain(rng() % 200, '\0');
        for (char& ch : plain)
            ch = static_cast<char>(rng());
        std::string text = encode(plain);
        ASSERT_EQ(text.size() % 4, 0u);
        std::vector<char> out(text.size() / 4 * 3 + 1);
        int len = -1;
        ASSERT_EQ(DSUtilDecode64(text.data(), static_cast<int>(text.size()), out.data(),
                                 static_cast<int>(out.size()), &len),
                  0);
        ASSERT_EQ(std::string(out.data(), static_cast<size_t>(len)), plain);

        // The pool form must agree with the buffer form; a length of -1 makes the pool decoder
        // take the text up to its NUL.
        const char* pooled = DSUtilEncode64(&pool, plain.data(), static_cast<int>(plain.size()));
        ASSERT_EQ(text, pooled);
        int plen = -1;
        const char* back = DSUtilDecode64(&pool, pooled, -1, &plen);
        ASSERT_EQ(std::string(back, static_cast<size_t>(plen)), plain);
        // The pooled result is NUL-terminated right after its plen bytes.
        ASSERT_EQ(back[plen], '\0');
    }
}

TEST(Base64, PoolForms) {
    DSUtilMemPool pool;
    EXPECT_STREQ(DSUtilEncode64(&pool, "foob", -1), "Zm9vYg==");
    // An explicit length of 3 encodes only "foo".
    EXPECT_STREQ(DSUtilEncode64(&pool, "foobar", 3), "Zm9v");
    int len = -1;
    EXPECT_STREQ(DSUtilDecode64(&pool, "Zm9vYmE=", -1, &len), "fooba");
    EXPECT_EQ(len, 5);
    // Unlike the buffer form, a character outside the alphabet gives an empty string and a length
    // of 0.
    EXPECT_STREQ(DSUtilDecode64(&pool, "Zm9v*mE=", -1, &len), "");
    EXPECT_EQ(len, 0);
    len = -1;
    EXPECT_STREQ(DSUtilDecode64(&pool, "Zm9vY", -1, &len), "");
    EXPECT_EQ(len, 0);
    // A length of 4 limits decoding to the first group, and a null length pointer is accepted.
    EXPECT_STREQ(DSUtilDecode64(&pool, "Zm9vYmE=", 4, nullptr), "foo");
    EXPECT_STREQ(DSUtilEncode64(&pool, "x", -2), "");

    // Once the pool is full, both forms must fail with an empty result.
    fillPoolToLimit(pool);
    EXPECT_STREQ(DSUtilEncode64(&pool, "foobar", -1), "");
    EXPECT_STREQ(DSUtilDecode64(&pool, "Zm9v", -1, &len), "");
    EXPECT_EQ(len, 0);
}

}  // namespace
