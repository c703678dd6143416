// RouteEntry: one IPv4 route as the route monitor keeps it. Addresses and
// masks are 32-bit words in network byte order (the bytes as they lie in
// memory, as "/proc/net/route" prints them).
#pragma once

#include <cstdint>
#include <cstring>

struct RouteEntry {
    uint32_t dest = 0;
    uint32_t mask = 0;     // all-ones: a host route
    uint32_t gateway = 0;  // 0: the destination is on the interface's link
    uint32_t ifId = 0;     // the kernel's index of the interface; 0 for the tunnel's routes
    uint32_t metric = 0;
    unsigned char ifName[16] = {};  // NUL-terminated, empty when the route names none
    // A system route kept on a list for accounting only (an existing host
    // route to the next hop, an existing route equal to an exclude
    // network): it was never changed, so the restore leaves it alone.
    bool untouched = false;

    bool sameRoute(const RouteEntry& o) const {
        return dest == o.dest && mask == o.mask && gateway == o.gateway;
    }
    bool sameName(const RouteEntry& o) const { return memcmp(ifName, o.ifName, sizeof ifName) == 0; }
    void setName(const unsigned char* name) {
        memset(ifName, 0, sizeof ifName);
        if (name)
            for (size_t i = 0; i + 1 < sizeof ifName && name[i]; ++i)
                ifName[i] = name[i];
    }
};

const uint32_t kHostMask = 0xffffffffu;
