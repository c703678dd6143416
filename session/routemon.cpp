// The route changes of a session: best routes, the host routes to the
// gateway and its next hop, include and exclude routes, and their restore.
#include "session/routemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <new>
#include <vector>

#include "foundation/log.h"
#include "session/ip4_text.h"

namespace {

// Tag passed to every DS_LOG call in this file.
const char kTag[] = "rmon";

// Byte 0 of the address is 127, so the address is in the loopback network; such destinations and
// gateways are never displaced.
bool isLoopback(uint32_t a) { return QxIp4Byte(a, 0) == 127; }
// Byte 3 of the address is 255; the conflict scans in addRoute and logRoutesKeepingTraffic pass
// over such destinations.
bool isBroadcastLike(uint32_t a) { return QxIp4Byte(a, 3) == 255; }

// Masks compare by their prefix: a longer prefix is "greater".
bool maskGreater(uint32_t a, uint32_t b) { return ntohl(a) > ntohl(b); }

bool isContiguous(uint32_t mask) {
    uint32_t host = ~ntohl(mask);
    return (host & (host + 1)) == 0;
}

// Lets a null interface name be printed with %s.
const char* nameText(const unsigned char* name) {
    return name ? reinterpret_cast<const char*>(name) : "";
}

}  // namespace

// The netlink handle and the poll timer both report back to this object.
RouteMonitorBase::RouteMonitorBase(TunnelOwner* owner)
    : m_owner(owner), m_nlHandle(this), m_timer(this) {}

// The restore runs only when there is something to give back. It runs before the lists are freed
// and before the routing socket is closed, which happens last.
RouteMonitorBase::~RouteMonitorBase() {
    if (m_saved.count() || m_monitored.count() || m_exclude.count())
        restoreRoutes();
    freeEntries(m_ignored);
    freeEntries(m_keepingLogged);
    m_current.reset();
    free(m_routeBuf);
    stop();
    freeEntries(m_snapshot);
    if (m_routeFd >= 0)
        close(m_routeFd);
}

// ---- list helpers

RouteEntry* RouteMonitorBase::copyEntry(const RouteEntry& r) {
    // Non-throwing allocation: the caller gets null on failure and owns the copy otherwise.
    RouteEntry* e = new (std::nothrow) RouteEntry(r);
    if (!e)
        DS_LOG(kTag, 10, "Failed to allocate a new route entry");
    return e;
}

// Every list here owns its RouteEntry values; this deletes each one before emptying the list.
void RouteMonitorBase::freeEntries(DSList& list) {
    for (DSListItem* i = list.getHead(); i; i = list.getNext(i))
        delete static_cast<RouteEntry*>(i->value);
    list.reset();
}

// Equal means sameRoute holds, the metric matches and the names match.
RouteEntry* RouteMonitorBase::findEqual(DSList& list, const RouteEntry& r) {
    for (DSListItem* i = list.getHead(); i; i = list.getNext(i)) {
        RouteEntry* e = static_cast<RouteEntry*>(i->value);
        if (e->sameRoute(r) && e->metric == r.metric && e->sameName(r))
            return e;
    }
    return nullptr;
}

// Entries marked untouched are system routes kept only for accounting, so they never count as
// ours. An entry with an empty interface name matches a route on any device.
bool RouteMonitorBase::isOurs(const RouteEntry& r) const {
    for (const DSList* list : {&m_monitored, &m_exclude}) {
        for (DSListItem* i = list->getHead(); i; i = list->getNext(i)) {
            const RouteEntry* e = static_cast<const RouteEntry*>(i->value);
            if (e->untouched || !e->sameRoute(r) || e->metric != r.metric)
                continue;
            if (e->ifName[0] == 0 || e->sameName(r))
                return true;
        }
    }
    return false;
}

// True when some exclude network contains r: r's mask is at least as long and r's destination lies
// inside it.
bool RouteMonitorBase::insideExclude(const RouteEntry& r) const {
    for (DSListItem* i = m_exclude.getHead(); i; i = m_exclude.getNext(i))
        if (check_exclude_route_conflict(*static_cast<const RouteEntry*>(i->value), r))
            return true;
    return false;
}

