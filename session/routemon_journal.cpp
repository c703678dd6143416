// The route monitor's read-back of the routes it added: each add queues its
// request, and flushJournal reads the queued routes back from the kernel
// and journals them as the kernel holds them, all in one synced write.
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "foundation/log.h"
#include "session/ip4_text.h"
#include "session/routemon.h"

namespace {

const char kTag[] = "rmon";
// Up to this many routes waiting, each is looked up on its own (a session's
// host routes to the gateway); more are matched in one read of the table.
const size_t kLookupsAtMost = 4;

// Where a kernel route sits for a request: destination, prefix, gateway,
// metric (the rest is compared by JournalRecordMatches).
uint64_t placeKey(const NetlinkRoute& r) {
    const uint64_t a = uint64_t(r.dst) << 32 | r.gateway;
    const uint64_t b = uint64_t(r.priority) << 8 | r.dstLen;
    return a ^ (b * 0x9e3779b97f4a7c15ull);
}

// Interface names by index, asked on the routing socket once each in a
// flush (if_indextoname opens a socket of its own each time).
class InterfaceNames {
public:
    explicit InterfaceNames(int fd) : m_fd(fd) {}
    // The name of interface `index` into dev (IF_NAMESIZE bytes); false
    // when the kernel knows none.
    bool name(uint32_t index, char* dev) {
        memset(dev, 0, IF_NAMESIZE);
        if (!index)
            return true;
        const auto it = m_names.find(index);
        if (it != m_names.end()) {
            memcpy(dev, it->second.name, IF_NAMESIZE);
            return true;
        }
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        ifr.ifr_ifindex = static_cast<int>(index);
        if (m_fd < 0 || ioctl(m_fd, SIOCGIFNAME, &ifr) != 0)
            return false;
        Name& n = m_names[index];
        memcpy(n.name, ifr.ifr_name, IF_NAMESIZE - 1);
        memcpy(dev, n.name, IF_NAMESIZE);
        return true;
    }

private:
    struct Name {
        char name[IF_NAMESIZE] = {};
    };
    int m_fd;
    std::unordered_map<uint32_t, Name> m_names;
};

}  // namespace

void RouteMonitorBase::journalAsAdded(const RouteEntry& n) {
    if (m_journal.active())
        m_readBacks.push_back(n);
}

void RouteMonitorBase::dropReadBack(const RouteEntry& n) {
    for (size_t i = 0; i < m_readBacks.size(); ++i) {
        const RouteEntry& w = m_readBacks[i];
        if (w.sameRoute(n) && w.metric == n.metric && w.sameName(n))
            m_readBacks.erase(m_readBacks.begin() + static_cast<std::ptrdiff_t>(i--));
    }
}

void RouteMonitorBase::flushJournal() {
    std::vector<RouteEntry> added;
    added.swap(m_readBacks);
    if (added.empty() || !m_journal.active())
        return;
    openRoutingSocket();
    InterfaceNames names(m_routeFd);
    // Stages the kernel route r as the read-back of the request of
    // added[i] when it is that route.
    std::vector<bool> readBack(added.size(), false);
    auto stage = [&](size_t i, const JournalRecord& requested, const NetlinkRoute& r) {
        char dev[IF_NAMESIZE];
        if (readBack[i] || !JournalRecordMatches(requested, r) || !names.name(r.oif, dev))
            return;
        m_journal.stageReadBack(requested, AddedRouteRecord(r, reinterpret_cast<unsigned char*>(dev)));
        readBack[i] = true;
    };
    // A few routes: the kernel's lookup of each destination finds it at
    // once unless another route shadows it (more specific, a lower metric,
    // another table, an earlier one in the same place).
    size_t left = added.size();
    if (added.size() <= kLookupsAtMost) {
        for (size_t i = 0; i < added.size(); ++i) {
            NetlinkRoute found;
            const JournalRecord requested = RequestedRouteRecord(added[i]);
            if (m_netlink.lookup(requested.route.dst, &found))
                stage(i, requested, found);
            left -= readBack[i];
        }
    }
    // The rest: one read of the main table, each route matched through a
    // hash of where the requests sit.
    if (left) {
        std::unordered_multimap<uint64_t, size_t> byPlace(left);
        for (size_t i = 0; i < added.size(); ++i)
            if (!readBack[i])
                byPlace.emplace(placeKey(RequestedRouteRecord(added[i]).route), i);
        const bool dumped = m_netlink.forEachMain([&](const NetlinkRoute& r) {
            const auto range = byPlace.equal_range(placeKey(r));
            for (auto it = range.first; it != range.second; ++it)
                stage(it->second, RequestedRouteRecord(added[it->second]), r);
        });
        if (!dumped)
            DS_LOG(kTag, 10, "Failed to read the routing table through netlink. Error %d",
                   m_netlink.lastError());
    }
    m_journal.commitReadBacks();
    for (size_t i = 0; i < added.size(); ++i) {
        if (readBack[i])
            continue;
        // The record as requested stays: it deletes the route only while
        // it is still as requested.
        const RouteEntry& n = added[i];
        DS_LOG(kTag, 10, "the route to %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d just added is not in the kernel's table",
               QX_IP4(n.dest), QX_IP4(n.mask), QX_IP4(n.gateway), static_cast<int>(n.metric));
    }
}
