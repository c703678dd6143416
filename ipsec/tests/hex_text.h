// Lower-case hex of a byte run, for handing keys to the Python peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string hexText(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
