// Big-endian reads and writes of 16- and 32-bit numbers, byte by byte, so
// they work at any alignment and on any host byte order.
#pragma once

#include <cstdint>

inline uint16_t DSGetBE16(unsigned char const* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t DSGetBE32(unsigned char const* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void DSPutBE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void DSPutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
