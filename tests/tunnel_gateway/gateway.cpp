// The test gateway: connections, the tunnel, commands and statistics.
#include "tests/tunnel_gateway/gateway.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "foundation/log.h"
#include "ipsec/qx_engine.h"
#include "tests/kmp_rig/gateway_tunnel.h"
#include "tests/kmp_rig/tun_device.h"
#include "tests/support/program_io.h"
#include "tests/tunnel_gateway/config_file.h"

namespace qxgw {

namespace {

// Tag for this file's log lines.
const char kTag[] = "qxgw";

// Echoes a stream back as it came (tests of the transport).
class EchoService : public QxpStreamService {
public:
    explicit EchoService(QxpServerConnection* c) : m_conn(c) {}
    // Reports the whole chunk as consumed when sendData succeeds, and nothing when it fails.
    size_t received(const uint8_t* data, size_t len) override {
        return m_conn->sendData(data, len) ? len : 0;
    }

private:
    QxpServerConnection* m_conn;
};

}  // namespace

// The tunnel of one accepted open: the gateway roles of key management, the
// engine, the gateway's tun device.
class GatewayTunnel : public kmprig::TestGatewayTunnel {
public:
    GatewayTunnel(SendFn send, std::function<void(int)> onMode)
        : TestGatewayTunnel(std::move(send)), m_onMode(std::move(onMode)) {}
    // The client's 303 mode switches are recorded before the roles act.
    bool receiveKmpMsg(int type, TLVBuffer& payload) override {
        // Only an INFO message carrying the mode attribute is recorded. The payload then goes to
        // the base class in every case, so the key management roles see it unchanged.
        unsigned char mode = 0;
        IpsecTlvMessage msg;
        if (type == KMP_MSG_INFO && msg.setPacket(payload) &&
            msg.getInt8(KMP_GRP_INFO, KMP_INFO_MODE, mode))
            m_onMode(mode);
        return TestGatewayTunnel::receiveKmpMsg(type, payload);
    }

private:
    std::function<void(int)> m_onMode;
};

// The tunnel of one accepted open. Its 301 goes at once, on "send-config"
// (holdConfig), or configDelayMs after the open (a timer descriptor, for a
// delay finer than the loop's whole seconds).
class TunnelService : public QxpStreamService, public DsIoHandler {
public:
    // The local ESP address is the settings' one with port 0. The remote starts zeroed apart from
    // its family. The 301 then waits for "send-config" if holdConfig is set, goes after
    // configDelayMs if a timer can be armed, and otherwise goes at once.
    TunnelService(QxpServerConnection* conn, const GatewaySettings& s,
                  std::function<void(int)> onMode, std::function<void()> onAbort)
        : m_tunnel([conn](TLVBuffer& f) { return conn->sendData(f.data(), f.size()); },
                   std::move(onMode)),
          m_config(s.config),
          m_delay(this) {
        // onAbort is set after the base class is built, before any message can reach the tunnel.
        m_tunnel.onAbort = std::move(onAbort);
        sockaddr_in local = s.espAddr;
        local.sin_port = 0;
        m_tunnel.setLocalAddr(local);
        sockaddr_in learn{};
        learn.sin_family = AF_INET;
        m_tunnel.setRemoteAddr(learn);
        m_tunnel.setTunAdapter(s.tun);
        if (s.holdConfig)
            return;
        if (s.configDelayMs <= 0 || !delayConfig(s.configDelayMs))
            sendConfig(m_config);
    }
    // Sends the 301 unless it went already; with `again`, a sent one goes
    // once more (other settings on the running connection).
    void sendConfig(const TLVMessage& config, bool again = false) {
        // Disarms a pending delay first, so its timer cannot fire later and its descriptor is
        // released. A second plain call sends nothing, because of m_configSent.
        stopDelay();
        if (!m_configSent || again) {
            DS_LOG(kTag, 20, "sending the configuration (301)");
            m_tunnel.init(config);
        }
        m_configSent = true;
    }
    // The delay timer is closed and the settings' tun device is detached from the tunnel before
    // the tunnel is destroyed.
    ~TunnelService() override {
        stopDelay();
        m_tunnel.setTunAdapter(nullptr);
    }
    size_t received(const uint8_t* data, size_t len) override {
        return m_tunnel.receiveFromQxp(data, len);
    }
    // Runs when the delay timer fires. It sends the config copied at construction, so a later
    // "config" command does not change a 301 that was already delayed.
    bool handleIo(DsIoHandle*) override {
        sendConfig(m_config);
        return true;
    }
    const char* getName() override { return "TunnelService"; }
    GatewayTunnel& tunnel() { return m_tunnel; }

private:
    // Arms the delay; false (logged) when no timer descriptor can be made.
    bool delayConfig(int ms) {
        // A one-shot monotonic timer with no interval: 1500 ms becomes it_value 1 s plus 500000000
        // ns, and 250 ms becomes 0 s plus 250000000 ns.
        m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        itimerspec when{};
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        // Any failure — no descriptor, a bad time, or no registration with the loop — releases
        // what was made, and the constructor then sends at once.
        if (m_timerFd < 0 || timerfd_settime(m_timerFd, 0, &when, nullptr) != 0 ||
            !m_delay.registerFd(m_timerFd)) {
            DS_LOG(kTag, 10, "the configuration cannot be delayed; it goes at once");
            stopDelay();
            return false;
        }
        DS_LOG(kTag, 20, "the configuration (301) follows in %d ms", ms);
        return true;
    }
    // Can be called any number of times; the descriptor is closed only while it is open.
    void stopDelay() {
        m_delay.unregister();
        if (m_timerFd >= 0)
            close(m_timerFd);
        m_timerFd = -1;
    }

