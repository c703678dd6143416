// Checks on the IPv4 packets that cross the tun device, and the walk over
// packets that lie back to back in one buffer (the write path).
//
// Contract: pure functions over the bytes they are given; nothing is read
// outside [p, p + n). Everything that is not a whole, well-formed IPv4
// header with a total length that fits is refused: the kernel writes IPv6
// packets into a tun, and a gateway or a peer may send anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bigendian.h"

enum Ipv4Verdict {
    kIpv4Ok = 0,
    kIpv4TooShort,     // fewer than 20 bytes
    kIpv4NotIpv4,      // version is not 4, or the header length is below 5 words
    kIpv4BadTotalLen,  // total length below the header, or not what is there
};

const unsigned kIpv4MinHeader = 20;

inline Ipv4Verdict checkIpv4Header(const unsigned char* p, size_t n, unsigned* total) {
    if (n < kIpv4MinHeader)
        return kIpv4TooShort;
    const unsigned version = p[0] >> 4, words = p[0] & 0x0f;
    if (version != 4 || words < 5)
        return kIpv4NotIpv4;
    *total = DSGetBE16(p + 2);
    if (*total < words * 4u)
        return kIpv4BadTotalLen;
    return kIpv4Ok;
}

// One packet read from the device: the n bytes must be exactly one packet.
inline Ipv4Verdict checkReadPacket(const unsigned char* p, size_t n, unsigned* total) {
    Ipv4Verdict v = checkIpv4Header(p, n, total);
    if (v == kIpv4Ok && *total != n)
        return kIpv4BadTotalLen;
    return v;
}

// The packet at the front of `left` bytes of a write buffer: its total
// length must fit in them.
inline Ipv4Verdict checkWritePacket(const unsigned char* p, size_t left, unsigned* total) {
    Ipv4Verdict v = checkIpv4Header(p, left, total);
    if (v == kIpv4Ok && *total > left)
        return kIpv4BadTotalLen;
    return v;
}

struct Ipv4WalkResult {
    Ipv4Verdict verdict;  // kIpv4Ok when every packet was accepted
    size_t offset;        // where the walk stopped (the refused packet)
    unsigned total;       // total length field of the refused packet, when read
    bool writeFailed;     // the sink refused an accepted packet
};

// Hands each packet of the buffer to sink(p, len) in order and stops at the
// first refused packet or the first false from the sink.
template <class Sink>
Ipv4WalkResult walkIpv4Packets(const unsigned char* data, size_t size, Sink&& sink) {
    Ipv4WalkResult r{kIpv4Ok, 0, 0, false};
    while (r.offset < size) {
        unsigned total = 0;
        r.verdict = checkWritePacket(data + r.offset, size - r.offset, &total);
        r.total = total;
        if (r.verdict != kIpv4Ok)
            return r;
        if (!sink(data + r.offset, total)) {
            r.writeFailed = true;
            return r;
        }
        r.offset += total;
    }
    return r;
}
