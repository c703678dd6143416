// The session's handlers of the gateway's first configuration.
#include "session/config_handlers.h"

#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/sockaddr_length.h"
#include "foundation/tlv.h"
#include "session/adapter.h"
#include "session/ip4_text.h"
#include "session/netif.h"
#include "session/proxycfg.h"
#include "session/route_lookup.h"
#include "session/routemon.h"
#include "session/sysdeps.h"

namespace {

const char kTag[] = "session";

// Frees the heap texts of a list and empties it.
void freeTexts(DSList& list) {
    // Only lists filled by appendCopy come here, so each value is a strdup copy; reset() then
    // drops the freed pointers.
    for (DSListItem* i = list.getHead(); i; i = list.getNext(i))
        free(i->value);
    list.reset();
}

// Appends a heap copy of text to the list; a copy that cannot be made is
// logged and skipped (a null entry would reach the resolver file's writer).
void appendCopy(DSList& list, const char* text, const char* what) {
    char* copy = strdup(text);
    if (!copy) {
        DS_LOG(kTag, 30, "strdup returned NULL for %s %s", what, text);
        return;
    }
    // A copy the list refuses is freed at once, so the entry is simply absent rather than leaked.
    if (!list.insertTail(copy))
        free(copy);
}

// Whether group 1 brought the client address; what is missing is logged.
bool hasClientAddress(const GatewayConfig& cfg) {
    // handleDNSConfig, handleIpConfig and checkAdapter each call this, so each one logs the
    // missing group or value itself.
    if (cfg.hasIpGroup && cfg.hasClientAddr)
        return true;
    DS_LOG(kTag, 10, cfg.hasIpGroup ? "getAttr failed" : "getGroup failed");
    return false;
}

// Pointers to the 8 bytes of each route with a non-zero destination.
void routeList(const std::vector<GatewayRoute>& routes, DSList* out) {
    // The list holds pointers into the vector, not copies. It is valid only while cfg lives and
    // must never go to freeTexts.
    for (const GatewayRoute& r : routes)
        if (r.dest != 0)
            out->insertTail(const_cast<GatewayRoute*>(&r));
}

// The host's path to the address the transport goes to: that address, the
// next hop toward it (0 when on the link), and the prefix lengths of the
// host's routes toward both, as the kernel chooses them now.
struct TransportPath {
    uint32_t addr = 0;
    // Thirty-two stands in when the kernel gives no route, so only an include route as specific as
    // a host route can capture the address.
    int addrPrefix = 32;
    uint32_t nextHop = 0;
    int nextHopPrefix = 32;
};

TransportPath transportPath(const struct sockaddr_storage* physical) {
    TransportPath p;
    if (!physical || physical->ss_family != AF_INET)
        return p;
    p.addr = reinterpret_cast<const sockaddr_in*>(physical)->sin_addr.s_addr;
    if (!p.addr)
        return p;
    KernelRoute r;
    if (!KernelRouteTo(p.addr, &r)) {
        // Only include routes as specific as a host route are skipped then.
        DS_LOG(kTag, 20, "no route to %u.%u.%u.%u found, errno %d", QX_IP4(p.addr), errno);
        return p;
    }
    p.addrPrefix = r.prefixLen;
    // A route whose gateway is the address itself is treated as on the link, so no next hop is
    // recorded.
    if (r.gateway && r.gateway != p.addr) {
        p.nextHop = r.gateway;
        KernelRoute h;
        if (KernelRouteTo(p.nextHop, &h))
            p.nextHopPrefix = h.prefixLen;
    }
    return p;
}

// Whether the include route would capture the transport's path (logged);
// what names the address the transport goes to.
bool capturesTransport(const GatewayRoute& r, const TransportPath& path, const char* what) {
    if (!path.addr)
        return false;
    if (IncludeRouteCaptures(r, path.addr, path.addrPrefix)) {
        DS_LOG(kTag, 20, "Skipping include route %u.%u.%u.%u/%u.%u.%u.%u: it covers %s %u.%u.%u.%u",
               QX_IP4(r.dest), QX_IP4(r.mask), what, QX_IP4(path.addr));
        return true;
    }
    // The next hop is checked as well: capturing only it would still send the transport's packets
    // into the tunnel.
    if (path.nextHop && IncludeRouteCaptures(r, path.nextHop, path.nextHopPrefix)) {
        DS_LOG(kTag, 20, "Skipping include route %u.%u.%u.%u/%u.%u.%u.%u: it covers the next hop "
               "%u.%u.%u.%u toward %s %u.%u.%u.%u", QX_IP4(r.dest), QX_IP4(r.mask),
               QX_IP4(path.nextHop), what, QX_IP4(path.addr));
        return true;
    }
    return false;
}

}  // namespace

