// IpsecSession: the service-side owner of one tunnel. The loopback
// transport creates it when a user interface opens the service (100) and
// binds its exchange; from then on the session answers the user
// interface's requests (connect, disconnect, close, statistics,
// configuration, stored values, log level), drives the QXP control
// connection through its QxpHandler, owns the tun device, the route monitor
// and the proxy settings, applies the gateway's configuration, reconnects
// when the control connection drops after the tunnel was up, and ends with
// a disconnect reason (110) before it deletes itself. It is also the
// client tunnel of key management (IpsecClientTunnel). Log tag "session".
//
// Contract:
// - Event-loop thread only; nothing is locked. Sessions are created with
//   new (IpsecSession::directory() does it for the transport) and delete
//   themselves in onDisconnected(), never otherwise: after QXP has torn its
//   handle down, or at once when QXP never started.
// - disconnect() may delete the session when no QXP handle exists, from
//   inside whatever called it (a message, a timer, the tun device, the
//   route monitor); callers touch the session no more afterwards.
// - disconnect() is idempotent: the first reason stands, every timer is
//   cancelled, the host is given back once; later calls only log.
// - Once the session has begun to end (disconnect() for any reason), or
//   once the process's stop request is raised (then it ends with reason 0
//   at the next event, before its signal reaches the loop), nothing more
//   is set up: what the gateway sends after that (its settings among it;
//   a read that completed while the host was being given back, say) is
//   dropped unread and logged, so no tun device, route, resolver or hosts
//   change follows and no connect reply (109) goes to the user interface;
//   a connection that opens then is not read, and no reconnect attempt
//   starts.
// - While it ends, its statistics report the transport the tunnel ran over
//   when the end began (the ESP engine is released at once), so that no
//   user interface sees a switch to TLS that never happened.
// - A session does not touch the host's routes, resolver or tun devices
//   while an older session is still ending: its connect request waits
//   until the last older session is gone.
// - Reconnect attempts are at most one every kRetrySeconds, within the
//   kReconnectPeriod seconds after the drop. Each attempt is open (TCP
//   connect, TLS handshake, upgrade and open reply) within
//   kReconnectAttemptSeconds or fails, and ends kAttemptMarginSeconds
//   before the period at the latest; the next follows as after any
//   failure. The period's end ends the session with reason 9 when the last
//   attempt that failed met a certificate that does not match the pin,
//   else with 6, and leaves what it met for reconnectFailure().
// - Handles are random, non-zero 32-bit ids (never the object's address).
// - Deleting a session closes its user interface's connection, unless
//   another session's exchange still uses that connection (a second open
//   on the same connection).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "control/disconnect_reason.h"
#include "control/dsipc.h"
#include "control/qxipc.h"
#include "foundation/dsio.h"
#include "foundation/str.h"
#include "foundation/tlv.h"
#include "ipsec/client_tunnel.h"
#include "session/adapter.h"
#include "session/client_config.h"
#include "session/config_handlers.h"
#include "session/proxycfg.h"
#include "session/qxphandler.h"
#include "session/reconnect_failure.h"
#include "session/routemon.h"
#include "session/session_replies.h"
#include "session/tunnel_owner.h"