// Logs each entry's destination, mask, gateway, interface id and metric.
void RouteMonitorBase::logRouteList(DSList& list) {
    for (DSListItem* i = list.getHead(); i; i = list.getNext(i)) {
        const RouteEntry* e = static_cast<const RouteEntry*>(i->value);
        DS_LOG(kTag, 30, "%u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u via 0x%08X metric %d",
               QX_IP4(e->dest), QX_IP4(e->mask), QX_IP4(e->gateway), e->ifId,
               static_cast<int>(e->metric));
    }
}

// ---- tests on routes

RouteEntry* RouteMonitorBase::get_best_route(uint32_t addr, uint32_t maxMask, DSList& list) {
    RouteEntry* best = nullptr;
    for (DSListItem* i = list.getHead(); i; i = list.getNext(i)) {
        RouteEntry* r = static_cast<RouteEntry*>(i->value);
        if (m_tunnelAddr && r->gateway == m_tunnelAddr)
            continue;
        if (maskGreater(r->mask, maxMask) || ((addr ^ r->dest) & r->mask) != 0)
            continue;
        if (!best || maskGreater(r->mask, best->mask) ||
            (r->mask == best->mask && r->metric < best->metric)) {
            best = r;
            // m_bestRoute follows every new leader, so it ends holding the returned route.
            m_bestRoute = *r;
            DS_LOG(kTag, 30, "Found best route via ifc %s", nameText(r->ifName));
        }
    }
    return best;
}

bool RouteMonitorBase::check_route_conflict(const RouteEntry& n, const RouteEntry& r,
                                            uint32_t gateway) {
    // Only a route r inside n, with its mask at least n's and its network within n's, can
    // conflict.
    if ((r.mask & n.mask) != n.mask || (r.dest & n.mask) != (n.dest & n.mask))
        return false;
    // On the same prefix, a system route with a higher metric already loses to n.
    if (r.mask == n.mask && r.metric > n.metric)
        return false;
    // A route with a gateway conflicts when it leads elsewhere; an on-link route conflicts when it
    // uses another device.
    if (r.gateway)
        return r.gateway != gateway;
    return !r.sameName(n);
}

bool RouteMonitorBase::takesOver(const RouteEntry& n, const RouteEntry& r) const {
    // A route to the gateway itself is never taken over, so the host route toward the gateway
    // survives any include. Two default routes always collide, whether or not conflicts are
    // checked.
    return r.dest != m_server && ((m_checkConflicts && check_route_conflict(n, r, n.gateway)) ||
                                  (n.dest == 0 && r.dest == 0));
}

bool RouteMonitorBase::check_exclude_route_conflict(const RouteEntry& x, const RouteEntry& r) {
    return (r.mask & x.mask) == x.mask && (r.dest & x.mask) == (x.dest & x.mask);
}

// ---- starting

int RouteMonitorBase::init(uint32_t serverAddr) {
    // Socket first, then the snapshot. On either failure the server address and next hop keep
    // their previous values.
    if (!openRoutingSocket())
        return -1;
    if (takeSysRoutesSnapshot() != 0)
        return -1;
    m_server = serverAddr;
    m_nextHop = 0;
    return 0;
}

bool RouteMonitorBase::openRoutingSocket() {
    // Reusable: a second init keeps the socket it has.
    if (m_routeFd >= 0)
        return true;
    m_routeFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_routeFd < 0) {
        DS_LOG(kTag, 10, "failed to open routing table socket errno = %d", errno);
        return false;
    }
    return true;
}

int RouteMonitorBase::takeSysRoutesSnapshot() {
    // Refreshes the current list and deep-copies it. The result of get_curr_routes is not checked,
    // so a failed read yields a smaller snapshot. An allocation failure returns -1 with the
    // snapshot partly filled.
    freeEntries(m_snapshot);
    get_curr_routes();
    for (DSListItem* i = m_current.getHead(); i; i = m_current.getNext(i)) {
        const RouteEntry* r = static_cast<const RouteEntry*>(i->value);
        RouteEntry* e = new (std::nothrow) RouteEntry(*r);
        if (!e || !m_snapshot.insertTail(e)) {
            delete e;
            DS_LOG(kTag, 10, "Failed to allocate a new route");
            return -1;
        }
        DS_LOG(kTag, 30, "got system route %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d via 0x%08X",
               QX_IP4(r->dest), QX_IP4(r->mask), QX_IP4(r->gateway), static_cast<int>(r->metric),
               r->ifId);
    }
    return 0;
}

// The base layer always answers 0; the method is virtual so a platform layer can override it.
int RouteMonitorBase::getIfIndex(uint32_t) { return 0; }

