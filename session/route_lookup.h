// The kernel's own answer to "which route takes a packet to this IPv4
// address": the route's prefix length, its next hop and its interface. The
// session asks it about the gateway (and the next hop toward it) before it
// installs the tunnel's include routes, so that none of them can capture
// the transport's own path.
//
// Contract: any thread; addresses in network byte order. One netlink
// request per lookup on a socket of its own (closed before returning),
// waiting at most one second for the answer. On a kernel that cannot name
// the matching table entry the prefix length is 32 (the lookup's own host
// entry), which only makes the callers more careful.
#pragma once

#include <cstddef>
#include <cstdint>

struct KernelRoute {
    int prefixLen = 32;    // the length of the matching route's prefix
    uint32_t gateway = 0;  // the next hop; 0 when the address is on the link
    int oif = 0;           // the outgoing interface's index
};

// Looks the route to addr up; false (errno set) when the kernel has none or
// cannot be asked.
bool KernelRouteTo(uint32_t addr, KernelRoute* out);

// Reads the kernel's reply (an RTM_NEWROUTE or an error message); false
// for an error, another message or a truncated one (errno set). Pure:
// nothing is read beyond len nor beyond the message's own length.
bool ParseKernelRouteReply(const unsigned char* data, size_t len, KernelRoute* out);
