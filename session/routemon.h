// RouteMonitorBase: every change the tunnel makes to the host's IPv4
// routing table, and the watch that keeps those changes in place.
//
// During a session it reads the kernel's table, pins a host route to the
// gateway (and, when needed, to the gateway's next hop) through the
// physical path, adds the tunnel's include routes (displacing to metric 10
// the system routes they collide with when the gateway asks for conflicting
// routes to be checked, and a default route for a default include; other
// system routes inside an include that win over it keep their traffic and
// are logged), sends exclude networks through the physical path, and at
// the end deletes what it added and puts displaced routes back as they
// were. While the tunnel is up a poll every five seconds puts back missing
// routes or ends the session, and a netlink socket reports removed IPv4
// addresses. RouteMonitor is the session's thin owner of one. Log lines go
// to the default log with the tag "rmon".
//
// Contract:
// - Everything runs on the event-loop thread; nothing is locked. The loop
//   must exist for start() and setTimeout().
// - Routes are changed with SIOCADDRT / SIOCDELRT on one AF_INET socket;
//   every delete names the metric and the device of the route it means,
//   so exactly the route this object installed goes. EEXIST on an add
//   counts as success. A system route moved aside to metric 10 is moved
//   (and later put back) through rtnetlink with every attribute it had:
//   protocol, scope, type, table, preferred source and the rest.
// - Every route this object adds and every route it moves aside is written
//   to the route journal before the change (see route_journal.h). An added
//   route is read back later, in a batch: an add only queues it (no system
//   call), and flushJournal() reads the queued routes back from the kernel
//   through rtnetlink (a lookup of each destination when at most four
//   wait, with the main table as the fallback for one another route
//   shadows; else one dump of the main table matched through a hash) and
//   appends their "added" records, every attribute included, with one
//   write and one sync. The session flushes once a group of changes is
//   done: after addServerRoute (the connect, a reconnect) and after the
//   configuration's routes; the poll flushes what it put back, also
//   before it ends the session. A route deleted before its read-back
//   leaves the queue; restoreRoutes empties it (the journal goes). A kill
//   before a flush leaves those routes journaled as requested ("adding"):
//   the next start deletes such a route only while it is still exactly as
//   requested, protocol boot included, so a delayed read-back keeps every
//   guarantee of the journal. The journal is removed once restoreRoutes
//   has given everything back, and a service start undoes what a session
//   that never got there left.
// - A kernel route equal to one this object added is its own: it is never
//   saved, displaced or re-installed. A system route this object never
//   changed (an existing host route to the next hop, an existing route
//   equal to an exclude network) is neither deleted nor re-added by the
//   restore; displaced routes come back with their metric, gateway and
//   device (the ioctl cannot restore a route's protocol, source or scope).
// - The owner's disconnect() may delete this object: the poll and the
//   watch touch no member after calling it.
// - Interface ids of kernel routes are the kernel's interface indexes
//   (0 once the interface is gone); the tunnel's routes carry 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/list.h"
#include "session/netlink_route.h"
#include "session/route_entry.h"
#include "session/route_journal.h"
#include "session/tunnel_owner.h"

class RouteMonitorBase : public DsIoHandler {
public:
    static const uint32_t kDisplacedMetric = kRouteAsideMetric;
    static const int kPollSeconds = 5;

    explicit RouteMonitorBase(TunnelOwner* owner);
    ~RouteMonitorBase() override;
    RouteMonitorBase(const RouteMonitorBase&) = delete;
    RouteMonitorBase& operator=(const RouteMonitorBase&) = delete;

    // ---- route changes
    // Opens the routing socket and takes a snapshot of the table; 0 or -1.
    int init(uint32_t serverAddr);
    // Pins a host route to the gateway through the physical path; true
    // when one exists afterwards. ifId receives the interface id of the
    // best route toward the gateway.
    bool addServerRoute(uint32_t serverAddr, uint32_t& ifId);
    void setTunnelAddr(uint32_t addr) { m_tunnelAddr = addr; }
    void checkRouteConflicts(bool on) { m_checkConflicts = on; }
    // The interface id of the adapter holding addr (-1 when none): 0, the
    // tunnel's routes need no other.
    virtual int getIfIndex(uint32_t addr);
    void setTunnelIfId(uint32_t id) { m_tunnelIfId = id; }
    uint32_t getQxIfid() const { return m_tunnelIfId; }
    uint32_t getQxMetric() const { return m_qxMetric; }
    void setQxMetric(uint32_t) {}
    void delQxMcastRoutes() {}
    // An exclude network, sent through the physical path; 0 or -1.
    int addExcludeRoute(uint32_t dest, uint32_t mask);
    // A tunnel (include) route; 0 or -1. ifName may be null.
    int addRoute(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t metric, uint32_t ifId,
                 const unsigned char* ifName);
    // Deletes a route this object added; -1 when it added none such.
    int delRoute(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t ifId);
    // Reads back the routes added since the last call and journals each
    // as its "added" record: one lookup a route when only a few wait, else
    // one read of the table; then all the lines with one write and one
    // sync. Call it once a group of adds is done (after
    // addServerRoute, after the configuration's routes); until then an add
    // is journaled as requested only.
    void flushJournal();
    // Gives every change back (reads back nothing: the journal goes).
    void restoreRoutes();