// ---- routes this object adds

int RouteMonitorBase::add_route_entry(uint32_t dest, uint32_t mask, uint32_t gateway,
                                      uint32_t metric, uint32_t ifId,
                                      const unsigned char* ifName) {
    RouteEntry n;
    n.dest = dest;
    n.mask = mask;
    n.gateway = gateway;
    n.metric = metric;
    n.ifId = ifId;
    n.setName(ifName);
    // The request is journaled before the system call, so a kill between the two still leaves a
    // record for the next start.
    m_journal.record(RequestedRouteRecord(n));
    if (do_add_route(dest, mask, gateway, metric, ifId, ifName) < 0)
        return -1;
    // Only queued here; flushJournal reads it back and writes the "added" record.
    journalAsAdded(n);
    // The key leaves out the interface, so a second add that differs only in device is installed
    // but tracked once.
    const MonitoredKey key = {dest, mask, metric, gateway};
    if (m_monitoredKeys.count(key))
        return 0;
    RouteEntry* e = copyEntry(n);
    if (!e)
        return -1;
    if (!m_monitored.insertTail(e)) {
        delete e;
        DS_LOG(kTag, 10, "Failed to allocate a new route entry");
        return -1;
    }
    m_monitoredKeys.insert(key);
    return 0;
}

int RouteMonitorBase::delRoute(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t ifId) {
    // Matching is on destination, mask, gateway and interface id, not metric. The first match in
    // the monitored list, then the exclude list, goes.
    for (DSList* list : {&m_monitored, &m_exclude}) {
        for (DSListItem* i = list->getHead(); i; i = list->getNext(i)) {
            RouteEntry* e = static_cast<RouteEntry*>(i->value);
            if (e->dest != dest || e->mask != mask || e->gateway != gateway || e->ifId != ifId)
                continue;
            // Copied before the entry is freed, because its fields are still needed for the kernel
            // delete and the journal.
            const RouteEntry r = *e;
            delete e;
            list->remove(i);
            if (list == &m_monitored)
                m_monitoredKeys.erase({r.dest, r.mask, r.metric, r.gateway});
            // An untouched entry is a system route kept for accounting: it leaves the list but
            // stays in the kernel.
            if (r.untouched)
                return 0;
            const int result = do_del_route(r.dest, r.mask, r.gateway, r.metric, r.ifId, r.ifName);
            // While everything is given back the journal goes as a whole.
            if (result == 0 && !m_restoring) {
                dropReadBack(r);
                m_journal.forget(RequestedRouteRecord(r));
            }
            return result;
        }
    }
    return -1;
}

bool RouteMonitorBase::addServerRoute(uint32_t serverAddr, uint32_t& ifId) {
    DS_LOG(kTag, 30, " Collecting latest routes from the system");
    // The current list is refreshed here, so both lookups below see the table as it is now.
    get_curr_routes();
    // A loopback gateway needs no pinned host route; this returns false and adds nothing.
    if (isLoopback(serverAddr)) {
        DS_LOG(kTag, 30,
               "Server destination is a localhost address (%u.%u.%u.%u), will not add a host route",
               QX_IP4(serverAddr));
        return false;
    }
    const RouteEntry* found = get_best_route(serverAddr, kHostMask, m_current);
    if (!found) {
        DS_LOG(kTag, 10, "Failed to find a route for %u.%u.%u.%u", QX_IP4(serverAddr));
        return false;
    }
    // A copy: adding the next-hop route may update the current list.
    const RouteEntry best = *found;
    DS_LOG(kTag, 30, "best route to %u.%u.%u.%u is %u.%u.%u.%u/%u.%u.%u.%u via 0x%08X metric: %d",
           QX_IP4(serverAddr), QX_IP4(best.dest), QX_IP4(best.mask), best.ifId,
           static_cast<int>(best.metric));
    // Keeps the best route's interface name for getBestIfName, cut to the buffer's size with a
    // closing NUL.
    memcpy(m_bestIfName, best.ifName, sizeof best.ifName);
    m_bestIfName[sizeof m_bestIfName - 1] = 0;

    // When the path goes through a gateway, that next hop gets a host route first; a failure there
    // aborts the whole call.
    if (best.gateway && !addGatewayRoute(best.gateway))
        return false;
    // An existing host route to the gateway is reused: ifId is set and nothing is added.
    if (best.dest == serverAddr && best.mask == kHostMask) {
        DS_LOG(kTag, 30, "Host route to %u.%u.%u.%u already exists, will not add a new one",
               QX_IP4(serverAddr));
        ifId = best.ifId;
        DS_LOG(kTag, 10, "Setting Best route %x %x %x %x %s", best.dest, best.gateway, best.mask,
               best.ifId, nameText(best.ifName));
        return true;
    }
    // Our own host route to the gateway from an earlier call is deleted before the new one, so a
    // reconnect does not stack copies.
    if (m_monitored.count()) {
        const RouteEntry* ours = get_best_route(serverAddr, kHostMask, m_monitored);
        if (ours && ours->dest == serverAddr && ours->mask == kHostMask)
            delRoute(ours->dest, ours->mask, ours->gateway, ours->ifId);
    }
    DS_LOG(kTag, 30,
           "adding server route to the VRX: dest = %u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d, dev = %s",
           QX_IP4(serverAddr), QX_IP4(best.gateway), static_cast<int>(best.ifId),
           nameText(best.ifName));
    // A metric-1 host route through the best route's gateway and device.
    if (add_route_entry(serverAddr, kHostMask, best.gateway, 1, best.ifId, best.ifName) < 0) {
        DS_LOG(kTag, 10,
               "Failed to add a route to the VRX: dest = %u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d",
               QX_IP4(serverAddr), QX_IP4(best.gateway), static_cast<int>(best.ifId));
        return false;
    }
    DS_LOG(kTag, 10, "Setting Best route %x %x %x %x %s", best.dest, best.gateway, best.mask,
           best.ifId, nameText(best.ifName));
    ifId = best.ifId;
    return true;
}

