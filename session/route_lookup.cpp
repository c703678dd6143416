// One route lookup through rtnetlink (RTM_GETROUTE).
#include "session/route_lookup.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "session/netlink_attrs.h"
#include "session/scoped_socket.h"

#ifndef RTM_F_FIB_MATCH
#define RTM_F_FIB_MATCH 0x2000
#endif

namespace {

// One request as the kernel reads it: the netlink header, the route message, then a single RTA_DST
// attribute whose 4-byte value is the address; nlmsg_len covers the whole struct.
struct Request {
    struct nlmsghdr hdr;
    struct rtmsg rt;
    struct rtattr dstAttr;
    uint32_t dst;
};

}  // namespace

// Only the first message in data is read; a message shorter than its header, or cut before the end
// of its route message, is refused with EBADMSG.
bool ParseKernelRouteReply(const unsigned char* data, size_t len, KernelRoute* out) {
    *out = KernelRoute();
    struct nlmsghdr hdr;
    if (len < sizeof hdr) {
        errno = EBADMSG;
        return false;
    }
    memcpy(&hdr, data, sizeof hdr);
    // The shorter of the two bounds the reading: with len 100 and a header claiming 120, only 100
    // bytes are read.
    const size_t end = hdr.nlmsg_len < len ? hdr.nlmsg_len : len;
    if (hdr.nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr err;
        errno = EBADMSG;
        // An error message carries the kernel's negative code, so -ENETUNREACH sets errno to
        // ENETUNREACH; an error of 0 or a truncated one gives EBADMSG.
        if (end >= NLMSG_HDRLEN + sizeof err) {
            memcpy(&err, data + NLMSG_HDRLEN, sizeof err);
            errno = err.error < 0 ? -err.error : EBADMSG;
        }
        return false;
    }
    // Attributes begin right after the header and the route message.
    const size_t start = NLMSG_LENGTH(sizeof(struct rtmsg));
    if (hdr.nlmsg_type != RTM_NEWROUTE || end < start) {
        errno = EBADMSG;
        return false;
    }
    struct rtmsg rt;
    memcpy(&rt, data + NLMSG_HDRLEN, sizeof rt);
    if (rt.rtm_family != AF_INET || rt.rtm_dst_len > 32) {
        errno = EBADMSG;
        return false;
    }
    out->prefixLen = rt.rtm_dst_len;
    // Only the gateway and the interface are taken; a value too short to hold one is skipped and
    // its field keeps the default 0.
    NetlinkForEachAttr(data, start, end,
                       [out](unsigned short type, const unsigned char* value, size_t vlen) {
                           if (type == RTA_GATEWAY && vlen >= 4)
                               memcpy(&out->gateway, value, 4);
                           else if (type == RTA_OIF && vlen >= sizeof(int))
                               memcpy(&out->oif, value, sizeof(int));
                       });
    return true;
}

bool KernelRouteTo(uint32_t addr, KernelRoute* out) {
    ScopedSocket s(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (s.fd() < 0)
        return false;
    struct timeval tv = {1, 0};
    // With this timeout recv fails after one second and the lookup returns false with recv's
    // errno.
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    Request req;
    memset(&req, 0, sizeof req);
    req.hdr.nlmsg_len = sizeof req;
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    // The sequence number lets the loop below skip any message that is not the answer to this
    // request.
    req.hdr.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    // The table entry that matched (with its own prefix), not a host entry.
    req.rt.rtm_flags = RTM_F_FIB_MATCH;
    req.dstAttr.rta_len = RTA_LENGTH(sizeof req.dst);
    req.dstAttr.rta_type = RTA_DST;
    req.dst = addr;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd(), &req, sizeof req, 0, reinterpret_cast<struct sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof req))
        return false;
    // A route message is far smaller; a bigger one is cut and then refused.
    unsigned char reply[4096];
    for (;;) {
        // Interrupted waits are retried; a reply shorter than a header goes to the parser, which
        // refuses it.
        const ssize_t n = recv(s.fd(), reply, sizeof reply, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        struct nlmsghdr hdr;
        if (static_cast<size_t>(n) >= sizeof hdr) {
            memcpy(&hdr, reply, sizeof hdr);
            if (hdr.nlmsg_seq != req.hdr.nlmsg_seq)
                continue;  // not the answer to this request
        }
        return ParseKernelRouteReply(reply, static_cast<size_t>(n), out);
    }
}
