// The walk over the route attributes (struct rtattr) of one rtnetlink
// message, shared by the readers of the kernel's address and route
// messages.
//
// Contract: pure; reads only data[start, end) and stops at the first
// attribute whose length is too small or runs past end.
#pragma once

#include <linux/rtnetlink.h>
#include <string.h>

#include <cstddef>

// Calls fn(type, value, valueLength) for every attribute in data[start, end).
template <class Fn>
void NetlinkForEachAttr(const unsigned char* data, size_t start, size_t end, Fn fn) {
    for (size_t off = start; off < end && end - off >= sizeof(struct rtattr);) {
        struct rtattr rta;
        memcpy(&rta, data + off, sizeof rta);
        const size_t rlen = rta.rta_len;
        if (rlen < sizeof rta || rlen > end - off)
            return;
        fn(rta.rta_type, data + off + sizeof rta, rlen - sizeof rta);
        const size_t step = RTA_ALIGN(rlen);
        if (step > end - off)
            return;
        off += step;
    }
}