bool RouteMonitorBase::addGatewayRoute(uint32_t nextHop) {
    // Looks up the best route to the next hop, capped at a host mask.
    const RouteEntry* found = get_best_route(nextHop, kHostMask, m_current);
    if (!found) {
        DS_LOG(kTag, 10, "Failed to find a route for the default gateway , which is %u.%u.%u.%u",
               QX_IP4(nextHop));
        return false;
    }
    const RouteEntry best = *found;
    DS_LOG(kTag, 30, "best route to gateway: %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u via 0x%08X metric %d",
           QX_IP4(best.dest), QX_IP4(best.mask), QX_IP4(best.gateway), best.ifId,
           static_cast<int>(best.metric));
    // A host route to the next hop already exists. It is tracked as untouched on the exclude list
    // so the restore leaves it alone, and m_nextHop stays unset.
    if (best.mask == kHostMask) {
        DS_LOG(kTag, 30, "next hop gateway route already exists");
        // Our own route from an earlier call (a reconnect, a poll), or a
        // system route kept for accounting and left as it is.
        if (isOurs(best) || findEqual(m_exclude, best))
            return true;
        RouteEntry* e = copyEntry(best);
        if (!e)
            return false;
        e->untouched = true;
        if (!m_exclude.insertTail(e)) {
            delete e;
            DS_LOG(kTag, 10, "Failed to allocate a new route entry");
            return false;
        }
        return true;
    }
    DS_LOG(kTag, 30, "attempting to add route to next hop gateway");
    // An on-link host route (gateway 0) through the same device. It goes through addRoute, so the
    // conflict scan applies to it.
    if (addRoute(nextHop, kHostMask, 0, 1, best.ifId, best.ifName) < 0) {
        DS_LOG(kTag, 10, "Failed to add a route to the VRX's next hop gateway");
        return false;
    }
    // Set only for a host route this object added; addRoute then never displaces the route to this
    // address.
    m_nextHop = nextHop;
    return true;
}

