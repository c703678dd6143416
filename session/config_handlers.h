// SessionConfigHandlers: the session's handlers of the gateway's first
// configuration, which change the host (after a check that no other
// interface holds the client address): the proxy texts, the resolver and
// hosts files, WINS (nothing on this platform), the tun device's address
// with the include and exclude routes, and the adapter check. The session
// runs them in that order, stops at the first false and ends with reason 4;
// what an earlier handler changed is given back by the session's
// disconnect, like everything else.
//
// Contract:
// - Event-loop thread; the session owns this object and everything it
//   points at, and outlives it. Log tag "session".
// - The configuration comes parsed and checked (GatewayConfig); each
//   handler still checks the groups and values it needs and logs the
//   missing one.
// - An include route that would capture the transport's own path (the
//   host's route to the gateway, or the proxy, or to the next hop toward
//   it) is skipped with a log line; the others are installed.
// - Two findings stay for the session: ipv6FirewallWanted() (the first
//   include route is the default route and routing is strict) and
//   preserveClientProxy() (group 5 attribute 3).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "session/gateway_config.h"

class AdapterBase;
class IpsecSession;
class ProxyConfigManager;
class RouteMonitor;
class TLVMessage;

class SessionConfigHandlers {
public:
    // Where the session reaches the gateway: the host as given, its first
    // resolved address (all zero with a proxy) and the address the traffic
    // physically goes to (the proxy's with a proxy).
    struct Gateway {
        const char* host = "";
        const struct sockaddr_storage* resolved = nullptr;
        const struct sockaddr_storage* physical = nullptr;
    };

    // session: passed on to the resolver functions (may be null).
    SessionConfigHandlers(IpsecSession* session, AdapterBase* tun, RouteMonitor& routes,
                          ProxyConfigManager& proxy, const Gateway& gateway);
    SessionConfigHandlers(const SessionConfigHandlers&) = delete;
    SessionConfigHandlers& operator=(const SessionConfigHandlers&) = delete;

    // The five handlers in order, stopping at the first false.
    bool applyAll(const TLVMessage& msg, const GatewayConfig& cfg);

    // Refuses a client address that another interface of the host holds
    // already (its routes would land on that interface); runs first, so
    // nothing has been changed when it refuses.
    bool clientAddressIsFree(const GatewayConfig& cfg);
    bool handleProxyConfig(const GatewayConfig& cfg);
    bool handleDNSConfig(const GatewayConfig& cfg);
    bool handleWINSConfig(const GatewayConfig& cfg);
    bool handleIpConfig(const TLVMessage& msg, const GatewayConfig& cfg);
    bool checkAdapter(const GatewayConfig& cfg);

    bool ipv6FirewallWanted() const { return m_ipv6Firewall; }
    bool preserveClientProxy() const { return m_preserveProxy; }

private:
    // The exclude routes, then the include routes; false at the first
    // that cannot be added.
    bool installRoutes(const GatewayConfig& cfg, uint32_t addr);

    IpsecSession* m_session;
    AdapterBase* m_tun;
    RouteMonitor& m_routes;
    ProxyConfigManager& m_proxy;
    Gateway m_gateway;
    bool m_ipv6Firewall = false;
    bool m_preserveProxy = false;
};

// The numeric text of an address that is set (IPv4 or IPv6, not all zero);
// "" otherwise. out holds at least 1025 bytes.
const char* SessionNumericAddress(const struct sockaddr_storage& addr, char* out, size_t size);
// Whether the address is IPv4 or IPv6 and not all zero.
bool SessionAddressIsSet(const struct sockaddr_storage& addr);
