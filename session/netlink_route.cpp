/*
 * Converts IPv4 routes between rtnetlink messages and NetlinkRoute, and talks to the kernel over
 * one NETLINK_ROUTE socket. ParseNetlinkRoute keeps the rtmsg fields, keeps six named attributes
 * as words, and keeps every other attribute byte for byte in extra. BuildNetlinkRoute writes them
 * back in the same shape, so a dumped route can be removed or added again as it was. RouteNetlink
 * opens its socket on first use and numbers each request with m_seq, skipping replies that carry
 * another number. Each failure leaves an errno value in m_error.
 */
#include "session/netlink_route.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "session/netlink_attrs.h"

namespace {

// Each recv of a dump reads into a 64 KiB buffer.
const size_t kReceiveBuffer = 65536;
// With SO_RCVTIMEO, a recv that waits longer than this fails with EAGAIN/EWOULDBLOCK, so the
// receive loops end with false instead of blocking.
const int kReceiveTimeoutSeconds = 2;

// These attributes are parsed into named fields and must be exactly 4 bytes. They never go into
// extra, and ValidNetlinkRouteExtra refuses them there, so BuildNetlinkRoute never writes one
// twice.
bool isNamedAttribute(unsigned short type) {
    switch (type) {
    case RTA_TABLE:
    case RTA_DST:
    case RTA_GATEWAY:
    case RTA_PREFSRC:
    case RTA_OIF:
    case RTA_PRIORITY:
        return true;
    default:
        return false;
    }
}

// Attributes the kernel reports but never takes back.
bool isOutputOnly(unsigned short type) { return type == RTA_CACHEINFO; }

// memcpy avoids an unaligned read; the word stays in the byte order the kernel sent.
uint32_t readU32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Appends one attribute; false when it does not fit.
bool putAttr(unsigned char* buf, size_t cap, size_t* used, unsigned short type, const void* data,
             size_t len) {
    // For len 4, RTA_LENGTH gives 8, already aligned; for len 5 it gives 9, padded to 12. rta_len
    // holds the unpadded length, and the padding is zeroed. The caller must keep *used at or below
    // cap.
    const size_t total = RTA_ALIGN(RTA_LENGTH(len));
    if (total > cap - *used)
        return false;
    struct rtattr rta;
    rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    rta.rta_type = type;
    memset(buf + *used, 0, total);
    memcpy(buf + *used, &rta, sizeof rta);
    memcpy(buf + *used + RTA_LENGTH(0), data, len);
    *used += total;
    return true;
}

}  // namespace

// Compares every field except priority, including the extra attributes byte for byte.
bool NetlinkRoute::sameButMetric(const NetlinkRoute& o) const {
    return dstLen == o.dstLen && tos == o.tos && protocol == o.protocol && scope == o.scope &&
           type == o.type && flags == o.flags && table == o.table && dst == o.dst &&
           gateway == o.gateway && prefsrc == o.prefsrc && oif == o.oif &&
           extraLen == o.extraLen && memcmp(extra, o.extra, extraLen) == 0;
}

// Compares only prefix, tos, table and priority; gateway, device, protocol and extra may differ.
bool NetlinkRoute::sameSlot(const NetlinkRoute& o) const {
    return dstLen == o.dstLen && tos == o.tos && table == o.table && dst == o.dst &&
           priority == o.priority;
}

