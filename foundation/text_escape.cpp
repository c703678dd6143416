#include "foundation/text_escape.h"

#include <cstring>

namespace {

// One character of the text: its bytes, and whether it is escaped.
struct Unit {
    size_t bytes;
    bool escaped;
};

// The length of the valid UTF-8 sequence at `s` (shortest form, no
// surrogates, at most U+10FFFF) and its code point, or 0 when the byte at
// `s` begins none.
size_t utf8Sequence(const unsigned char* s, size_t left, unsigned* codePoint) {
    const unsigned char b = s[0];
    size_t n;
    unsigned cp, min;
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2, cp = b & 0x1fu, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3, cp = b & 0x0fu, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4, cp = b & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((s[k] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (s[k] & 0x3fu);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    *codePoint = cp;
    return n;
}

// Printable ASCII but the backslash, and the tab: the bytes most text is
// made of, taken in runs without looking further.
inline bool plainAscii(unsigned char b) {
    return (b >= 0x20 && b < 0x7f && b != '\\') || b == '\t';
}

Unit unitAt(const unsigned char* s, size_t left) {
    const unsigned char b = s[0];
    if (b < 0x80) return {1, (b < 0x20 && b != '\t') || b == 0x7f || b == '\\'};
    unsigned cp = 0;
    const size_t n = utf8Sequence(s, left, &cp);
    if (n == 0) return {1, b <= 0x9f};
    return {n, cp <= 0x9f || cp == 0x2028 || cp == 0x2029};
}

}  // namespace

size_t DSEscapedPrefix(const char* text, size_t length, size_t room, size_t* width) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, w = 0;
    while (i < length) {
        if (plainAscii(s[i])) {
            if (w == room) break;
            ++w, ++i;
            continue;
        }
        const Unit u = unitAt(s + i, length - i);
        const size_t need = u.escaped ? 4 * u.bytes : u.bytes;
        if (need > room - w) break;
        w += need;
        i += u.bytes;
    }
    *width = w;
    return i;
}

size_t DSEscapedLength(const char* text, size_t length) {
    size_t width = 0;
    DSEscapedPrefix(text, length, static_cast<size_t>(-1), &width);
    return width;
}

size_t DSEscapeText(const char* text, size_t length, char* out, size_t room, size_t* consumed) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, o = 0;
    while (i < length) {
        if (plainAscii(s[i])) {
            size_t run = 1;
            while (i + run < length && run < room - o && plainAscii(s[i + run])) ++run;
            if (run > room - o) break;
            memmove(out + o, s + i, run);  // out may lie before s + i in the same buffer
            o += run, i += run;
            continue;
        }
        const Unit u = unitAt(s + i, length - i);
        const size_t need = u.escaped ? 4 * u.bytes : u.bytes;
        if (need > room - o) break;
        // The unit's bytes, read before any of its output is written.
        unsigned char bytes[4];
        memcpy(bytes, s + i, u.bytes);
        for (size_t k = 0; k < u.bytes; ++k) {
            if (u.escaped) {
                out[o++] = '\\';
                out[o++] = 'x';
                out[o++] = kHex[bytes[k] >> 4];
                out[o++] = kHex[bytes[k] & 15];
            } else {
                out[o++] = static_cast<char>(bytes[k]);
            }
        }
        i += u.bytes;
    }
    if (consumed) *consumed = i;
    return o;
}

namespace {

std::string escapedCopy(const char* text, size_t length) {
    std::string out(DSEscapedLength(text, length), '\0');
    if (!out.empty()) DSEscapeText(text, length, &out[0], out.size());
    return out;
}

}  // namespace

std::string DSEscaped(const std::string& text) { return escapedCopy(text.data(), text.size()); }

std::string DSEscaped(const char* text) {
    return text ? escapedCopy(text, strlen(text)) : std::string();
}
