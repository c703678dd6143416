// Round trips and limits of the compression table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipsec/compr.h"

namespace {

// Every byte zero: the most compressible input, expected to shrink to under half.
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Repeats the 50-byte request line and cuts the result to n bytes; for n = 1400 that is exactly 28
// copies, so resize cuts nothing.
std::vector<uint8_t> textBytes(size_t n) {
    const std::string line = "GET /index.html HTTP/1.1\r\nHost: intranet.example\r\n";
    std::vector<uint8_t> v;
    while (v.size() < n)
        v.insert(v.end(), line.begin(), line.end());
    v.resize(n);
    return v;
}

// Seeded, so each run sees the same bytes; each byte is the low 8 bits of one 32-bit draw.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// One compression input; shrinks marks inputs whose packed size must be under half their size.
struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
    bool shrinks;
};

// The single byte has shrinks false but, at 100 bytes or fewer, is not checked for growth either.
std::vector<Input> inputs() {
    return {
        {"zeros1400", zeros(1400), true},   {"text1400", textBytes(1400), true},
        {"zeros300", zeros(300), true},     {"zeros301", zeros(301), true},
        {"random1400", randomBytes(1400, 1), false}, {"random1949", randomBytes(1949, 2), false},
        {"one", zeros(1), false},
    };
}

// Each algorithm id, twice over the same Compressor, so state kept from the first pass must not
// change the second pass's results.
TEST(Compressor, RoundTripsBothAlgorithms) {
    for (int id : {1, 2}) {
        Compressor c(id);
        for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses the streams
            for (const Input& in : inputs()) {
                SCOPED_TRACE(std::string(in.name) + " id " + std::to_string(id));
                // Room for incompressible growth: size + size/16 + 67 + 64, e.g. 1949 + 121 + 67 +
                // 64 = 2201 bytes for the largest input.
                std::vector<uint8_t> packed(in.bytes.size() + in.bytes.size() / 16 + 67 + 64);
                size_t n = c.compress(packed.data(), packed.size(), in.bytes.data(), in.bytes.size());
                ASSERT_GT(n, 0u);
                if (in.shrinks) {
                    // For example, 1400 zeros must pack into fewer than 700 bytes.
                    EXPECT_LT(n, in.bytes.size() / 2);
                } else if (in.bytes.size() > 100) {
                    EXPECT_GT(n, in.bytes.size());  // random data grows
                }
                // 2000 bytes holds the largest input, 1949 bytes.
                std::vector<uint8_t> back(2000);
                // Only the n bytes compress returned are passed back in, so the packed size must
                // be exact.
                size_t m = c.decompress(back.data(), back.size(), packed.data(), n);
                ASSERT_EQ(m, in.bytes.size());
                EXPECT_EQ(0, memcmp(back.data(), in.bytes.data(), m));
            }
        }
    }
}

// A fresh Compressor with id 2 must give byte for byte the output of the stateless deflate row,
// and that output must decode through the row alone.
TEST(Compressor, DeflateStreamMatchesOneShot) {
    Compressor c(2);
    auto in = textBytes(1400);
    std::vector<uint8_t> a(2000), b(2000);
    size_t n = c.compress(a.data(), a.size(), in.data(), in.size());
    // Null state: the row's one-shot call.
    size_t m = ComprAlg::deflate().compress(nullptr, b.data(), b.size(), in.data(), in.size());
    ASSERT_GT(n, 0u);
    ASSERT_EQ(n, m);
    EXPECT_EQ(0, memcmp(a.data(), b.data(), n));
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(ComprAlg::deflate().decompress(nullptr, back.data(), back.size(), a.data(), n),
              in.size());
}

// Decompression into a buffer one byte short of the 1400 bytes it would produce must return 0.
TEST(Compressor, OutputBeyondCapacityFails) {
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        Compressor c(id);
        auto in = zeros(1400);
        std::vector<uint8_t> packed(2000);
        size_t n = c.compress(packed.data(), packed.size(), in.data(), in.size());
        ASSERT_GT(n, 0u);
        std::vector<uint8_t> back(1399);
        EXPECT_EQ(c.decompress(back.data(), back.size(), packed.data(), n), 0u);
        // Truncated or corrupt input fails too.
        back.resize(2000);
        // One byte short of the packed length.
        EXPECT_EQ(c.decompress(back.data(), back.size(), packed.data(), n - 1), 0u);
        // Every bit of the first packed byte flipped.
        packed[0] ^= 0xff;
        EXPECT_EQ(c.decompress(back.data(), back.size(), packed.data(), n), 0u);
    }
    // Deflate is bounded by its capacity on the way in as well.
    Compressor d(2);
    // Random bytes do not shrink, so a 1390-byte output buffer is too small for 1400 of them and
    // compress must return 0.
    auto rnd = randomBytes(1400, 3);
    std::vector<uint8_t> small(1390);
    EXPECT_EQ(d.compress(small.data(), small.size(), rnd.data(), rnd.size()), 0u);
}

// Id 0 copies bytes unchanged and refuses to decompress into less room than the input needs.
TEST(Compressor, NullRowCopies) {
    Compressor c(0);
    EXPECT_TRUE(c.isNull());
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
    EXPECT_EQ(c.compress(out, 4, in, 4), 4u);
    EXPECT_EQ(0, memcmp(in, out, 4));
    EXPECT_EQ(c.decompress(out, 3, in, 4), 0u);
    // The numbered ids and the named accessors give the same row objects.
    EXPECT_EQ(&ComprAlg::alg(1), &ComprAlg::lzo());
    EXPECT_EQ(&ComprAlg::alg(2), &ComprAlg::deflate());
    // Id 3 is outside the table and stops on the assertion.
    EXPECT_DEATH(ComprAlg::alg(3), "n >= 0 && n < kAlgCount");
}

}  // namespace
