// The route monitor's platform layer: the kernel's table read from
// "/proc/net/route", and routes added and deleted with SIOCADDRT and
// SIOCDELRT.
#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include <cstdlib>

#include "foundation/log.h"
#include "session/ip4_text.h"
#include "session/netif.h"
#include "session/proc_route.h"
#include "session/routemon.h"

namespace {

const char kTag[] = "rmon";
const unsigned kRouteBufferStep = 10;
// rt_metric is a short that carries the metric plus one.
const uint32_t kMaxIoctlMetric = 32766;

const char* nameText(const unsigned char* name) {
    return name ? reinterpret_cast<const char*>(name) : "";
}

// Interface indexes of the names met in one read of the table: a table
// names few interfaces, and each lookup costs a socket.
class IfIndexCache {
public:
    uint32_t lookup(const unsigned char* name) {
        const char* n = reinterpret_cast<const char*>(name);
        for (int i = 0; i < m_count; ++i)
            if (strncmp(m_names[i], n, IFNAMSIZ) == 0)
                return m_index[i];
        uint32_t index = if_nametoindex(n);
        if (m_count < kSlots) {
            strncpy(m_names[m_count], n, IFNAMSIZ);
            m_names[m_count][IFNAMSIZ] = 0;
            m_index[m_count++] = index;
        }
        return index;
    }

private:
    static const int kSlots = 16;
    char m_names[kSlots][IFNAMSIZ + 1];
    uint32_t m_index[kSlots];
    int m_count = 0;
};

}  // namespace

bool RouteMonitorBase::growRouteBuffer() {
    const unsigned cap = m_routeCap + kRouteBufferStep;
    void* p = realloc(m_routeBuf, cap * sizeof(RouteEntry));
    if (!p)
        return false;
    m_routeBuf = static_cast<RouteEntry*>(p);
    m_routeCap = cap;
    return true;
}

int RouteMonitorBase::get_curr_routes() {
    m_current.reset();
    FILE* f = fopen(kProcNetRoute, "re");
    if (!f) {
        DS_LOG(kTag, 10, "Failed to open %s. Error %d", kProcNetRoute, errno);
        return -1;
    }
    IfIndexCache indexes;
    char line[8192];
    unsigned used = 0;
    int result = 0;
    while (fgets(line, sizeof line, f)) {
        RouteEntry r;
        if (!ParseProcRouteLine(line, &r))
            continue;
        if (used == m_routeCap && !growRouteBuffer()) {
            // Like an unreadable table: what was read so far is kept.
            DS_LOG(kTag, 10, "Failed to grow the route buffer beyond %u routes", used);
            result = -1;
            break;
        }
        r.ifId = indexes.lookup(r.ifName);
        m_routeBuf[used++] = r;
    }
    if (ferror(f))
        result = -1;
    fclose(f);
    for (unsigned i = 0; i < used; ++i)
        m_current.insertTail(&m_routeBuf[i]);
    return result;
}

// One SIOCADDRT or SIOCDELRT; true on success (errno holds the failure).
bool RouteMonitorBase::routeRequest(unsigned long request, uint32_t dest, uint32_t mask,
                                    uint32_t gateway, uint32_t metric,
                                    const unsigned char* ifName) {
    if (metric > kMaxIoctlMetric) {
        // The request cannot name this metric; without it the kernel would
        // take the first route that fits.
        errno = ERANGE;
        return false;
    }
    if (!openRoutingSocket())
        return false;
    struct rtentry rt;
    char dev[IFNAMSIZ + 1];
    NetifFillRoute(&rt, dev, dest, mask, gateway, static_cast<short>(metric + 1), ifName);
    return ioctl(m_routeFd, request, &rt) == 0;
}

int RouteMonitorBase::do_add_route(uint32_t dest, uint32_t mask, uint32_t gateway,
                                   uint32_t metric, uint32_t, const unsigned char* ifName) {
    if (routeRequest(SIOCADDRT, dest, mask, gateway, metric, ifName) || errno == EEXIST)
        return 0;
    DS_LOG(kTag, 10,
           "Failed to add route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u dev %s. Error %d, fd = %d",
           QX_IP4(dest), QX_IP4(mask), QX_IP4(gateway), nameText(ifName), errno, m_routeFd);
    return -1;
}

int RouteMonitorBase::do_del_route(uint32_t dest, uint32_t mask, uint32_t gateway,
                                   uint32_t metric, uint32_t, const unsigned char* ifName) {
    if (routeRequest(SIOCDELRT, dest, mask, gateway, metric, ifName))
        return 0;
    DS_LOG(kTag, 10, "Failed to delete route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u. Error %d",
           QX_IP4(dest), QX_IP4(mask), QX_IP4(gateway), errno);
    return -1;
}