    // ---- monitoring
    // Starts the poll and the interface watch; -1 when the netlink socket
    // cannot be opened or bound (the poll runs all the same). A second
    // start replaces the first (one socket, one timer).
    int start(bool strict);
    void stop();
    // Sets the poll interval; 0 stops the poll.
    void setTimeout(unsigned int seconds);
    bool handleTimer(DsIoTimer* t) override;
    bool handleIo(DsIoHandle* h) override;
    const char* getName() override { return "RouteMonitorBase"; }

    // ---- the platform layer
    virtual int do_add_route(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t metric,
                             uint32_t ifId, const unsigned char* ifName);
    // Deletes the route with this destination, mask, gateway, metric and
    // device (no device: any).
    virtual int do_del_route(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t metric,
                             uint32_t ifId, const unsigned char* ifName);
    // Reads the kernel's table into the current list; 0 or -1 (the list
    // is then empty or partial).
    virtual int get_curr_routes();

    // ---- state, for the session's checks and for tests
    const char* getBestIfName() const { return m_bestIfName; }
    uint32_t getNextHopAddr() const { return m_nextHop; }
    bool isPolling() const { return m_interval != 0; }
    bool isPollArmed() const { return m_timer.isArmed(); }
    bool isWatching() const { return m_nlHandle.isRegistered(); }
    int getNetlinkFd() const { return m_nlFd; }
    int monitoredCount() const { return m_monitored.count(); }
    int savedCount() const { return m_saved.count(); }
    int excludeCount() const { return m_exclude.count(); }
    int ignoredCount() const { return m_ignored.count(); }
    int journaledCount() const { return m_journal.count(); }

protected:
    bool addGatewayRoute(uint32_t nextHop);
    int add_route_entry(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t metric,
                        uint32_t ifId, const unsigned char* ifName);
    RouteEntry* get_best_route(uint32_t addr, uint32_t maxMask, DSList& list);
    static bool check_route_conflict(const RouteEntry& n, const RouteEntry& r, uint32_t gateway);
    static bool check_exclude_route_conflict(const RouteEntry& x, const RouteEntry& r);
    // Whether adding the include route n moves the system route r inside
    // it aside (or outranks it): with the gateway's conflict flag, a route
    // that conflicts; for a default route, the default routes.
    bool takesOver(const RouteEntry& n, const RouteEntry& r) const;
    int takeSysRoutesSnapshot();
    void logRouteList(DSList& list);

private:
    // A system route moved aside: the route as the current list showed it,
    // and as the kernel describes it, every attribute included.
    struct SavedRoute : RouteEntry {
        NetlinkRoute full;
    };

    // Moves the kernel route r to kDisplacedMetric and puts it on the
    // saved list (r then shows the new metric); false when it could not.
    bool moveAside(RouteEntry& r);
    // Queues the route n, just added, for flushJournal (no system call).
    void journalAsAdded(const RouteEntry& n);
    // Drops the queued read-back of the route n (deleted before a flush).
    void dropReadBack(const RouteEntry& n);
    void putBack(const SavedRoute& s);
    // True when the kernel route r is one this object added.
    bool isOurs(const RouteEntry& r) const;
    bool insideExclude(const RouteEntry& r) const;
    static RouteEntry* findEqual(DSList& list, const RouteEntry& r);
    static RouteEntry* copyEntry(const RouteEntry& r);
    static void freeEntries(DSList& list);
    bool openRoutingSocket();
    bool routeRequest(unsigned long request, uint32_t dest, uint32_t mask, uint32_t gateway,
                      uint32_t metric, const unsigned char* ifName);
    bool growRouteBuffer();
    void removeAccountedRoutes();
    // Runs the poll's comparison; false when it ended the session.
    bool checkMonitoredRoutes(bool* serverMissing);
    // Logs each system route inside the include route n that keeps its
    // traffic (one more specific, or as specific with a lower metric) and
    // that the add leaves in place: once per route, at most
    // kKeepingLogLimit routes a session, then one line that more are not
    // logged. Routes the session means to keep outside (the gateway's and
    // its next hop's, exclude networks, loopback) are not logged.
    void logRoutesKeepingTraffic(const RouteEntry& n);

