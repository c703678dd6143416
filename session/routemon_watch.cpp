// The route monitor while the tunnel is up: the poll that keeps the
// tunnel's routes in place, and the netlink watch on removed addresses.
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "session/ip4_text.h"
#include "session/netlink_addr.h"
#include "session/routemon.h"

namespace {

const char kTag[] = "rmon";
const size_t kNetlinkDatagram = 1024;

bool isLoopback(uint32_t a) { return QxIp4Byte(a, 0) == 127; }
bool isBroadcastLike(uint32_t a) { return QxIp4Byte(a, 3) == 255; }

// Takes the first route of the list equal to e in destination, mask and
// gateway whose metric is above `metric`.
void takeFirstAbove(DSList& current, const RouteEntry& e, uint32_t metric) {
    for (DSListItem* i = current.getHead(); i; i = current.getNext(i)) {
        const RouteEntry* r = static_cast<const RouteEntry*>(i->value);
        if (r->sameRoute(e) && r->metric > metric) {
            current.remove(i);
            return;
        }
    }
}

}  // namespace

// ---- start and stop

int RouteMonitorBase::start(bool strict) {
    stop();
    get_curr_routes();
    DS_LOG(kTag, 30, "system routes: ");
    logRouteList(m_current);
    DS_LOG(kTag, 30, "monitored routes: ");
    logRouteList(m_monitored);
    DS_LOG(kTag, 30, "Excluded Routes: ");
    logRouteList(m_exclude);
    m_strict = strict;
    setTimeout(kPollSeconds);

    m_nlFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_nlFd < 0) {
        DS_LOG(kTag, 10, "failed to open netlink socket errno = %d", errno);
        return -1;
    }
    // Port id 0: the kernel picks a free one (the C library's resolver may
    // already hold the one equal to the process id).
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(m_nlFd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        DS_LOG(kTag, 10, "failed to bind netlink socket errno = %d", errno);
        return -1;
    }
    if (!m_nlHandle.registerFd(m_nlFd))
        return -1;
    DS_LOG(kTag, 30, "opened netlink socket %d", m_nlFd);
    return 0;
}

void RouteMonitorBase::stop() {
    setTimeout(0);
    if (m_nlHandle.isRegistered())
        m_nlHandle.unregister();
    if (m_nlFd >= 0) {
        close(m_nlFd);
        m_nlFd = -1;
    }
}

void RouteMonitorBase::setTimeout(unsigned int seconds) {
    m_interval = seconds;
    if (seconds == 0) {
        m_timer.cancel();
        return;
    }
    m_timer.setTimer(static_cast<int>(seconds));
    DS_LOG(kTag, 30, "starting the route monitor...");
}

// ---- the poll

bool RouteMonitorBase::handleTimer(DsIoTimer* t) {
    if (t != &m_timer)
        return true;
    if (m_monitored.count() == 0) {
        DS_LOG(kTag, 30, "no routes to monitor");
        m_timer.setTimer(static_cast<int>(m_interval));
        return true;
    }
    get_curr_routes();
    removeAccountedRoutes();
    bool serverMissing = false;
    if (!checkMonitoredRoutes(&serverMissing))
        return true;  // the session is ending; this object may be gone
    if (serverMissing) {
        DS_LOG(kTag, 30, "adding the missing server route");
        uint32_t ifId = 0;
        addServerRoute(m_server, ifId);
    }
    // The routes put back are journaled as the kernel now holds them.
    flushJournal();
    m_timer.setTimer(static_cast<int>(m_interval));
    return true;
}

// Takes out of the current list the routes that are accounted for: covered
// routes left alone, routes inside exclude networks, displaced routes.
void RouteMonitorBase::removeAccountedRoutes() {
    for (DSListItem* i = m_ignored.getHead(); i; i = m_ignored.getNext(i))
        takeFirstAbove(m_current, *static_cast<const RouteEntry*>(i->value), m_qxMetric);
    for (DSListItem* x = m_exclude.getHead(); x; x = m_exclude.getNext(x)) {
        const RouteEntry* ex = static_cast<const RouteEntry*>(x->value);
        for (DSListItem* i = m_current.getHead(); i;) {
            DSListItem* next = m_current.getNext(i);
            const RouteEntry* r = static_cast<const RouteEntry*>(i->value);
            if (r->dest != m_server && check_exclude_route_conflict(*ex, *r)) {
                DS_LOG(kTag, 30,
                       "skipping exclude route %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d via 0x%08X",
                       QX_IP4(ex->dest), QX_IP4(ex->mask), QX_IP4(ex->gateway),
                       static_cast<int>(ex->metric), ex->ifId);
                m_current.remove(i);
            }
            i = next;
        }
    }
    for (DSListItem* i = m_saved.getHead(); i; i = m_saved.getNext(i))
        takeFirstAbove(m_current, *static_cast<const RouteEntry*>(i->value), m_qxMetric);
}

