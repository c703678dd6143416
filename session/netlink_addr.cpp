/*
 * Reads the first netlink message of a datagram. Its header decides the type, ifaddrmsg's family
 * filters for IPv4, and the attribute walk fills in the address and label. *out is reset first, so
 * any field the message lacks keeps its default.
 */
#include "session/netlink_addr.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

#include "session/netlink_attrs.h"

NetlinkAddrResult ParseNetlinkAddrMsg(const unsigned char* data, size_t len,
                                      NetlinkAddrChange* out) {
    *out = NetlinkAddrChange();
    struct nlmsghdr hdr;
    if (len < sizeof hdr)
        return kNlNoHeader;
    memcpy(&hdr, data, sizeof hdr);
    out->type = hdr.nlmsg_type;
    if (hdr.nlmsg_type != RTM_DELADDR)
        return kNlOtherType;
    const size_t start = NLMSG_LENGTH(sizeof(struct ifaddrmsg));  // 24
    // end is the smaller of the message's own length and the bytes received, so a header that
    // claims more than arrived is cut short.
    const size_t end = hdr.nlmsg_len < len ? hdr.nlmsg_len : len;
    if (end < start)
        return kNlTooSmall;
    struct ifaddrmsg ifa;
    memcpy(&ifa, data + NLMSG_HDRLEN, sizeof ifa);
    if (ifa.ifa_family != AF_INET)
        return kNlNotIpv4;

    NetlinkForEachAttr(data, start, end,
                       [out](unsigned short type, const unsigned char* value, size_t vlen) {
                           // An address attribute shorter than 4 bytes is ignored and addr stays
                           // 0.
                           if (type == IFA_ADDRESS && vlen >= 4) {
                               memcpy(&out->addr, value, 4);
                           } else if (type == IFA_LABEL) {
                               // The label is cut to 16 bytes, leaving the last byte NUL; a
                               // 20-byte value copies only 16.
                               const size_t n =
                                   vlen < sizeof out->label - 1 ? vlen : sizeof out->label - 1;
                               memset(out->label, 0, sizeof out->label);
                               memcpy(out->label, value, n);
                           }
                       });
    return kNlDelAddr;
}
