// SessionConfigHandlers: the session's handling of the gateway's first
// configuration. applyFirst() checks first what needs only the
// configuration and the host's present state (checkBeforeAnyChange: every
// value the tunnel needs is there, no interface of the host holds the
// client address, and it is neither the address the transport goes to nor
// the next hop toward it); only then does it open the tun device and run
// the handlers that change the host: the proxy texts, the resolver and
// hosts files, WINS (nothing on this platform), the tun device's address
// with the include and exclude routes, and the adapter check, in that
// order, stopping at the first false. A refused configuration ends the
// session with reason 4 and a tun device that cannot be opened with reason
// 6; what an earlier handler changed is given back by the session's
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
#include <string>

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

    enum class Outcome { kApplied, kRefused, kNoTunDevice };
    // The checks, then the tun device is opened, then the five handlers.
    // kRefused when a check or a handler refused (nothing at all changed
    // when a check refused), kNoTunDevice when the device cannot be opened.
    Outcome applyFirst(const TLVMessage& msg, const GatewayConfig& cfg);

    // The refusals that need only the configuration and the host's present
    // state, each logged: a missing value the tunnel needs, a client
    // address that an interface of the host holds already (its routes
    // would land on that interface), or that is the address the transport
    // goes to or the next hop toward it (the transport's packets would go
    // into the tunnel). Changes nothing.
    bool checkBeforeAnyChange(const GatewayConfig& cfg);
    bool handleProxyConfig(const GatewayConfig& cfg);
    bool handleDNSConfig(const GatewayConfig& cfg);
    bool handleWINSConfig(const GatewayConfig& cfg);
    bool handleIpConfig(const TLVMessage& msg, const GatewayConfig& cfg);
    bool checkAdapter(const GatewayConfig& cfg);

    bool ipv6FirewallWanted() const { return m_ipv6Firewall; }
    bool preserveClientProxy() const { return m_preserveProxy; }
    // Why checkBeforeAnyChange refused, as its log line says it ("the
    // client address 198.18.2.2 is the address of the gateway"); "" when
    // it did not refuse.
    const std::string& refusal() const { return m_refusal; }

private:
    bool clientAddressIsFree(uint32_t client);
    bool clientAddressIsOffThePath(uint32_t client);
    // What the transport reaches directly: "the gateway" or "the proxy".
    const char* reachedName() const;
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
    std::string m_refusal;
};

// The numeric text of an address that is set (IPv4 or IPv6, not all zero);
// "" otherwise. out holds at least 1025 bytes.
const char* SessionNumericAddress(const struct sockaddr_storage& addr, char* out, size_t size);
// Whether the address is IPv4 or IPv6 and not all zero.
bool SessionAddressIsSet(const struct sockaddr_storage& addr);