    TunnelOwner* m_owner;
    uint32_t m_server = 0;
    uint32_t m_tunnelAddr = 0;
    uint32_t m_nextHop = 0;
    unsigned int m_interval = 0;
    uint32_t m_qxMetric = 1;
    uint32_t m_tunnelIfId = 0;
    bool m_strict = false;
    bool m_checkConflicts = false;
    bool m_restoring = false;
    int m_routeFd = -1;
    int m_nlFd = -1;
    char m_bestIfName[17] = {};
    DsIoHandle m_nlHandle;
    DsIoTimer m_timer;

    DSList m_monitored;
    // The destination, mask, metric and gateway of every route on
    // m_monitored: an add finds whether it has one already at once.
    struct MonitoredKey {
        uint32_t dest, mask, metric, gateway;
        bool operator==(const MonitoredKey& o) const {
            return dest == o.dest && mask == o.mask && metric == o.metric && gateway == o.gateway;
        }
    };
    struct MonitoredKeyHash {
        size_t operator()(const MonitoredKey& k) const {
            const uint64_t a = uint64_t(k.dest) << 32 | k.mask;
            const uint64_t b = uint64_t(k.metric) << 32 | k.gateway;
            return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b);
        }
    };
    std::unordered_set<MonitoredKey, MonitoredKeyHash> m_monitoredKeys;
    DSList m_saved;
    DSList m_ignored;
    // The system routes logged as keeping traffic of an include route.
    static const int kKeepingLogLimit = 16;
    DSList m_keepingLogged;
    bool m_keepingLimitLogged = false;
    DSList m_snapshot;
    DSList m_exclude;
    DSList m_current;
    RouteEntry* m_routeBuf = nullptr;
    unsigned m_routeCap = 0;
    RouteEntry m_bestRoute;
    RouteJournal m_journal;
    // The routes added since the last flushJournal, in the order added.
    std::vector<RouteEntry> m_readBacks;
    RouteNetlink m_netlink;
};

// The session's owner of one RouteMonitorBase; every operation forwards.
class RouteMonitor {
public:
    explicit RouteMonitor(TunnelOwner* owner);
    virtual ~RouteMonitor();
    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;

    int init(uint32_t serverAddr) { return m_base ? m_base->init(serverAddr) : 0; }
    bool addServerRoute(uint32_t serverAddr, uint32_t& ifId) {
        return m_base ? m_base->addServerRoute(serverAddr, ifId) : false;
    }
    void setTunnelAddr(uint32_t addr) {
        if (m_base) m_base->setTunnelAddr(addr);
    }
    void checkRouteConflicts(bool on) {
        if (m_base) m_base->checkRouteConflicts(on);
    }
    virtual int getIfIndex(uint32_t addr) { return m_base ? m_base->getIfIndex(addr) : 0; }
    void setTunnelIfId(uint32_t id) {
        if (m_base) m_base->setTunnelIfId(id);
    }
    uint32_t getQxIfid() const { return m_base ? m_base->getQxIfid() : 0; }
    int addExcludeRoute(uint32_t dest, uint32_t mask) {
        return m_base ? m_base->addExcludeRoute(dest, mask) : 0;
    }
    uint32_t getQxMetric() const { return m_base ? m_base->getQxMetric() : 0; }
    int addRoute(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t metric, uint32_t ifId,
                 const unsigned char* ifName) {
        return m_base ? m_base->addRoute(dest, mask, gateway, metric, ifId, ifName) : 0;
    }
    int delRoute(uint32_t dest, uint32_t mask, uint32_t gateway, uint32_t ifId) {
        return m_base ? m_base->delRoute(dest, mask, gateway, ifId) : 0;
    }
    void flushJournal() {
        if (m_base) m_base->flushJournal();
    }
    void delQxMcastRoutes() {}
    int start(bool strict) { return m_base ? m_base->start(strict) : 0; }
    void stop() {
        if (m_base) m_base->stop();
    }
    void restoreRoutes() {
        if (m_base) m_base->restoreRoutes();
    }
    RouteMonitorBase* getBase() const { return m_base; }

private:
    RouteMonitorBase* m_base;
};
