#include "foundation/log_escape.h"

#include <cstring>

namespace {

const char kEllipsis[] = "...";

}  // namespace

const char* DSLogEscape(const char* text, size_t length, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!text) {
        strncpy(out, "(null)", size - 1);
        out[size - 1] = '\0';
        return out;
    }
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[4];
        size_t n;
        if (c == '\\') {
            piece[0] = piece[1] = '\\';
            n = 2;
        } else if (c >= 0x20 && c < 0x7f) {
            piece[0] = static_cast<char>(c);
            n = 1;
        } else {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = kHex[c >> 4];
            piece[3] = kHex[c & 15];
            n = 4;
        }
        // Room for this piece, and for the ellipsis should more follow.
        size_t reserve = i + 1 < length ? sizeof(kEllipsis) - 1 : 0;
        if (o + n + reserve + 1 > size) {
            size_t keep = size - 1 < sizeof(kEllipsis) - 1 ? 0 : size - sizeof(kEllipsis);
            if (o > keep) o = keep;
            for (size_t k = 0; k + 1 < sizeof(kEllipsis) && o + 1 < size; ++k) out[o++] = kEllipsis[k];
            out[o] = '\0';
            return out;
        }
        memcpy(out + o, piece, n);
        o += n;
    }
    out[o] = '\0';
    return out;
}

const char* DSLogEscape(const char* text, char* out, size_t size) {
    return DSLogEscape(text, text ? strlen(text) : 0, out, size);
}
