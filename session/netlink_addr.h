// The interface watch's reading of one rtnetlink datagram: only its first
// message counts, and only an IPv4 address removal (RTM_DELADDR) carries
// news: the removed address and the interface's label.
//
// Contract: pure; nothing is read outside the len bytes received, nor
// outside the message's own length; the label is always NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

enum NetlinkAddrResult {
    kNlNoHeader = 0,  // fewer bytes than a netlink header
    kNlOtherType,     // a message of another type (type is set)
    kNlTooSmall,      // an RTM_DELADDR without its address header
    kNlNotIpv4,       // an RTM_DELADDR of another family
    kNlDelAddr,       // an IPv4 address removal (addr and label are set)
};

struct NetlinkAddrChange {
    int type = -1;
    uint32_t addr = 0;  // network byte order; 0.0.0.0 when the message has none
    char label[17] = {};
};

NetlinkAddrResult ParseNetlinkAddrMsg(const unsigned char* data, size_t len,
                                      NetlinkAddrChange* out);
