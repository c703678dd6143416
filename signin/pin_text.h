// A certificate pin as a person or the Java side types it.
#pragma once

#include <string>

namespace signin {

// 32 (MD5) or 64 (SHA-256) hexadecimal digits of either case, returned in
// lower case; false for anything else.
inline bool normalizePin(const std::string& text, std::string* pin) {
    if (text.size() != 32 && text.size() != 64) return false;
    std::string lower;
    for (char c : text) {
        if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        lower += c;
    }
    *pin = lower;
    return true;
}

}  // namespace signin
