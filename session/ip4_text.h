// Log arguments for IPv4 addresses held as 32-bit words in network byte
// order (the bytes as they lie in memory): QX_IP4(a) expands to the four
// bytes in memory order, for a "%u.%u.%u.%u" format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

inline unsigned QxIp4Byte(uint32_t addr, int i) {
    unsigned char b[4];
    memcpy(b, &addr, 4);
    return b[i];
}

#define QX_IP4(a) QxIp4Byte((a), 0), QxIp4Byte((a), 1), QxIp4Byte((a), 2), QxIp4Byte((a), 3)

// Dotted-quad text of an address word; buf holds at least 16 bytes.
inline const char* QxIp4Text(uint32_t addr, char* buf, size_t size) {
    snprintf(buf, size, "%u.%u.%u.%u", QX_IP4(addr));
    return buf;
}
