// The test gateway's heart: it accepts QXP connections, runs the tunnel on
// the newest service-4 open (key management from the gateway roles, ESP
// over UDP, its own tun device routing to the intranet), or echoes the
// stream back (transport tests), and answers command lines.
//
// Contract: event-loop thread only. Only for private network namespaces
// (and loopback for the echo service): its tun device and its ESP switch
// change the namespace's interfaces and firewall.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/tlv.h"
#include "tests/tunnel_gateway/qxp_server.h"

namespace kmprig {
class TestTunDevice;
}

namespace qxgw {

class TunnelService;

struct GatewaySettings {
    bool echo = false;            // the echo service instead of the tunnel
    TLVMessage config;            // the connect message's groups (1-6, 8)
    kmprig::TestTunDevice* tun = nullptr;  // not owned
    sockaddr_in espAddr{};        // the gateway's own address for ESP
    int rekeyEvery = 0;           // seconds; 0: only on command
    bool holdConfig = false;      // a tunnel sends its 301 only on "send-config"
    int configDelayMs = 0;        // a tunnel sends its 301 this long after its open
    // "esp off|on" may change the firewall (iptables) of the namespace the
    // gateway runs in; only a harness that made that namespace says so.
    bool mayChangeFirewall = false;
};

class Gateway : public DsIoHandler, public QxpServerConnection::Listener {
public:
    Gateway(int listenFd, SSL_CTX* ctx, const GatewaySettings& settings);
    ~Gateway() override;

    QxpServerPolicy policy;

    bool handleIo(DsIoHandle* h) override;
    bool handleTimer(DsIoTimer* t) override;
    bool handleNotification(DsIoNotification* n) override;
    const char* getName() override { return "Gateway"; }

    void upgradeSeen(QxpServerConnection* c, int service, const std::string& cookie) override;
    QxpStreamService* opened(QxpServerConnection* c) override;
    void openEnded(QxpServerConnection* c) override;
    void finished(QxpServerConnection* c) override;

    // One command line; its one-line answer.
    std::string command(const std::string& line);
    // Later connections get a fresh certificate; its SHA-256 pin, or ""
    // when none could be made.
    std::string newCertificate();

private:
    std::string statsJson() const;
    std::string espSwitch(bool on);
    void endTunnel();

    int m_listen;
    SSL_CTX* m_ctx;  // the context of new connections
    std::unique_ptr<ServerIdentity> m_identity;  // the fresh one m_ctx belongs to
    GatewaySettings m_settings;
    DsIoHandle m_accept;
    DsIoNotification m_reap;
    DsIoTimer m_rekeyTimer;
    std::vector<std::unique_ptr<QxpServerConnection>> m_conns;
    std::vector<QxpServerConnection*> m_finished;
    QxpServerConnection* m_tunnelConn = nullptr;
    QxpServerConnection* m_abortConn = nullptr;  // to drop in the next pass
    std::unique_ptr<QxpStreamService> m_echo;
    std::unique_ptr<TunnelService> m_tunnel;
    bool m_espBlocked = false;
    // What happened, for "stats".
    int m_upgrades = 0, m_probes = 0, m_dsidRefused = 0, m_opens = 0, m_openEnds = 0;
    int m_drops = 0, m_closes = 0, m_tunnels = 0;
    std::vector<int> m_modes;     // the client's 303 modes, in order, over all tunnels
    int m_lastMtu = 0;
    int m_keyExchanges = 0;
    int m_rekeysStarted = 0;
};

}  // namespace qxgw
