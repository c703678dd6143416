// Option values as both programs read them from their command lines.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <string>

namespace signin {

// A certificate pin: 32 (MD5) or 64 (SHA-256) hexadecimal digits of either
// case, returned in lower case; false for anything else.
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

// A port as typed: decimal digits only (so the text can travel as it is),
// 1 to 65535.
inline bool parsePort(const char* text, uint16_t* port) {
    if (!*text) return false;
    unsigned long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (unsigned long)(*p - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *port = (uint16_t)value;
    return true;
}

// A log level as the service's -L takes it: a decimal number from 0 to 5
// (digits only, leading zeros allowed); false for anything else.
inline bool parseUserLogLevelStrictly(const char* text, int* level) {
    if (!*text) return false;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > 5) return false;
    }
    *level = value;
    return true;
}

// A user log level as strtol reads it; one outside 0-5 becomes 3 (the Java
// library's arguments).
inline int parseUserLogLevel(const char* text) {
    long n = strtol(text, nullptr, 10);
    return n < 0 || n > 5 ? 3 : (int)n;
}

}  // namespace signin
