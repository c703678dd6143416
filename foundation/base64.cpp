// RFC 4648 base64 with the standard alphabet and "=" padding.
#include "foundation/base64.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/mempool.h"

namespace {

// A character's index here is the 6-bit value it encodes.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kBad = 255;

// Value of each byte in the alphabet, kBad outside it. Indexed by the byte
// as unsigned char, so bytes above 127 land inside the table.
struct DecodeTable {
    unsigned char value[256];
    DecodeTable() {
        // Every byte starts as kBad and only the 64 alphabet characters get a value, so '=' and
        // NUL stay kBad.
        memset(value, kBad, sizeof value);
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
// Built once at static initialization, before any decode call.
const DecodeTable kDecode;

// Size of the encoding of n bytes with its NUL.
int64_t encodedSize(int64_t n) {
    // Four characters for each started group of three bytes, plus the NUL. For example, n = 4
    // gives (6 / 3) * 4 + 1 = 9, and n = 0 gives 1.
    return (n + 2) / 3 * 4 + 1;
}

}  // namespace

// Returns -1 and writes nothing when n is negative, a buffer is missing or outSize is below
// encodedSize(n); otherwise it returns 0.
int DSUtilEncode64(const char* data, int n, char* out, int outSize) {
    if (n < 0 || !out || (n > 0 && !data) || outSize < encodedSize(n))
        return -1;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    char* o = out;
    int i = 0;
    // Packs three bytes into 24 bits and emits four 6-bit indices. For example, "Man" is 0x4D616E,
    // whose indices 19, 22, 5 and 46 give "TWFu".
    for (; i + 3 <= n; i += 3) {
        uint32_t v =
            static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "=". For
    // example, "M" gives "TQ==".
    if (i < n) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return 0;
}

int DSUtilDecode64(const char* text, int n, char* out, int outSize, int* outLen) {
    // The text must be whole 4-character groups, and out must hold three bytes for each group.
    if (n < 0 || n % 4 != 0 || outSize < n / 4 * 3 || (n > 0 && (!text || !out)))
        return -1;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    int result = 0;
    int len = 0;
    for (int i = 0; i < n; i += 4) {
        unsigned char v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = kDecode.value[in[i + k]];
        // A pad in the third place ends the text after one byte of this
        // group, in the fourth after two.
        int bytes = in[i + 2] == '=' ? 1 : in[i + 3] == '=' ? 2 : 3;
        // Only the characters before the padding are checked against the table.
        int used = bytes + 1;
        for (int k = 0; k < used; ++k) {
            if (v[k] == kBad)
                result = -1;  // garbage bytes, but decoding goes on
        }
        // Bytes are written even when the group held a bad character. The error shows only in the
        // return value.
        out[len++] = static_cast<char>(v[0] << 2 | v[1] >> 4);
        if (bytes > 1)
            out[len++] = static_cast<char>(v[1] << 4 | v[2] >> 2);
        if (bytes > 2)
            out[len++] = static_cast<char>(v[2] << 6 | v[3]);
        // A padded group ends decoding, so any groups after it are ignored.
        if (bytes < 3)
            break;
    }
    if (outLen)
        *outLen = len;
    // Returns 0, or -1 if any checked character lay outside the alphabet.
    return result;
}

// n == -1 means data is a NUL-terminated string. The result lives in the pool, and "" is returned
// on any failure.
const char* DSUtilEncode64(DSUtilMemPool* pool, const char* data, int n) {
    if (!pool || !data)
        return "";
    if (n == -1) {
        size_t len = strlen(data);
        if (len > static_cast<size_t>(INT_MAX))
            return "";
        n = static_cast<int>(len);
    }
    // A negative n other than -1 gives size 0 and an empty result.
    int64_t size = n < 0 ? 0 : encodedSize(n);
    if (size <= 0 || size > INT_MAX)
        return "";
    // n = 0 still allocates one byte, which holds only the NUL.
    auto* out = static_cast<char*>(pool->allocate(static_cast<int>(size)));
    if (!out || DSUtilEncode64(data, n, out, static_cast<int>(size)) != 0)
        return "";
    return out;
}

// n == -1 takes strlen(text). On failure the result is "" and *outLen stays 0.
const char* DSUtilDecode64(DSUtilMemPool* pool, const char* text, int n, int* outLen) {
    if (outLen)
        *outLen = 0;
    if (!pool || !text)
        return "";
    if (n == -1) {
        size_t len = strlen(text);
        if (len > static_cast<size_t>(INT_MAX))
            return "";
        n = static_cast<int>(len);
    }
    if (n < 0)
        return "";
    // Three bytes for each started group plus one for the NUL. For example, n = 8 gives 7.
    int64_t size = (static_cast<int64_t>(n) + 3) / 4 * 3 + 1;
    if (size > INT_MAX)
        return "";
    auto* out = static_cast<char*>(pool->allocate(static_cast<int>(size)));
    if (!out)
        return "";
    int len = 0;
    // A length that is not a multiple of four, or a bad character, gives "" and no partial result.
    if (DSUtilDecode64(text, n, out, static_cast<int>(size), &len) != 0)
        return "";
    // The NUL lets the result be used as a C string when the decoded data holds no NUL bytes.
    out[len] = '\0';
    if (outLen)
        *outLen = len;
    return out;
}