// Any other family, and the all-zero address of either family, counts as unset.
bool SessionAddressIsSet(const struct sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr != 0;
    if (addr.ss_family == AF_INET6) {
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, &any,
                      sizeof any) != 0;
    }
    return false;
}

const char* SessionNumericAddress(const struct sockaddr_storage& addr, char* out, size_t size) {
    // out is emptied first, so an unset address or a failing getnameinfo yields "". size must be
    // at least 1.
    out[0] = '\0';
    if (!SessionAddressIsSet(addr))
        return out;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sockaddrLength(addr), out, size,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        out[0] = '\0';
    return out;
}

SessionConfigHandlers::SessionConfigHandlers(IpsecSession* session, AdapterBase* tun,
                                             RouteMonitor& routes, ProxyConfigManager& proxy,
                                             const Gateway& gateway)
    : m_session(session), m_tun(tun), m_routes(routes), m_proxy(proxy), m_gateway(gateway) {}

SessionConfigHandlers::Outcome SessionConfigHandlers::applyFirst(const TLVMessage& msg,
                                                                  const GatewayConfig& cfg) {
    if (!checkBeforeAnyChange(cfg))
        return Outcome::kRefused;
    // The device is made only for a configuration that passed the checks,
    // so a refused one leaves no interface behind, not even for a moment.
    if (!m_tun || !m_tun->open())
        return Outcome::kNoTunDevice;
    // The && chain stops at the first handler that returns false, and the later handlers do not
    // run. What the earlier ones changed stays until the session's disconnect gives it back.
    const bool ok = handleProxyConfig(cfg) && handleDNSConfig(cfg) && handleWINSConfig(cfg) &&
                    handleIpConfig(msg, cfg) && checkAdapter(cfg);
    return ok ? Outcome::kApplied : Outcome::kRefused;
}

bool SessionConfigHandlers::checkBeforeAnyChange(const GatewayConfig& cfg) {
    // Cleared first so that refusal() reports only this call's reason. The two address checks
    // below set m_refusal themselves when they refuse.
    m_refusal.clear();
    std::string why;
    if (!GatewayConfigComplete(cfg, &why)) {
        DS_LOG(kTag, 10, "the configuration cannot be used: %s", why.c_str());
        m_refusal = GatewayConfigRefusal(why);
        return false;
    }
    return clientAddressIsFree(cfg.clientAddr) && clientAddressIsOffThePath(cfg.clientAddr);
}

bool SessionConfigHandlers::clientAddressIsFree(uint32_t client) {
    // The tun device is not open yet: no interface at all may hold it.
    char owner[IFNAMSIZ + 1] = "";
    bool listed = false;
    // listed tells whether the host's addresses could be read at all. When they could not, the
    // check passes with a log line instead of refusing.
    if (NetifAddressOwner(client, nullptr, owner, sizeof owner, &listed)) {
        char text[16];
        m_refusal = std::string("the client address ") + QxIp4Text(client, text, sizeof text) +
                    " is already an address of " + owner;
        DS_LOG(kTag, 10, "%s; the configuration cannot be used", m_refusal.c_str());
        return false;
    }
    if (!listed)
        DS_LOG(kTag, 20, "the host's addresses cannot be listed (errno %d); the client address "
               "%u.%u.%u.%u is not checked against them", errno, QX_IP4(client));
    return true;
}

bool SessionConfigHandlers::clientAddressIsOffThePath(uint32_t client) {
    const TransportPath path = transportPath(m_gateway.physical);
    std::string why;
    // The client address is compared with the transport's address and its next hop; reachedName()
    // only supplies the wording of the reason.
    if (ClientAddressIsOffThePath(client, path.addr, path.nextHop, reachedName(), &why))
        return true;
    DS_LOG(kTag, 10, "%s; the configuration cannot be used", why.c_str());
    m_refusal = GatewayConfigRefusal(why);
    return false;
}

