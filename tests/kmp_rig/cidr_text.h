// "a.b.c.d/prefix" on the test programs' command lines.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kmprig {

// The address (host byte order) and prefix of `text`; false when it is not
// a dotted IPv4 address with a prefix of 0-32.
inline bool parseCidr(const std::string& text, uint32_t* addr, int* prefix) {
    const size_t slash = text.find('/');
    in_addr a;
    if (slash == std::string::npos || inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    *prefix = atoi(text.c_str() + slash + 1);
    return *prefix >= 0 && *prefix <= 32;
}

// The netmask (host byte order) of a prefix length.
inline uint32_t maskOf(int prefix) { return prefix ? ~0u << (32 - prefix) : 0; }

}  // namespace kmprig