int RouteMonitorBase::addRoute(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t metric,
                               uint32_t ifId, const unsigned char* ifName) {
    // A non-contiguous mask is refused before anything changes.
    if (!isContiguous(mask)) {
        DS_LOG(kTag, 10, "refusing route to %u.%u.%u.%u with a non-contiguous mask %u.%u.%u.%u",
               QX_IP4(dest), QX_IP4(mask));
        return -1;
    }
    RouteEntry n;
    n.dest = dest & mask;
    n.mask = mask;
    n.gateway = gateway;
    n.metric = metric;
    n.ifId = ifId;
    n.setName(ifName);

    // Only an include through the tunnel address gets the report of system routes that keep its
    // traffic.
    if (gateway != 0 && gateway == m_tunnelAddr)
        logRoutesKeepingTraffic(n);
    // The scan runs only with the gateway's conflict flag or for a new default route. An include
    // whose metric is at or above kDisplacedMetric does not move system routes aside.
    if ((m_checkConflicts || n.dest == 0) && metric < kDisplacedMetric) {
        for (DSListItem* i = m_current.getHead(); i; i = m_current.getNext(i)) {
            RouteEntry* r = static_cast<RouteEntry*>(i->value);
            // Only a route inside the new one can conflict with it, and a
            // default one with a new default: the others are passed over
            // first (this runs for every system route on every add).
            if (((r->mask & n.mask) != n.mask || (r->dest & n.mask) != n.dest) &&
                !(n.dest == 0 && r->dest == 0))
                continue;
            // Loopback and broadcast-like destinations and loopback gateways are never touched.
            if (isLoopback(r->dest) || isBroadcastLike(r->dest) || isLoopback(r->gateway))
                continue;
            const bool covered = takesOver(n, *r);
            // Our own routes and the next hop's host route stay as they are.
            if (!covered || (m_nextHop && r->dest == m_nextHop) || isOurs(*r))
                continue;
            RouteEntry* s = copyEntry(*r);
            if (!s)
                return -1;
            // A route inside an exclude network stays in place. It is kept on the ignored list,
            // and no tunnel copy of it is added.
            if (s->dest != m_server && insideExclude(*s)) {
                DS_LOG(kTag, 30, "ignoring the excluded entry%u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d",
                       QX_IP4(s->dest), QX_IP4(s->mask), QX_IP4(s->gateway),
                       static_cast<int>(s->metric));
                if (!m_ignored.insertTail(s))
                    delete s;
                continue;
            }
            if (metric < r->metric) {
                if (!m_ignored.insertTail(s))
                    delete s;
            } else {
                delete s;
                if (!moveAside(*r))
                    return -1;
            }
            DS_LOG(kTag, 30, "adding a conflicting route with a lower metric to %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d",
                   QX_IP4(r->dest), QX_IP4(r->mask), QX_IP4(gateway), static_cast<int>(metric));
            // The tunnel gets a route of exactly r's network with the include's gateway, metric
            // and device, so r's traffic enters the tunnel; this add's result is not checked.
            add_route_entry(r->dest, r->mask, gateway, metric, ifId, n.ifName);
        }
    }
    DS_LOG(kTag, 30, "adding route to %u.%u.%u.%u/%u.%u.%u.%u with gw %u.%u.%u.%u, metric %d, if_id %d",
           QX_IP4(n.dest), QX_IP4(mask), QX_IP4(gateway), static_cast<int>(metric),
           static_cast<int>(ifId));
    return add_route_entry(n.dest, mask, gateway, metric, ifId, n.ifName);
}

void RouteMonitorBase::logRoutesKeepingTraffic(const RouteEntry& n) {
    // Walks the current list once per include; routes outside the include are skipped, as are
    // those the include already beats.
    for (DSListItem* i = m_current.getHead(); i; i = m_current.getNext(i)) {
        const RouteEntry& r = *static_cast<const RouteEntry*>(i->value);
        if ((r.mask & n.mask) != n.mask || (r.dest & n.mask) != n.dest)
            continue;  // not inside the include route
        const bool moreSpecific = maskGreater(r.mask, n.mask);
        if (!moreSpecific && r.metric >= n.metric)
            continue;  // the include route wins
        // What the tunnel means to keep outside, or sends into it anyway.
        if (isLoopback(r.dest) || isBroadcastLike(r.dest) || isLoopback(r.gateway) ||
            r.gateway == m_tunnelAddr || r.dest == m_server || (m_nextHop && r.dest == m_nextHop) ||
            isOurs(r) || insideExclude(r) || takesOver(n, r))
            continue;
        // Each route is logged once per session.
        if (findEqual(m_keepingLogged, r))
            continue;
        // Once the limit is reached, the scan stops at the first further route to log, after one
        // line saying so.
        if (m_keepingLogged.count() >= kKeepingLogLimit) {
            if (!m_keepingLimitLogged)
                DS_LOG(kTag, 20, "more system routes keep traffic of include routes out of the "
                                 "tunnel; no more are logged in this session");
            m_keepingLimitLogged = true;
            return;
        }
        RouteEntry* e = copyEntry(r);
        if (!e || !m_keepingLogged.insertTail(e)) {
            delete e;
            return;
        }
        DS_LOG(kTag, 20,
               "system route %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u dev %s metric %d keeps its "
               "traffic out of the tunnel: it is %s the include route %u.%u.%u.%u/%u.%u.%u.%u",
               QX_IP4(r.dest), QX_IP4(r.mask), QX_IP4(r.gateway), nameText(r.ifName),
               static_cast<int>(r.metric),
               moreSpecific ? "more specific than" : "as specific as and has a lower metric than",
               QX_IP4(n.dest), QX_IP4(n.mask));
    }
}

