/*
 * Scans the name once, accepting only letters, digits, '-' and '.', with no empty label, no label
 * over 63 characters and no more than 253 characters in all.
 */
#include "session/dns_name.h"

namespace {

constexpr int kMaxName = 253;
constexpr int kMaxLabel = 63;

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
}

}  // namespace

bool isValidDnsName(const char* name) {
    if (!name || !*name)
        return false;
    int total = 0, label = 0;
    for (const char* p = name; *p; ++p) {
        // Dots count toward the total, so "ab.c" counts as 4.
        if (++total > kMaxName)
            return false;
        if (*p == '.') {
            if (label == 0)
                return false;  // empty label: leading dot or ".."
            label = 0;
        } else if (!isNameChar(*p) || ++label > kMaxLabel) {
            return false;
        }
    }
    // A trailing dot leaves the last label at 0 and is refused, so "a.b." fails while "a.b"
    // passes.
    return label != 0;  // no trailing dot
}