const char* SessionConfigHandlers::reachedName() const {
    // A set resolved address means the transport goes to the gateway directly. A null or all-zero
    // one, as with a proxy, names the proxy.
    return m_gateway.resolved && SessionAddressIsSet(*m_gateway.resolved) ? "the gateway"
                                                                          : "the proxy";
}

bool SessionConfigHandlers::handleProxyConfig(const GatewayConfig& cfg) {
    // A missing route group is only logged here; handleIpConfig refuses the configuration later
    // for the same reason.
    if (!cfg.hasRouteGroup) {
        DS_LOG(kTag, 10, "%s:%d no route group", __FILE__, __LINE__);
        return true;
    }
    DSList include, exclude;
    routeList(cfg.includes, &include);
    routeList(cfg.excludes, &exclude);
    if (cfg.hasProxyGroup) {
        // The flag is only ever turned on, never back off, within this object.
        if (cfg.preserveClientProxy)
            m_preserveProxy = true;
        // An explicit proxy wins over a PAC text. The second argument is true for the proxy and
        // false for the PAC.
        if (cfg.hasProxy)
            m_proxy.setInternalConfig(cfg.proxy.c_str(), true);
        else if (cfg.hasPac)
            m_proxy.setInternalConfig(cfg.pac.c_str(), false);
    }
    // Without a resolved address the numeric text stays empty and is passed on as "".
    char numeric[NI_MAXHOST];
    numeric[0] = '\0';
    if (m_gateway.resolved)
        SessionNumericAddress(*m_gateway.resolved, numeric, sizeof numeric);
    // The route lists point into cfg, so nothing is freed after the call.
    return m_proxy.applyProxyForVRX(m_gateway.host, numeric, &include, &exclude, nullptr);
}

bool SessionConfigHandlers::handleDNSConfig(const GatewayConfig& cfg) {
    if (!cfg.hasDnsGroup)
        return true;
    DnsConfig dns;
    for (uint32_t server : cfg.dnsServers) {
        char text[16];
        // The resolver settings take text, so each server is turned into dotted text. A copy that
        // fails is skipped and is not fatal.
        QxIp4Text(server, text, sizeof text);
        DS_LOG(kTag, 30, "VRX sent DNS server %s", text);
        appendCopy(dns.dnsServers, text, "addr");
    }
    for (const std::string& suffix : cfg.dnsSuffixes) {
        DS_LOG(kTag, 30, "VRX sent DNS suffix %s", suffix.c_str());
        appendCopy(dns.dnsSuffixes, suffix.c_str(), "DNS suffix");
    }
    if (cfg.hasSearchOrder) {
        dns.searchOrder = cfg.searchOrder;
        // An unknown order is logged but is still stored in dns and passed on.
        switch (cfg.searchOrder) {
        case 0:
            DS_LOG(kTag, 30, "Client DNS has priority over VRX DNS");
            break;
        case 1:
            DS_LOG(kTag, 30, "VRX DNS has priority over Client DNS");
            break;
        case 2:
            DS_LOG(kTag, 30, "Search Device DNS only");
            break;
        default:
            DS_LOG(kTag, 10, "Invalid DNS search order");
            break;
        }
    }
    bool ok = false;
    // Without a client address the system resolver is left alone and the handler fails. The text
    // copies are freed on both paths.
    if (hasClientAddress(cfg)) {
        const sockaddr* resolved = reinterpret_cast<const sockaddr*>(m_gateway.resolved);
        const sockaddr* physical = reinterpret_cast<const sockaddr*>(m_gateway.physical);
        ok = changeSystemDNSSettings(m_session, cfg.clientAddr, dns, resolved, m_gateway.host,
                                     physical, m_proxy.getVrxProxy());
    }
    freeTexts(dns.dnsServers);
    freeTexts(dns.dnsSuffixes);
    return ok;
}

bool SessionConfigHandlers::handleWINSConfig(const GatewayConfig& cfg) {
    if (!cfg.hasWinsGroup)
        return true;
    WinsConfig wins;
    for (const uint32_t& server : cfg.winsServers) {
        DS_LOG(kTag, 30, "VRX sent WINS server %u.%u.%u.%u", QX_IP4(server));
        // The list holds pointers into cfg.winsServers, and reset() empties it without freeing
        // them.
        wins.winsServers.insertTail(const_cast<uint32_t*>(&server));
    }
    bool ok = changeSystemWINSSettings(wins);
    wins.winsServers.reset();
    return ok;
}

