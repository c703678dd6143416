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

// Calls fn(type, value, valueLength, whole, wholeLength) for every
// attribute in data[start, end) while fn returns true; false when fn
// refused one, or an attribute is too short or runs past end (a trailing
// fragment too short for a header counts as such).
template <class Fn>
bool NetlinkWalkAttrs(const unsigned char* data, size_t start, size_t end, Fn fn) {
    for (size_t off = start; off < end;) {
        struct rtattr rta;
        if (end - off < sizeof rta)
            return false;
        memcpy(&rta, data + off, sizeof rta);
        const size_t rlen = rta.rta_len;
        if (rlen < sizeof rta || rlen > end - off)
            return false;
        if (!fn(rta.rta_type, data + off + sizeof rta, rlen - sizeof rta, data + off, rlen))
            return false;
        const size_t step = RTA_ALIGN(rlen);
        if (step > end - off)
            break;
        off += step;
    }
    return true;
}

// Calls fn(type, value, valueLength) for every attribute in data[start, end),
// stopping quietly at the first malformed one.
template <class Fn>
void NetlinkForEachAttr(const unsigned char* data, size_t start, size_t end, Fn fn) {
    NetlinkWalkAttrs(data, start, end,
                     [&fn](unsigned short type, const unsigned char* value, size_t len,
                           const unsigned char*, size_t) {
                         fn(type, value, len);
                         return true;
                     });
}
