// The interface watch's reading of one rtnetlink datagram, from any bytes:
// nothing is read outside them and the label always ends inside its buffer.
#include <cstdint>
#include <cstring>

#include "session/netlink_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetlinkAddrChange change;
    NetlinkAddrResult r = ParseNetlinkAddrMsg(data, size, &change);
    if (strnlen(change.label, sizeof change.label) == sizeof change.label)
        __builtin_trap();
    if (r == kNlNoHeader && size >= 16)
        __builtin_trap();
    return 0;
}