bool SessionConfigHandlers::handleIpConfig(const TLVMessage& msg, const GatewayConfig& cfg) {
    if (!hasClientAddress(cfg))
        return false;
    if (!cfg.hasNetmask) {
        DS_LOG(kTag, 10, "getAttr failed for mask");
        return false;
    }
    const uint32_t addr = cfg.clientAddr, mask = cfg.netmask;
    DS_LOG(kTag, 30, "VRX sent QX IP %u.%u.%u.%u netmask %u.%u.%u.%u", QX_IP4(addr),
           QX_IP4(mask));
    DS_LOG(kTag, 30, "QX client network is %u.%u.%u.%u", QX_IP4(addr & mask));
    if (!cfg.hasRouteGroup) {
        DS_LOG(kTag, 10, "getGroup failed");
        return false;
    }
    if (!cfg.hasStrict || !cfg.hasConflictCheck) {
        DS_LOG(kTag, 10, "getAttr failed");
        return false;
    }
    m_routes.setTunnelAddr(addr);
    m_routes.checkRouteConflicts(cfg.checkConflicts);
    if (!m_tun || !m_tun->configure(msg))
        return false;
    DS_LOG(kTag, 30, "adapter is configured");

    // The interface is found by the client address, which configure() has just given the device. A
    // result of -1 means no interface holds it.
    const int ifId = m_routes.getIfIndex(addr);
    if (ifId == -1) {
        DS_LOG(kTag, 30, "no adapter with address %u.%u.%u.%u found", QX_IP4(addr));
        return false;
    }
    m_routes.setTunnelIfId(static_cast<uint32_t>(ifId));

    // The routes are journaled as read back from the kernel once they are
    // all in, also when one failed (the session then gives them back).
    const bool installed = installRoutes(cfg, addr);
    m_routes.flushJournal();
    // establish() runs only when every route went in. The journal is flushed either way.
    return installed && m_tun->establish();
}

bool SessionConfigHandlers::installRoutes(const GatewayConfig& cfg, uint32_t addr) {
    // Exclude routes go in before include routes. The first failure stops everything, and the
    // routes added so far stay for the session to give back.
    for (const GatewayRoute& r : cfg.excludes) {
        if (m_routes.addExcludeRoute(r.dest, r.mask) < 0)
            return false;
        DS_LOG(kTag, 30, "added Deny route to dest = %u.%u.%u.%u, mask = %u.%u.%u.%u",
               QX_IP4(r.dest), QX_IP4(r.mask));
    }
    DS_LOG(kTag, 30, "Deny route count = %d", static_cast<int>(cfg.excludes.size()));

    // The finding is only kept here; the session reads it through ipv6FirewallWanted().
    if (cfg.fullTunnelStrict())
        m_ipv6Firewall = true;
    // No include route may take the transport's own path into the tunnel.
    const TransportPath path = transportPath(m_gateway.physical);
    const char* reached = reachedName();
    int added = 0;
    for (const GatewayRoute& r : cfg.includes) {
        if (capturesTransport(r, path, reached))
            continue;
        if (m_routes.addRoute(r.dest, r.mask, addr, m_routes.getQxMetric(), m_routes.getQxIfid(),
                              nullptr) < 0)
            return false;
        DS_LOG(kTag, 30, "added route to dest = %u.%u.%u.%u, mask = %u.%u.%u.%u",
               QX_IP4(r.dest), QX_IP4(r.mask));
        // added counts only the routes actually installed, so the logged count leaves out the
        // skipped ones.
        ++added;
    }
    DS_LOG(kTag, 30, "route count = %d", added);
    return true;
}

bool SessionConfigHandlers::checkAdapter(const GatewayConfig& cfg) {
    if (!hasClientAddress(cfg))
        return false;
    // The lookup is repeated after every other handler has run, so the configuration counts as
    // applied only while an interface still holds the client address.
    if (m_routes.getIfIndex(cfg.clientAddr) < 0) {
        DS_LOG(kTag, 10, "no adapter with address %u.%u.%u.%u found", QX_IP4(cfg.clientAddr));
        return false;
    }
    return true;
}