bool ParseNetlinkRoute(const unsigned char* msg, size_t len, NetlinkRoute* out) {
    *out = NetlinkRoute();
    struct nlmsghdr hdr;
    if (len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return false;
    memcpy(&hdr, msg, sizeof hdr);
    // Only RTM_NEWROUTE is accepted, and its length must cover rtmsg without passing the bytes
    // received.
    if (hdr.nlmsg_type != RTM_NEWROUTE || hdr.nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)) ||
        hdr.nlmsg_len > len)
        return false;
    struct rtmsg rtm;
    memcpy(&rtm, msg + NLMSG_HDRLEN, sizeof rtm);
    // Only IPv4 routes without a source prefix are accepted; a prefix length above 32 is refused.
    if (rtm.rtm_family != AF_INET || rtm.rtm_dst_len > 32 || rtm.rtm_src_len != 0)
        return false;
    out->dstLen = rtm.rtm_dst_len;
    out->tos = rtm.rtm_tos;
    out->protocol = rtm.rtm_protocol;
    out->scope = rtm.rtm_scope;
    out->type = rtm.rtm_type;
    // Only the onlink flag is kept, and BuildNetlinkRoute sends only that one.
    out->flags = rtm.rtm_flags & RTNH_F_ONLINK;
    // rtm_table is one byte; an RTA_TABLE attribute, when present, replaces it with the full
    // 32-bit id.
    out->table = rtm.rtm_table;
    const size_t start = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(struct rtmsg)));
    if (start > hdr.nlmsg_len)
        return true;
    // The walk's result is the parse's result. A malformed attribute, a named one that is not 4
    // bytes, or extra overflowing makes the whole parse false.
    return NetlinkWalkAttrs(msg, start, hdr.nlmsg_len,
                     [out](unsigned short type, const unsigned char* v, size_t vlen,
                           const unsigned char* whole, size_t wholeLen) {
                         if (isNamedAttribute(type)) {
                             if (vlen != 4)
                                 return false;
                             const uint32_t x = readU32(v);
                             switch (type) {
                             case RTA_TABLE: out->table = x; break;
                             case RTA_DST: out->dst = x; break;
                             case RTA_GATEWAY: out->gateway = x; break;
                             case RTA_PREFSRC: out->prefsrc = x; break;
                             case RTA_OIF: out->oif = x; break;
                             // Only RTA_PRIORITY reaches this branch.
                             default: out->priority = x; break;
                             }
                             return true;
                         }
                         // RTA_CACHEINFO is dropped so that it is never sent back.
                         if (isOutputOnly(type))
                             return true;
                         // Any other attribute is copied whole, header included, and padded to 4
                         // bytes, so extra stays a valid attribute sequence. One that does not fit
                         // fails the parse.
                         const size_t padded = RTA_ALIGN(wholeLen);
                         if (padded > sizeof out->extra - out->extraLen)
                             return false;
                         memset(out->extra + out->extraLen, 0, padded);
                         memcpy(out->extra + out->extraLen, whole, wholeLen);
                         out->extraLen = static_cast<uint16_t>(out->extraLen + padded);
                         return true;
                     });
}

// Checks an extra blob before BuildNetlinkRoute uses it: a length within the maximum and a
// multiple of 4, well-formed attributes, and none that is named or output-only. An empty blob
// passes.
bool ValidNetlinkRouteExtra(const unsigned char* data, size_t len) {
    if (len > kNetlinkRouteExtraMax || len % RTA_ALIGNTO != 0)
        return false;
    return NetlinkWalkAttrs(data, 0, len,
                     [](unsigned short type, const unsigned char*, size_t, const unsigned char*,
                        size_t) { return !isNamedAttribute(type) && !isOutputOnly(type); });
}

size_t BuildNetlinkRoute(const NetlinkRoute& r, uint16_t type, uint16_t flags, uint32_t seq,
                         unsigned char* buf, size_t cap) {
    const size_t head = NLMSG_LENGTH(sizeof(struct rtmsg));
    if (cap < NLMSG_ALIGN(head))
        return 0;
    memset(buf, 0, NLMSG_ALIGN(head));
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof rtm);
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = r.dstLen;
    rtm.rtm_tos = r.tos;
    // A table id above 255 does not fit the byte, so RT_TABLE_UNSPEC goes there and RTA_TABLE
    // carries the full id. Main (254) appears in both.
    rtm.rtm_table = static_cast<unsigned char>(r.table < 256 ? r.table : RT_TABLE_UNSPEC);
    rtm.rtm_protocol = r.protocol;
    rtm.rtm_scope = r.scope;
    rtm.rtm_type = r.type;
    rtm.rtm_flags = r.flags & RTNH_F_ONLINK;
    memcpy(buf + NLMSG_HDRLEN, &rtm, sizeof rtm);
    size_t used = NLMSG_ALIGN(head);
    // RTA_TABLE and RTA_PRIORITY are always written, even priority 0. RTA_DST is written only for
    // a non-zero prefix length, so a default route has none. Gateway, prefsrc and oif are written
    // only when non-zero.
    bool ok = putAttr(buf, cap, &used, RTA_TABLE, &r.table, 4);
    if (ok && r.dstLen)
        ok = putAttr(buf, cap, &used, RTA_DST, &r.dst, 4);
    if (ok && r.gateway)
        ok = putAttr(buf, cap, &used, RTA_GATEWAY, &r.gateway, 4);
    if (ok && r.prefsrc)
        ok = putAttr(buf, cap, &used, RTA_PREFSRC, &r.prefsrc, 4);
    if (ok && r.oif)
        ok = putAttr(buf, cap, &used, RTA_OIF, &r.oif, 4);
    if (ok)
        ok = putAttr(buf, cap, &used, RTA_PRIORITY, &r.priority, 4);
    // 0 means the buffer is too small; add and remove turn it into EMSGSIZE.
    if (!ok || r.extraLen > cap - used)
        return 0;
    memcpy(buf + used, r.extra, r.extraLen);
    used += r.extraLen;
    struct nlmsghdr hdr;
    memset(&hdr, 0, sizeof hdr);
    // The header is written last, once the total length is known.
    hdr.nlmsg_len = static_cast<uint32_t>(used);
    hdr.nlmsg_type = type;
    hdr.nlmsg_flags = flags;
    hdr.nlmsg_seq = seq;
    memcpy(buf, &hdr, sizeof hdr);
    return used;
}