int RouteMonitorBase::addExcludeRoute(uint32_t dest, uint32_t mask) {
    if (!isContiguous(mask)) {
        DS_LOG(kTag, 10, "refusing exclude route to %u.%u.%u.%u with a non-contiguous mask %u.%u.%u.%u",
               QX_IP4(dest), QX_IP4(mask));
        return -1;
    }
    // The destination is normalized, and the best route's prefix is capped at the exclude's own
    // mask.
    dest &= mask;
    const RouteEntry* found = get_best_route(dest, mask, m_current);
    if (!found) {
        DS_LOG(kTag, 10, "Failed to get Best Route for: %u.%u.%u.%u / %u.%u.%u.%u,", QX_IP4(dest),
               QX_IP4(mask));
        return -1;
    }
    const RouteEntry best = *found;
    // The network already has its exact route, so nothing is added.
    if (best.dest == dest && best.mask == mask) {
        // The network already has its own route: nothing to add. Ours (the
        // gateway's host route) stays ours; a system route is kept on the
        // exclude list for accounting and left as it is.
        if (isOurs(best) || findEqual(m_exclude, best))
            return 0;
        RouteEntry* e = copyEntry(best);
        if (!e)
            return -1;
        e->untouched = true;
        if (!m_exclude.insertTail(e)) {
            delete e;
            DS_LOG(kTag, 10, "Failed to allocate a new route entry");
            return -1;
        }
        return 0;
    }
    // Otherwise the network gets a metric-1 route along the path of its current best route.
    RouteEntry x;
    x.dest = dest;
    x.mask = mask;
    x.gateway = best.gateway;
    x.metric = 1;
    x.ifId = best.ifId;
    x.setName(best.ifName);
    if (isOurs(x))
        return 0;  // the same route as one of ours (the gateway's host route)
    // Allocated before the system call, so the route is listed only when the add succeeds.
    RouteEntry* e = copyEntry(x);
    if (!e)
        return -1;
    // Journaled before the add, as in add_route_entry. This add skips the conflict scan and the
    // monitored keys.
    m_journal.record(RequestedRouteRecord(x));
    if (do_add_route(dest, mask, best.gateway, 1, best.ifId, best.ifName) < 0 ||
        !m_exclude.insertTail(e)) {
        delete e;
        DS_LOG(kTag, 10,
               "Failed to add a Exclude route to the VRX: dest = %u.%u.%u.%u, netmask = %u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d",
               QX_IP4(dest), QX_IP4(mask), QX_IP4(best.gateway), static_cast<int>(best.ifId));
        return -1;
    }
    journalAsAdded(x);
    return 0;
}

void RouteMonitorBase::restoreRoutes() {
    // Set so delRoute does not trim the journal route by route.
    m_restoring = true;
    // The journal goes as a whole once everything is given back: nothing
    // is left to read back.
    m_readBacks.clear();
    // delRoute always removes one entry, so each loop ends. The monitored list empties first, then
    // the exclude list, and only then are displaced routes put back.
    while (DSListItem* i = m_monitored.getHead()) {
        const RouteEntry* e = static_cast<const RouteEntry*>(i->value);
        delRoute(e->dest, e->mask, e->gateway, e->ifId);
    }
    while (DSListItem* i = m_exclude.getHead()) {
        const RouteEntry* e = static_cast<const RouteEntry*>(i->value);
        delRoute(e->dest, e->mask, e->gateway, e->ifId);
    }
    while (DSListItem* i = m_saved.getHead()) {
        SavedRoute* e = static_cast<SavedRoute*>(static_cast<RouteEntry*>(i->value));
        DS_LOG(kTag, 30, "restoring route to %u.%u.%u.%u", QX_IP4(e->dest));
        putBack(*e);
        delete e;
        m_saved.remove(i);
    }
    // Everything is given back (or logged as impossible): nothing is left
    // for a later start to undo.
    m_journal.clear();
    m_restoring = false;
}

