/*
 * Escapes text into a bounded buffer through DSEscapeText; when not all of it fits, the escaping
 * is redone into a shorter space so that "..." follows the last whole character.
 */
#include "foundation/log_escape.h"

#include <cstring>

#include "foundation/text_escape.h"

namespace {

const char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof(kEllipsis) - 1;

}  // namespace

const char* DSLogEscape(const char* text, size_t length, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!text) text = "(null)", length = strlen(text);
    size_t consumed = 0;
    size_t o = DSEscapeText(text, length, out, size - 1, &consumed);
    if (consumed < length) {
        // Cut: room for the ellipsis, taken from whole characters.
        const size_t keep = size - 1 > kEllipsisLength ? size - 1 - kEllipsisLength : 0;
        o = DSEscapeText(text, length, out, keep);
        for (size_t k = 0; k < kEllipsisLength && o + 1 < size; ++k) out[o++] = kEllipsis[k];
    }
    out[o] = '\0';
    return out;
}

const char* DSLogEscape(const char* text, char* out, size_t size) {
    return DSLogEscape(text, text ? strlen(text) : 0, out, size);
}