// ---- the socket

RouteNetlink::~RouteNetlink() {
    if (m_fd >= 0)
        close(m_fd);
}

bool RouteNetlink::open() {
    // open() can be called any number of times. A failed open leaves m_fd at -1, so the next call
    // tries again.
    if (m_fd >= 0)
        return true;
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_fd < 0) {
        m_error = errno;
        return false;
    }
    struct timeval tv = {kReceiveTimeoutSeconds, 0};
    struct sockaddr_nl addr;
    // With nl_pid 0 the kernel assigns the port id; with no groups joined, only replies to
    // requests arrive.
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        m_error = errno;
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

bool RouteNetlink::dumpMain(std::vector<NetlinkRoute>* out) {
    out->clear();
    // On failure the partial list is cleared, so the caller gets all main routes or none.
    if (forEachMain([out](const NetlinkRoute& r) { out->push_back(r); }))
        return true;
    out->clear();
    return false;
}

bool RouteNetlink::forEachMain(const std::function<void(const NetlinkRoute&)>& each) {
    if (!open())
        return false;
    struct {
        struct nlmsghdr hdr;
        struct rtmsg rtm;
    } req;
    memset(&req, 0, sizeof req);
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof req.rtm);
    req.hdr.nlmsg_type = RTM_GETROUTE;
    // NLM_F_DUMP asks for every IPv4 route; only the main table's are passed to `each`.
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = ++m_seq;
    req.rtm.rtm_family = AF_INET;
    if (send(m_fd, &req, req.hdr.nlmsg_len, 0) < 0) {
        m_error = errno;
        return false;
    }
    std::vector<unsigned char> buf(kReceiveBuffer);
    for (;;) {
        // A dump can span several datagrams. The loop reads until NLMSG_DONE or NLMSG_ERROR with
        // this sequence number, a malformed message, or a failed recv (the timeout included).
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            return false;
        }
        size_t left = static_cast<size_t>(n);
        const unsigned char* p = buf.data();
        while (left >= sizeof(struct nlmsghdr)) {
            struct nlmsghdr hdr;
            memcpy(&hdr, p, sizeof hdr);
            // A length below the header or beyond what remains leaves the datagram impossible to
            // walk; the dump fails with EPROTO.
            if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > left) {
                m_error = EPROTO;
                return false;
            }
            // Messages with another sequence number, such as late replies to an earlier request,
            // are skipped.
            if (hdr.nlmsg_seq == m_seq) {
                if (hdr.nlmsg_type == NLMSG_DONE)
                    return true;
                if (hdr.nlmsg_type == NLMSG_ERROR) {
                    struct nlmsgerr err;
                    m_error = EPROTO;
                    if (hdr.nlmsg_len >= NLMSG_LENGTH(sizeof err)) {
                        memcpy(&err, p + NLMSG_HDRLEN, sizeof err);
                        // The kernel reports a negative errno value; it is negated here.
                        m_error = -err.error;
                    }
                    return false;
                }
                NetlinkRoute r;
                // Routes that fail to parse or belong to another table are skipped without error.
                if (ParseNetlinkRoute(p, hdr.nlmsg_len, &r) && r.table == RT_TABLE_MAIN)
                    each(r);
            }
            const size_t step = NLMSG_ALIGN(hdr.nlmsg_len);
            // A step that reaches or passes the remaining bytes means this was the datagram's last
            // message, so the next recv follows.
            if (step >= left)
                break;
            p += step;
            left -= step;
        }
    }
}

