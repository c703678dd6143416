// IPv4 routes through rtnetlink, with every attribute the kernel keeps:
// protocol, scope, type, table, preferred source, and whatever else a
// route carries (metrics, multipath, flow, encapsulation) kept verbatim.
// The route monitor uses it to move a system route aside to another
// metric and back without losing what the ioctl interface cannot express,
// and the route journal uses it to undo a session's changes after a crash.
//
// Contract:
// - NetlinkRoute is plain data; ParseNetlinkRoute and BuildNetlinkRoute
//   are pure and read or write nothing outside the bytes they are given.
// - RouteNetlink owns one NETLINK_ROUTE socket (blocking, close-on-exec,
//   with a receive timeout so a silent kernel cannot hang the loop). One
//   thread uses an object; calls report failure with false and leave the
//   kernel's error in lastError(). Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Attributes beyond the named fields, kept as the kernel gave them.
const size_t kNetlinkRouteExtraMax = 512;

struct NetlinkRoute {
    uint8_t dstLen = 0;
    uint8_t tos = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
    uint32_t flags = 0;     // rtm_flags the kernel accepts back (on-link)
    uint32_t table = 0;
    uint32_t dst = 0;       // network order; 0 when absent
    uint32_t gateway = 0;   // network order; 0 when absent
    uint32_t prefsrc = 0;   // network order; 0 when absent
    uint32_t oif = 0;       // interface index; 0 when absent
    uint32_t priority = 0;  // the metric
    uint16_t extraLen = 0;
    unsigned char extra[kNetlinkRouteExtraMax] = {};

    // Equal in everything but the metric.
    bool sameButMetric(const NetlinkRoute& o) const;
    // The same slot of the table: destination, prefix, type of service,
    // table and metric (what the kernel refuses twice with NLM_F_EXCL).
    bool sameSlot(const NetlinkRoute& o) const;
};

// Reads one RTM_NEWROUTE message (header included) of family AF_INET;
// false for another family or type, or a malformed message, or one whose
// other attributes do not fit into extra. Output-only attributes (cache
// information) are dropped.
bool ParseNetlinkRoute(const unsigned char* msg, size_t len, NetlinkRoute* out);

// Writes a request of `type` (RTM_NEWROUTE or RTM_DELROUTE) with `flags`
// for the route; returns its length, or 0 when cap is too small.
size_t BuildNetlinkRoute(const NetlinkRoute& r, uint16_t type, uint16_t flags, uint32_t seq,
                         unsigned char* buf, size_t cap);

// True when data holds a well-formed sequence of route attributes of
// which none is one of the named fields (used to check extra read back).
bool ValidNetlinkRouteExtra(const unsigned char* data, size_t len);

class RouteNetlink {
public:
    RouteNetlink() = default;
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    // Every IPv4 route of the main table; false when the dump failed (the
    // list is then empty).
    bool dumpMain(std::vector<NetlinkRoute>* out);
    // Every IPv4 route of the main table handed to `each` as the dump
    // reads it (no copy of the table is kept); false when the dump failed,
    // possibly after some routes were handed over.
    bool forEachMain(const std::function<void(const NetlinkRoute&)>& each);
    // The route the kernel's lookup of the address dst settles on, with
    // its attributes as a dump shows them (RTM_GETROUTE, RTM_F_FIB_MATCH):
    // the most specific, lowest-metric route of whichever table the policy
    // rules pick, not necessarily one of the main table. False when the
    // lookup finds none or failed.
    bool lookup(uint32_t dst, NetlinkRoute* out);
    // Adds the route (NLM_F_CREATE, no NLM_F_EXCL: another route with the
    // same destination and metric may stay beside it); an identical route
    // already there counts as success.
    bool add(const NetlinkRoute& r);
    // Deletes the route that matches every attribute given.
    bool remove(const NetlinkRoute& r);
    int lastError() const { return m_error; }

private:
    bool open();
    bool request(const unsigned char* msg, size_t len);

    int m_fd = -1;
    uint32_t m_seq = 0;
    int m_error = 0;
};