class IpsecSession : public IpsecClientTunnel,
                     public DsIpcExchange,
                     public DsIoHandler,
                     public TunnelOwner,
                     public QxpHandlerOwner {
public:
    static const int kReconnectPeriod = 60;
    static const int kRetrySeconds = 2;
    // What one reconnect attempt has for its TCP connect, TLS handshake and
    // upgrade exchange together. A handshake needs a few round trips; this
    // covers the SYN's retransmissions (after 1 and 3 s) and a slow path
    // with room to spare, and a gateway that leaves an attempt unanswered
    // (a stalled handshake, say) costs no more than this before the next.
    static const int kReconnectAttemptSeconds = 10;
    // A reconnect attempt ends at least this long before the reconnect
    // period does, so that an attempt the gateway leaves unanswered is
    // logged as timed out (and ends) before the period's end ends the
    // session; no attempt starts later than that.
    static const int kAttemptMarginSeconds = 3;
    static const int kConfigSeconds = 30;
    static const int kConnectSeconds = 60;

    IpsecSession();
    ~IpsecSession() override;

    // The session with this handle, or null.
    static IpsecSession* getSession(unsigned int handle);
    // Ends every session with reason 0, in the order they were made.
    static bool disconnectAll();
    // The transport's hook to the sessions; the program registers it with
    // IpcSetSessionDirectory().
    static IpcSessionDirectory* directory();
    // The number of live sessions (tests and the service's shutdown).
    static int count();
    // Why the gateway's configuration of the session with this handle was
    // refused before it was applied (reason 4), as the log says it ("the
    // client address 198.18.2.2 is the address of the gateway"); "" when
    // that session's configuration was not refused so, or when another
    // session's was refused since. Kept after the session is gone, for a
    // user interface in the same process (the command-line client), which
    // reads it once the disconnect notice came; the wire messages do not
    // carry it.
    static std::string configRefusal(unsigned int handle);
    // What the reconnect period of the session with this handle met when
    // it ran out and ended the session (periodEnded false when that
    // session did not end so, or another session's period ran out since).
    // Kept after the session is gone, as configRefusal.
    static ReconnectFailure reconnectFailure(unsigned int handle);
    // Seconds a reconnect attempt starting at loop time `now` has, in a
    // period that began at `periodStart` (0: this attempt begins it): the
    // attempt's own budget, cut to end kAttemptMarginSeconds before the
    // period does; less than 1 when no attempt may start any more.
    static int reconnectAttemptSeconds(int64_t periodStart, int64_t now);

    unsigned int handle() const { return m_handle; }

    // ---- IpsecClientTunnel
    // Packets of a burst from the tun device (QXP mode) go to QXP together,
    // at the burst's end (flush).
    bool receiveFromTun(TLVBuffer& packet, bool keepAlive) override;
    void flush() override;
    bool sendToQxp(TLVBuffer& frame) override;
    bool handleConfig(const IpsecTlvMessage& msg, IpsecTunAdapter** tun) override;

    // ---- the user interface's exchange
    bool handleMessage(unsigned int type, const TLVBuffer& payload) override;
    void handleClose() override;

    // ---- the event loop
    bool handleTimer(DsIoTimer* t) override;
    bool handleNotification(DsIoNotification* n) override;
    const char* getName() override { return "IpsecSession"; }

    // ---- TunnelOwner and QxpHandlerOwner
    unsigned int getMtuToVrx() override;
    bool sendKmpMessage(int type, const TLVMessage& msg) override;
    bool disconnect(QxDisconnectReason reason) override;
    bool onConnected() override;
    void onLocalAddress(const struct sockaddr_storage& addr) override;
    bool reconnect() override;
    bool onDisconnected() override;
    size_t qxpBytesReceived(const uint8_t* data, size_t len) override;

    // ---- the life cycle
    // Starts the tunnel from a connect request (102); false (logged) when a
    // step failed.
    bool connect(const TLVBuffer& payload);
    bool onTunSetup(bool ok);

    // ---- state, for the statistics and for tests
    bool isTunnelUp() const { return m_tunnelUp; }
    bool isReconnecting() const { return m_reconnectStart != 0; }
    bool isWaitingForOlderSessions() const { return m_deferredConnect.size() != 0; }
    int reconnectAttempts() const { return m_reconnectCount; }
    QxDisconnectReason reason() const { return m_reason; }
    AdapterBase* tunDevice() const { return m_adapter.getAdapterBase(); }

private:
    bool onClose();
    // Unbinds the exchange; ends its connection unless another session's
    // exchange still uses it.
    void leaveConnection();
    bool onGetInfo();
    // The transport fields of the statistics, as the tunnel runs now.
    void readTransport(TunnelStatistics* s) const;
    bool onGetCfg();
    bool onGetStoredValue(const TLVBuffer& payload);
    bool onSetStoredValue(const TLVBuffer& payload);
    bool onSetLogLevel(const TLVBuffer& payload);
    // Starts the connect request now or, while older sessions end, later.
    void requestConnect(const TLVBuffer& payload);
    // Checks the first configuration, makes the tun device and applies it.
    // *refusal: the checks' reason when they refused.
    SessionConfigHandlers::Outcome applyFirstConfig(const IpsecTlvMessage& msg,
                                                    const GatewayConfig& cfg,
                                                    std::string* refusal);
    bool sameConfigAfterReconnect(const IpsecTlvMessage& msg);
    bool send(unsigned int type, const TLVMessage& msg);
    // The gateway address as IPv4 (network order), or 0.
    uint32_t gatewayIpv4() const;
    // The reason of a connect request that failed: on request (0) when the
    // process's stop request cut it short, else 6.
    static QxDisconnectReason connectFailureReason();
    // True when the session ends: it had begun to, or the process's stop
    // request was raised, and then it begins to end now with reason 0
    // (which may delete it when no QXP handle exists). `what` names the
    // event that is dropped, for the log.
    bool endingOrStopped(const char* what);
    void cancelTimers();
    // Tells the sessions that wait for older ones to end.
    static void olderSessionGone();
    // Keeps the refusal of this session's configuration for configRefusal.
    static void keepConfigRefusal(unsigned int handle, const std::string& refusal);
    // Notes what the last reconnect attempt met, when it failed with a
    // cause the transport recorded.
    void noteFailedAttempt();
    // The reconnect period ran out: keeps what it met and ends the session.
    void endReconnectPeriod();

    int m_reconnectCount;
    bool m_ipv6Firewall;
    DsIoTimer m_reconnectTimer;  // the reconnect period
    DsIoTimer m_retryTimer;
    DsIoTimer m_configTimer;
    DsIoTimer m_connectTimer;
    DsIoNotification m_connectNow;  // a deferred connect request may go on
    Adapter m_adapter;
    QxpHandler m_qxp;
    RouteMonitor m_routeMonitor;
    ProxyConfigManager m_proxyConfig;
    DSClientConfig m_clientConfig;
    DSStr m_vrxHost;
    DSStr m_cookie;
    struct sockaddr_storage m_vrxAddr;          // where the traffic goes physically
    struct sockaddr_storage m_resolvedVrxAddr;  // the gateway's own address; zero with a proxy
    uint32_t m_best_if_2_vrx;
    TLVMessage m_storedConfig;
    QxDisconnectReason m_reason;
    bool m_tunnelUp;
    bool m_preserveClientProxy;
    int64_t m_reconnectStart;  // loop time of the episode's first attempt; 0: not reconnecting
    int64_t m_lastAttempt;     // loop time of the last reconnect attempt
    DSConnectFailure m_lastAttemptFailure;  // what the episode's last failed attempt met
    unsigned int m_handle;
    bool m_disconnecting;
    TunnelStatistics m_transportAtEnd;  // readTransport() when disconnect() began
    bool m_qxpStarted;          // a connect request started QXP
    bool m_tunBurst;            // inside a burst of packets from the tun device
    TLVBuffer m_deferredConnect;  // a connect request waiting for older sessions
};