bool RouteMonitorBase::checkMonitoredRoutes(bool* serverMissing) {
    for (DSListItem* mi = m_monitored.getHead(); mi; mi = m_monitored.getNext(mi)) {
        const RouteEntry& m = *static_cast<const RouteEntry*>(mi->value);
        DSListItem* match = nullptr;
        for (DSListItem* i = m_current.getHead(); i; i = m_current.getNext(i)) {
            const RouteEntry& r = *static_cast<const RouteEntry*>(i->value);
            if (isLoopback(r.dest) || isBroadcastLike(r.dest) ||
                (isLoopback(r.gateway) && !isLoopback(m.gateway)))
                continue;
            if (r.sameRoute(m) && (r.metric == m.metric || r.dest == m_server)) {
                match = i;
                continue;
            }
            if (r.dest != m_tunnelAddr && r.dest != m_server && !(m_nextHop && r.dest == m_nextHop) &&
                m_strict && m_checkConflicts && check_route_conflict(m, r, m_tunnelAddr)) {
                DS_LOG(kTag, 10,
                       "Unauthorized new route to %u.%u.%u.%u/%u.%u.%u.%u has been added (conflicts with our route to %u.%u.%u.%u), disconnecting",
                       QX_IP4(r.dest), QX_IP4(r.mask), QX_IP4(m.dest));
                logRouteList(m_current);
                flushJournal();  // nothing may wait once the owner may delete this
                if (m_owner)
                    m_owner->disconnect(kQxDisconnectRouteConflict);
                return false;
            }
        }
        if (match) {
            m_current.remove(match);
            continue;
        }
        if (m.dest == m_server) {
            DS_LOG(kTag, 20, "adding the missing server route");
            *serverMissing = true;
            continue;
        }
        if (m_strict) {
            DS_LOG(kTag, 10,
                   "Route to destination %u.%u.%u.%u is missing mask %u.%u.%u.%u with gw %u.%u.%u.%u, metric %d, if_id %d, disconnecting",
                   QX_IP4(m.dest), QX_IP4(m.mask), QX_IP4(m.gateway), static_cast<int>(m.metric),
                   static_cast<int>(m.ifId));
            logRouteList(m_current);
            flushJournal();
            if (m_owner)
                m_owner->disconnect(kQxDisconnectRouteConflict);
            return false;
        }
        DS_LOG(kTag, 20,
               "adding back the missing route to %u.%u.%u.%u/%u.%u.%u.%u with gw %u.%u.%u.%u, metric %d, if_id %d",
               QX_IP4(m.dest), QX_IP4(m.mask), QX_IP4(m.gateway), static_cast<int>(m.metric),
               static_cast<int>(m.ifId));
        // Its journal record stays written; the route as the kernel now
        // holds it replaces it at the end of the poll.
        if (do_add_route(m.dest, m.mask, m.gateway, m.metric, m.ifId, m.ifName) == 0)
            journalAsAdded(m);
    }
    return true;
}

// ---- the interface watch

bool RouteMonitorBase::handleIo(DsIoHandle* h) {
    if (h != &m_nlHandle)
        return true;
    unsigned char buf[kNetlinkDatagram];
    ssize_t n = recv(m_nlFd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        if (errno == ENOBUFS) {
            // The kernel dropped messages while the loop was busy; later
            // ones still arrive.
            DS_LOG(kTag, 20, "netlink socket overrun, some interface changes were lost");
            return true;
        }
        DS_LOG(kTag, 10, "failed to read from netlink socket errno = %d", errno);
        return false;
    }
    NetlinkAddrChange change;
    NetlinkAddrResult r = ParseNetlinkAddrMsg(buf, static_cast<size_t>(n), &change);
    if (r == kNlNoHeader) {
        DS_LOG(kTag, 10, "netlink packet too small!");
        return true;
    }
    DS_LOG(kTag, 30, "got a netlink route update: type = %d", change.type);
    if (r == kNlOtherType)
        return true;
    DS_LOG(kTag, 50, "got a netlink route update: type =RTM_DELADDR");
    if (r == kNlTooSmall) {
        DS_LOG(kTag, 10, "netlink packet too small!");
        return true;
    }
    if (r == kNlNotIpv4) {
        DS_LOG(kTag, 10, "not an IPV4 address change!");
        return true;
    }
    if (m_bestIfName[0] && strncmp(change.label, m_bestIfName, sizeof m_bestIfName) == 0) {
        DS_LOG(kTag, 10, "interface with addr %u.%u.%u.%u went down!", QX_IP4(change.addr));
        if (m_owner)
            m_owner->disconnect(kQxDisconnectError);
        return false;  // this object may be gone: nothing more here
    }
    DS_LOG(kTag, 30, "unknown IF with addr %u.%u.%u.%u, ifname %s/%s went down!",
           QX_IP4(change.addr), change.label, m_bestIfName);
    return true;
}