bool RouteNetlink::lookup(uint32_t dst, NetlinkRoute* out) {
    *out = NetlinkRoute();
    if (!open())
        return false;
    unsigned char req[NLMSG_SPACE(sizeof(struct rtmsg)) + RTA_SPACE(4)];
    memset(req, 0, sizeof req);
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof rtm);
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 32;
    // RTM_F_FIB_MATCH asks the kernel to reply with the table entry that matches dst.
    rtm.rtm_flags = RTM_F_FIB_MATCH;
    memcpy(req + NLMSG_HDRLEN, &rtm, sizeof rtm);
    size_t used = NLMSG_SPACE(sizeof rtm);
    // req is sized for header, rtmsg and one 4-byte attribute, so this always fits.
    putAttr(req, sizeof req, &used, RTA_DST, &dst, 4);
    struct nlmsghdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.nlmsg_len = static_cast<uint32_t>(used);
    hdr.nlmsg_type = RTM_GETROUTE;
    hdr.nlmsg_flags = NLM_F_REQUEST;
    hdr.nlmsg_seq = ++m_seq;
    memcpy(req, &hdr, sizeof hdr);
    if (send(m_fd, req, used, 0) < 0) {
        m_error = errno;
        return false;
    }
    // One reply: the route, or an error (replies to earlier requests that
    // timed out are skipped by their sequence number).
    unsigned char buf[4096];
    for (;;) {
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            return false;
        }
        // A datagram too short for a header is skipped.
        if (static_cast<size_t>(n) < sizeof hdr)
            continue;
        memcpy(&hdr, buf, sizeof hdr);
        if (hdr.nlmsg_seq != m_seq)
            continue;
        if (hdr.nlmsg_type == NLMSG_ERROR) {
            struct nlmsgerr err;
            m_error = EPROTO;
            if (static_cast<size_t>(n) >= NLMSG_LENGTH(sizeof err)) {
                memcpy(&err, buf + NLMSG_HDRLEN, sizeof err);
                // An error message whose code is 0 (an ack) carries no route either, so it becomes
                // EPROTO.
                m_error = err.error ? -err.error : EPROTO;
            }
            return false;
        }
        // Any other reply with this sequence number must parse as an IPv4 route; otherwise the
        // result is EPROTO.
        if (ParseNetlinkRoute(buf, static_cast<size_t>(n), out))
            return true;
        m_error = EPROTO;
        return false;
    }
}

// msg must carry NLM_F_ACK and the current m_seq, as add and remove build it. The answer is the
// matching NLMSG_ERROR, where code 0 is the ack and leaves m_error at 0.
bool RouteNetlink::request(const unsigned char* msg, size_t len) {
    if (!open())
        return false;
    if (send(m_fd, msg, len, 0) < 0) {
        m_error = errno;
        return false;
    }
    unsigned char buf[1024];
    for (;;) {
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            return false;
        }
        struct nlmsghdr hdr;
        // Datagrams too short to hold an error message are skipped.
        if (static_cast<size_t>(n) < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
            continue;
        memcpy(&hdr, buf, sizeof hdr);
        if (hdr.nlmsg_seq != m_seq || hdr.nlmsg_type != NLMSG_ERROR)
            continue;
        struct nlmsgerr err;
        memcpy(&err, buf + NLMSG_HDRLEN, sizeof err);
        m_error = -err.error;
        return err.error == 0;
    }
}

bool RouteNetlink::add(const NetlinkRoute& r) {
    unsigned char buf[1024];
    // Incrementing m_seq here lets request() match the kernel's answer by this number.
    size_t n = BuildNetlinkRoute(r, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, ++m_seq,
                                 buf, sizeof buf);
    if (!n) {
        m_error = EMSGSIZE;
        return false;
    }
    // A route that is already there (EEXIST) counts as added.
    return request(buf, n) || m_error == EEXIST;
}

bool RouteNetlink::remove(const NetlinkRoute& r) {
    unsigned char buf[1024];
    size_t n = BuildNetlinkRoute(r, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, ++m_seq, buf, sizeof buf);
    if (!n) {
        m_error = EMSGSIZE;
        return false;
    }
    // Unlike add, no kernel error counts as success here; for example, a route that is already
    // gone fails with the kernel's code in m_error.
    return request(buf, n);
}