    GatewayTunnel m_tunnel;
    TLVMessage m_config;  // what a delayed 301 carries
    DsIoHandle m_delay;
    int m_timerFd = -1;
    // Set by the first sendConfig. Afterwards only a call with `again` sends once more.
    bool m_configSent = false;
};

// Accepts are driven by the listening descriptor's readiness. The rekey timer runs only when
// rekeyEvery is positive.
Gateway::Gateway(int listenFd, SSL_CTX* ctx, const GatewaySettings& settings)
    : m_listen(listenFd), m_ctx(ctx), m_settings(settings), m_accept(this), m_reap(this),
      m_rekeyTimer(this) {
    m_accept.registerFd(listenFd);
    if (m_settings.rekeyEvery > 0)
        m_rekeyTimer.setTimer(m_settings.rekeyEvery);
}

// Removes this gateway's ESP DROP rules if they are still in place. The tunnel and echo services,
// which keep pointers to their connection, are destroyed before the connections in m_conns.
Gateway::~Gateway() {
    if (m_espBlocked)
        espSwitch(true);
    endTunnel();
    m_conns.clear();
    m_accept.unregister();
    close(m_listen);
}

// One connection is accepted per readiness, and a failed accept4 is ignored. m_conns owns each
// connection, which gets the shared policy and this gateway as its listener.
bool Gateway::handleIo(DsIoHandle*) {
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return true;
    // Tunnel traffic: what is written goes at once, as the client's side does.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_conns.emplace_back(new QxpServerConnection(fd, m_ctx, &policy, this));
    return true;
}

// Rekeys only a tunnel already in ESP mode, but rearms every time, so the timer keeps firing at
// that interval.
bool Gateway::handleTimer(DsIoTimer*) {
    if (m_tunnel && m_tunnel->tunnel().isInEspMode()) {
        ++m_rekeysStarted;
        m_tunnel->tunnel().rekey();
    }
    m_rekeyTimer.setTimer(m_settings.rekeyEvery);
    return true;
}

// Deferred work that runs outside the callbacks that asked for it. An aborted connection is
// dropped only if it still holds the tunnel, because a newer open may have replaced it. Finished
// connections are erased here, rather than during the callback that reported them.
bool Gateway::handleNotification(DsIoNotification*) {
    if (m_abortConn && m_abortConn == m_tunnelConn)
        m_abortConn->drop();
    m_abortConn = nullptr;
    for (QxpServerConnection* f : m_finished)
        for (size_t i = 0; i < m_conns.size(); ++i)
            if (m_conns[i].get() == f) {
                m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    m_finished.clear();
    return true;
}

// Only counts and refuses nothing. With a DSID set, a cookie lacking "DSID=<dsid>" is counted as
// refused: for dsid "abc", the cookie "x=1; DSID=abc" passes.
void Gateway::upgradeSeen(QxpServerConnection*, int service, const std::string& cookie) {
    ++m_upgrades;
    if (service == 1)
        ++m_probes;
    if (!policy.dsid.empty() && cookie.find("DSID=" + policy.dsid) == std::string::npos)
        ++m_dsidRefused;
}

// Carries the ending tunnel's key exchanges and a nonzero last MTU into the gateway's totals, so
// statistics survive a reconnect.
void Gateway::endTunnel() {
    if (m_tunnel) {
        m_keyExchanges += m_tunnel->tunnel().keyExchanges;
        if (m_tunnel->tunnel().lastMtu)
            m_lastMtu = m_tunnel->tunnel().lastMtu;
    }
    m_tunnel.reset();
    m_echo.reset();
    m_tunnelConn = nullptr;
}

// In echo mode the open gets an EchoService and is not counted as a tunnel. Otherwise a new
// TunnelService records every mode switch in m_modes.
QxpStreamService* Gateway::opened(QxpServerConnection* c) {
    ++m_opens;
    // The newest open has the tunnel: a reconnect starts afresh.
    endTunnel();
    m_tunnelConn = c;
    if (m_settings.echo) {
        m_echo.reset(new EchoService(c));
        return m_echo.get();
    }
    ++m_tunnels;
    m_tunnel.reset(new TunnelService(
        c, m_settings,
        [this](int mode) { m_modes.push_back(mode); },
        [this, c] {
            // Not from inside the tunnel's call: the drop deletes it.
            DS_LOG(kTag, 20, "the tunnel was aborted: the connection ends");
            // handleNotification drops c only if it still holds the tunnel by then.
            m_abortConn = c;
            m_reap.notify();
        }));
    return m_tunnel.get();
}

// Only the tunnel connection's end tears the tunnel down; ends on older connections are only
// counted.
void Gateway::openEnded(QxpServerConnection* c) {
    ++m_openEnds;
    if (c == m_tunnelConn)
        endTunnel();
}

// The connection stays in m_conns until handleNotification erases it.
void Gateway::finished(QxpServerConnection* c) {
    if (c == m_tunnelConn)
        endTunnel();
    m_finished.push_back(c);
    m_reap.notify();
}

// on=true deletes (-D) the DROP rules and on=false inserts (-I) them, for UDP to and from the ESP
// port. The port comes from group 8 attribute 4 of the current config and is 4500 when that is
// absent. m_espBlocked changes only when both iptables calls succeed.
std::string Gateway::espSwitch(bool on) {
    if (!m_settings.mayChangeFirewall)
        return "ERR the firewall may not be changed (--may-change-firewall)";
    unsigned short p = 4500;
    m_settings.config.getInt16(8, 4, p);
    const std::string port = std::to_string(p);
    const char* verb = on ? "-D" : "-I";
    std::string cmd = std::string("/usr/sbin/iptables ") + verb +
                      " INPUT -p udp --dport " + port + " -j DROP && /usr/sbin/iptables " + verb +
                      " OUTPUT -p udp --sport " + port + " -j DROP";
    if (system(cmd.c_str()) != 0)
        return "ERR iptables failed";
    m_espBlocked = !on;
    return "OK esp";
}

// Every reply starts with "OK" or "ERR", except stats, which returns the JSON itself. drop, close
// and rekey need a tunnel connection.
std::string Gateway::command(const std::string& line) {
    std::vector<std::string> w = qxprog::splitWords(line);
    if (w.empty())
        return "ERR empty";
    const std::string& verb = w[0];
    if (verb == "stats")
        return statsJson();
    if (verb == "drop" || verb == "close" || verb == "rekey") {
        if (!m_tunnelConn)
            return "ERR no tunnel connection";
        if (verb == "drop") {
            ++m_drops;
            m_tunnelConn->drop();
        } else if (verb == "close" && w.size() == 2) {
            ++m_closes;
            m_tunnelConn->sendClose(static_cast<uint8_t>(atoi(w[1].c_str())));
        } else if (verb == "rekey" && m_tunnel) {
            ++m_rekeysStarted;
            m_tunnel->tunnel().rekey();
        } else {
            return "ERR bad " + verb;
        }
    } else if (verb == "upgrade-status" && w.size() == 2) {
        policy.upgradeStatus = atoi(w[1].c_str());
    } else if (verb == "open-status" && w.size() == 2) {
        // "hold" is stored as -1; any other word goes through atoi, so non-numbers become 0.
        policy.openStatus = w[1] == "hold" ? -1 : atoi(w[1].c_str());
    } else if (verb == "hold-config" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        // hold-config and config-delay are read by a TunnelService when it is built, so they only
        // affect later opens.
        m_settings.holdConfig = w[1] == "on";
    } else if (verb == "config-delay" && w.size() == 2) {
        m_settings.configDelayMs = atoi(w[1].c_str());
    } else if (verb == "send-config" && (w.size() == 1 || (w.size() == 2 && w[1] == "again"))) {
        if (!m_tunnel)
            return "ERR no tunnel";
        // Sends the current settings' config, which a "config" command may have replaced; "again"
        // resends it.
        m_tunnel->sendConfig(m_settings.config, w.size() == 2);
    } else if (verb == "gzip" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        policy.gzip = w[1] == "on";
    } else if (verb == "esp" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        // When ESP is already in the asked state, the reply is OK and iptables is not run.
        if ((w[1] == "off") == m_espBlocked)
            return "OK esp";
        return espSwitch(w[1] == "on");
    } else if (verb == "certificate" && w.size() == 2 && w[1] == "new") {
        const std::string pin = newCertificate();
        return pin.empty() ? "ERR no certificate could be made" : "OK certificate " + pin;
    } else if (verb == "config" && w.size() == 2) {
        std::string why;
        TLVMessage msg;
        // A failed load leaves the settings unchanged. A loaded config applies to later opens, to
        // send-config and to the ESP port espSwitch uses.
        if (!LoadGatewayConfig(w[1], &msg, &why))
            return "ERR " + why;
        m_settings.config = msg;
    } else {
        return "ERR unknown command: " + verb;
    }
    return "OK " + verb;
}

// Only connections accepted after this use the new context. The previous identity is destroyed
// when m_identity is replaced, and an empty string means creation failed.
std::string Gateway::newCertificate() {
    std::unique_ptr<ServerIdentity> fresh(new ServerIdentity());
    std::string why;
    if (!fresh->create(&why))
        return "";
    // Connections made with the old context hold a reference of their own.
    m_ctx = fresh->ctx;
    m_identity = std::move(fresh);
    return m_identity->sha256Pin;
}

// The TLS byte totals cover only connections still in m_conns. The key exchange and MTU figures
// combine ended tunnels' totals with the current tunnel.
std::string Gateway::statsJson() const {
    uint64_t in = 0, out = 0;
    for (const auto& c : m_conns) {
        in += c->bytesIn();
        out += c->bytesOut();
    }
    std::string modes;
    for (int m : m_modes)
        modes += (modes.empty() ? "" : ", ") + std::to_string(m);
    // The current tunnel's MTU is reported when it is nonzero; otherwise the last one kept from an
    // ended tunnel.
    int esp = 0, rekeys = 0, mtu = m_lastMtu, kx = m_keyExchanges;
    unsigned long long espIn = 0, espOut = 0;
    if (m_tunnel) {
        GatewayTunnel& t = m_tunnel->tunnel();
        esp = t.isInEspMode() ? 1 : 0;
        rekeys = static_cast<int>(t.rekeyCount());
        kx += t.keyExchanges;
        if (t.lastMtu)
            mtu = t.lastMtu;
        if (t.engine()) {
            espIn = t.engine()->counters().packetsReceived;
            espOut = t.engine()->counters().packetsSent;
        }
    }
    char buf[1024];
    snprintf(buf, sizeof buf,
             "{\"upgrades\": %d, \"probes\": %d, \"dsid_refused\": %d, \"opens\": %d, "
             "\"open_ends\": %d, \"drops\": %d, \"closes\": %d, \"connections\": %zu, "
             "\"tunnel_open\": %s, \"tunnels\": %d, \"tls_bytes_in\": %llu, "
             "\"tls_bytes_out\": %llu, \"modes\": [%s], \"mtu\": %d, \"esp\": %d, "
             "\"sa_pairs\": %d, \"key_exchanges\": %d, \"rekeys_started\": %d, "
             "\"esp_packets_in\": %llu, \"esp_packets_out\": %llu, \"tun_in\": %llu, "
             "\"tun_out\": %llu, \"esp_blocked\": %s}",
             m_upgrades, m_probes, m_dsidRefused, m_opens, m_openEnds, m_drops, m_closes,
             m_conns.size(), m_tunnelConn ? "true" : "false", m_tunnels,
             static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
             modes.c_str(), mtu, esp, rekeys, kx, m_rekeysStarted, espIn, espOut,
             static_cast<unsigned long long>(m_settings.tun ? m_settings.tun->packetsRead() : 0),
             static_cast<unsigned long long>(m_settings.tun ? m_settings.tun->packetsWritten()
                                                            : 0),
             m_espBlocked ? "true" : "false");
    return buf;
}

}  // namespace qxgw