// ---- system routes moved aside

bool RouteMonitorBase::moveAside(RouteEntry& r) {
    std::vector<NetlinkRoute> table;
    if (!m_netlink.dumpMain(&table)) {
        DS_LOG(kTag, 10, "Failed to read the routing table through netlink. Error %d",
               m_netlink.lastError());
        return false;
    }
    const uint8_t prefix = static_cast<uint8_t>(__builtin_popcount(ntohl(r.mask)));
    const NetlinkRoute* found = nullptr;
    // The kernel's own entry is matched on destination, prefix, gateway, metric and output
    // interface, to get every attribute it has.
    for (const NetlinkRoute& t : table)
        if (t.dst == r.dest && t.dstLen == prefix && t.gateway == r.gateway &&
            t.priority == r.metric && t.oif == r.ifId) {
            found = &t;
            break;
        }
    if (!found) {
        DS_LOG(kTag, 10, "Failed to find the route to %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d in the kernel's table",
               QX_IP4(r.dest), QX_IP4(r.mask), QX_IP4(r.gateway), static_cast<int>(r.metric));
        return false;
    }
    // The saved entry is listed before the kernel changes, so restoreRoutes puts the route back
    // even if a later step fails.
    SavedRoute* s = new (std::nothrow) SavedRoute;
    if (!s || !m_saved.insertTail(static_cast<RouteEntry*>(s))) {
        delete s;
        DS_LOG(kTag, 10, "Failed to allocate a new route entry");
        return false;
    }
    static_cast<RouteEntry&>(*s) = r;
    s->full = *found;
    // Journaled before the kernel changes.
    m_journal.record(MovedRouteRecord(s->full, r.ifName));
    DS_LOG(kTag, 30, "modifying the metric for a conflicting route to %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d",
           QX_IP4(r.dest), QX_IP4(r.mask), QX_IP4(r.gateway), static_cast<int>(kDisplacedMetric));
    // The copy first, then the original: the destination always has a
    // route. A failure leaves the saved entry in place, so the restore
    // takes away whatever copy was made and keeps the original.
    NetlinkRoute aside = s->full;
    aside.priority = kDisplacedMetric;
    if (!m_netlink.add(aside)) {
        DS_LOG(kTag, 10, "Failed to add route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u metric %d. Error %d",
               QX_IP4(r.dest), QX_IP4(r.mask), QX_IP4(r.gateway),
               static_cast<int>(kDisplacedMetric), m_netlink.lastError());
        return false;
    }
    if (!m_netlink.remove(s->full)) {
        DS_LOG(kTag, 10, "Failed to delete route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u. Error %d",
               QX_IP4(r.dest), QX_IP4(r.mask), QX_IP4(r.gateway), m_netlink.lastError());
        return false;
    }
    // The current list now shows the kernel's table again.
    r.metric = kDisplacedMetric;
    return true;
}

void RouteMonitorBase::putBack(const SavedRoute& s) {
    // The copy at kDisplacedMetric that moveAside added.
    NetlinkRoute aside = s.full;
    aside.priority = kDisplacedMetric;
    // The original is re-added first, so the destination never lacks a route.
    if (!m_netlink.add(s.full)) {
        DS_LOG(kTag, 10, "Failed to add route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u metric %d. Error %d",
               QX_IP4(s.dest), QX_IP4(s.mask), QX_IP4(s.gateway), static_cast<int>(s.metric),
               m_netlink.lastError());
        return;  // the copy aside stays: the destination keeps a route
    }
    // ESRCH means no copy aside exists (moveAside stopped before adding it), so that case is not
    // logged.
    if (!m_netlink.remove(aside) && m_netlink.lastError() != ESRCH)
        DS_LOG(kTag, 10, "Failed to delete route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u. Error %d",
               QX_IP4(s.dest), QX_IP4(s.mask), QX_IP4(s.gateway), m_netlink.lastError());
}

// ---- RouteMonitor

RouteMonitor::RouteMonitor(TunnelOwner* owner) : m_base(new RouteMonitorBase(owner)) {}

// Owns the base object; deleting it restores any routes still changed.
RouteMonitor::~RouteMonitor() { delete m_base; }
