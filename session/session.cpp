// The tunnel session's life cycle: open, connect, reconnect, disconnect,
// and the user interface's requests.
#include "session/session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "control/dsqxuiapi.h"
#include "control/session_ids.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/name_lookup.h"
#include "foundation/stop_request.h"
#include "foundation/sockaddr_length.h"
#include "ipsec/kmp.h"
#include "session/config_handlers.h"
#include "session/connect_request.h"
#include "session/ipv6_firewall.h"
#include "session/session_note.h"
#include "session/session_replies.h"
#include "session/sysdeps.h"
#include "session/ui_requests.h"

namespace {

const char kTag[] = "session";

// The live sessions in the order they were made, and their handles.
DSList& sessions() {
    // Sessions go in at the tail when they are made, so the head is always the oldest live
    // session; requestConnect and olderSessionGone rely on this.
    static DSList s_sessions;
    return s_sessions;
}
DsSessionIdTable<IpsecSession>& handles() {
    // Maps handles to sessions. The destructor removes the handle, so getSession on an ended
    // session's handle finds nothing.
    static DsSessionIdTable<IpsecSession> s_handles;
    return s_handles;
}

// What the last sessions left for a user interface in the same process.
LastSessionNote<std::string>& configRefusals() {
    // Keyed by handle and outliving the session, so a user interface can still ask after the
    // session has deleted itself.
    static LastSessionNote<std::string> s_refusals;
    return s_refusals;
}
LastSessionNote<ReconnectFailure>& reconnectFailures() {
    static LastSessionNote<ReconnectFailure> s_failures;
    return s_failures;
}

// The loop's cached time in seconds (its clock, which tests replace), read
// through a timer that is armed and withdrawn at once.
int64_t loopNow() {
    struct Idle : DsIoHandler {
        const char* getName() override { return "loopNow"; }
    } idle;
    DsIoTimer probe(&idle);
    probe.setTimer(1);
    // The probe was armed for one second, so its expiry minus one is the loop's current time. It
    // is cancelled before probe and idle go out of scope.
    const int64_t now = probe.getExpiry() - 1;
    probe.cancel();
    return now;
}

class SessionDirectory : public IpcSessionDirectory {
public:
    void disconnectAll() override { IpsecSession::disconnectAll(); }
    DsIpcExchange* createSession(unsigned int* id) override {
        IpsecSession* s = new IpsecSession();
        // A zero handle means the table gave none. The constructor already listed the session, and
        // deleting it runs the destructor, which unlists it again.
        if (!s->handle()) {
            delete s;
            return nullptr;
        }
        *id = s->handle();
        return s;
    }
    DsIpcExchange* findSession(unsigned int id) override { return IpsecSession::getSession(id); }
};

}  // namespace

// ---- the session list

IpsecSession::IpsecSession()
    : m_reconnectCount(0),
      m_ipv6Firewall(false),
      m_reconnectTimer(this),
      m_retryTimer(this),
      m_configTimer(this),
      m_connectTimer(this),
      m_connectNow(this),
      m_adapter(this),
      m_qxp(this),
      m_routeMonitor(this),
      m_vrxAddr(),
      m_resolvedVrxAddr(),
      m_best_if_2_vrx(0),
      m_reason(kQxDisconnectNormal),
      m_tunnelUp(false),
      m_preserveClientProxy(false),
      m_reconnectStart(0),
      m_lastAttempt(0),
      m_handle(0),
      m_disconnecting(false),
      m_qxpStarted(false),
      m_tunBurst(false) {
    m_proxyConfig.setSession(this);
    // The handle and the list entry are set up together here, and the destructor undoes both.
    m_handle = handles().add(this);
    sessions().insertTail(this);
}

// Teardown order matters: the session leaves the list and the handle table before
// olderSessionGone, so that call sees the next oldest at the head.
IpsecSession::~IpsecSession() {
    // The engine and the tun device go before the members they point at.
    setTunAdapter(nullptr);
    clientHandleDisconnect();
    leaveConnection();
    for (DSListItem* i = sessions().getHead(); i; i = sessions().getNext(i)) {
        if (i->value == this) {
            sessions().remove(i);
            break;
        }
    }
    handles().remove(m_handle);
    olderSessionGone();
}

IpsecSession* IpsecSession::getSession(unsigned int handle) { return handles().find(handle); }

int IpsecSession::count() { return sessions().count(); }

std::string IpsecSession::configRefusal(unsigned int handle) {
    return configRefusals().of(handle);
}

void IpsecSession::keepConfigRefusal(unsigned int handle, const std::string& refusal) {
    configRefusals().keep(handle, refusal);
}

ReconnectFailure IpsecSession::reconnectFailure(unsigned int handle) {
    return reconnectFailures().of(handle);
}

int IpsecSession::reconnectAttemptSeconds(int64_t periodStart, int64_t now) {
    // A periodStart of 0 means no period has begun, which gives the whole period. As an example,
    // with a 300 s period, a 10 s margin and a 60 s cap, a period begun 280 s ago leaves 20 − 10 =
    // 10 s. The result can be 0 or negative, and reconnect then skips the attempt.
    const int64_t periodLeft = periodStart != 0 ? periodStart + kReconnectPeriod - now
                                                : kReconnectPeriod;
    const int64_t seconds = periodLeft - kAttemptMarginSeconds;
    return static_cast<int>(seconds < kReconnectAttemptSeconds ? seconds
                                                               : kReconnectAttemptSeconds);
}

bool IpsecSession::disconnectAll() {
    DS_LOG(kTag, 30, "disconnectAll called");
    // By handle: a disconnect may delete its session and others with it.
    std::vector<unsigned int> live;
    for (DSListItem* i = sessions().getHead(); i; i = sessions().getNext(i))
        live.push_back(static_cast<IpsecSession*>(i->value)->m_handle);
    for (unsigned int h : live)
        if (IpsecSession* s = getSession(h))
            s->disconnect(kQxDisconnectNormal);
    return true;
}

IpcSessionDirectory* IpsecSession::directory() {
    static SessionDirectory s_directory;
    return &s_directory;
}

// Only the head is woken. When it ends in turn, its destructor calls this again, so waiting
// sessions connect one by one in the order they were made.
void IpsecSession::olderSessionGone() {
    // The oldest session left may go on; the others wait for it in turn.
    DSListItem* first = sessions().getHead();
    if (first) {
        IpsecSession* s = static_cast<IpsecSession*>(first->value);
        if (s->isWaitingForOlderSessions())
            s->m_connectNow.notify();
    }
}

// ---- the user interface's requests

bool IpsecSession::send(unsigned int type, const TLVMessage& msg) {
    if (sendMessage(type, msg.getPacket()))
        return true;
    DS_LOG(kTag, 10, "sendMessage failed");
    return false;
}

// Always true: an unknown type or a failing handler is logged or dropped, and the connection is
// not ended here.
bool IpsecSession::handleMessage(unsigned int type, const TLVBuffer& payload) {
    DS_LOG(kTag, 50, "received %d msg from UI", static_cast<int>(type));
    switch (type) {
    case kUiMsgClose:
        onClose();
        break;
    case kUiMsgConnect:
        requestConnect(payload);
        break;
    case kUiMsgDisconnect:
        disconnect(kQxDisconnectNormal);
        break;
    case kUiMsgGetInfo:
        onGetInfo();
        break;
    case kUiMsgGetCfg:
        onGetCfg();
        break;
    case kUiMsgGetStoredValue:
        onGetStoredValue(payload);
        break;
    case kUiMsgSetStoredValue:
        onSetStoredValue(payload);
        break;
    case kUiMsgSetLogLevel:
        onSetLogLevel(payload);
        break;
    default:
        DS_LOG(kTag, 10, "received invalid msg %d", static_cast<int>(type));
        break;
    }
    return true;
}

void IpsecSession::handleClose() { disconnect(kQxDisconnectNormal); }

bool IpsecSession::onClose() {
    // The reply goes out before the session leaves the connection. If it cannot be sent, the
    // session stays on the connection.
    if (!send(kUiMsgCloseReply, BuildStatusReply(0)))
        return false;
    leaveConnection();
    return true;
}

void IpsecSession::leaveConnection() {
    DsIpcConnection* conn = getConnection();
    terminate();
    // With no connection, terminate() is the whole job.
    if (!conn)
        return;
    // The connection is shared when another session still names it, so only the last session on it
    // closes it.
    for (DSListItem* i = sessions().getHead(); i; i = sessions().getNext(i))
        if (static_cast<IpsecSession*>(i->value)->getConnection() == conn)
            return;  // another session still talks over it
    conn->disconnect();
}

bool IpsecSession::onSetLogLevel(const TLVBuffer& payload) {
    int level = 0;
    if (!ParseSetLogLevel(payload, &level))
        return false;
    DS_LOG(kTag, 30, "setting log level to %d", level);
    // Sets the process's default log level, so every session is affected, not only this one.
    DSLogSetLevel(DSLogGetDefault(), level);
    DS_LOG(kTag, 30, "log level set to %d", level);
    return send(kUiMsgSetLogLevelReply, BuildStatusReply(0));
}

bool IpsecSession::onGetStoredValue(const TLVBuffer& payload) {
    StoredValueRequest req;
    if (!ParseGetStoredValue(payload, &req))
        return false;
    unsigned int value = 0;
    // The builder fills value from m_clientConfig; it is logged only after the reply went out.
    if (!send(kUiMsgGetStoredValueReply, BuildGetStoredValueReply(req, m_clientConfig, &value)))
        return false;
    DS_LOG(kTag, 30, "retrieved parameter section:%s, name:%s, type:%d, data:%08x",
           req.section.c_str(), req.name.c_str(), static_cast<int>(req.type), value);
    return true;
}

bool IpsecSession::onSetStoredValue(const TLVBuffer& payload) {
    StoredValueRequest req;
    if (!ParseSetStoredValue(payload, &req))
        return false;
    // The value is applied before the reply, and the reply always carries status 0.
    ApplySetStoredValue(req, m_clientConfig);
    if (!send(kUiMsgSetStoredValueReply, BuildStatusReply(0)))
        return false;
    DS_LOG(kTag, 30, "stored parameter section:%s, name:%s, type:%d, data:%08x",
           req.section.c_str(), req.name.c_str(), static_cast<int>(req.type),
           req.type == 0 ? 0u : req.integer);
    return true;
}

// ---- connect

void IpsecSession::requestConnect(const TLVBuffer& payload) {
    if (m_qxpStarted || isWaitingForOlderSessions() || m_disconnecting) {
        // One connect per session: a second one would start a second QXP
        // handle in place of the first.
        DS_LOG(kTag, 20, "connect request ignored: the session is connecting already");
        return;
    }
    if (sessions().getHead() && sessions().getHead()->value != this) {
        // An older session is still ending: its restore must not meet this
        // session's routes. The request waits (a private copy of the bytes,
        // which are a view of the transport's buffer).
        DS_LOG(kTag, 30, "connect request waits until the previous session has ended");
        m_deferredConnect.append(payload.data(), payload.size());
        // An empty payload is stored as one zero byte, so the buffer is never empty while a
        // connect waits.
        if (m_deferredConnect.size() == 0)
            m_deferredConnect.append(reinterpret_cast<const unsigned char*>(""), 1);
        return;
    }
    // A failed connect ends the session, with the reason chosen by connectFailureReason.
    if (!connect(payload))
        disconnect(connectFailureReason());
}

bool IpsecSession::handleNotification(DsIoNotification* n) {
    // Only the own m_connectNow, and only while a connect is waiting. A stray or late notification
    // does nothing.
    if (n != &m_connectNow || !isWaitingForOlderSessions())
        return true;
    if (sessions().getHead() && sessions().getHead()->value != this)
        return true;  // still not the oldest; called again later
    TLVBuffer payload;
    // swap hands the saved bytes to connect and leaves m_deferredConnect empty.
    payload.swap(m_deferredConnect);
    DS_LOG(kTag, 30, "the previous session has ended; connecting");
    if (!connect(payload))
        disconnect(connectFailureReason());
    return true;
}

bool IpsecSession::endingOrStopped(const char* what) {
    // True means the caller drops its event. After the disconnect below, later calls take this
    // first branch.
    if (m_disconnecting) {
        DS_LOG(kTag, 30, "%s while the session ends (reason %d): dropped", what,
               static_cast<int>(m_reason));
        return true;
    }
    if (!DsStopRequested())
        return false;
    // The stop signal's catcher raised the request; the loop has not
    // handled the signal yet. Nothing more is set up meanwhile.
    DS_LOG(kTag, 30, "%s after a stop was asked for: dropped; the session ends", what);
    disconnect(kQxDisconnectNormal);
    return true;
}

QxDisconnectReason IpsecSession::connectFailureReason() {
    // The process's stop request ends the gateway's lookup at once: the
    // connect failed because the session was asked to end.
    return DsStopRequested() ? kQxDisconnectNormal : kQxDisconnectError;
}

uint32_t IpsecSession::gatewayIpv4() const {
    // The address is in network byte order, and 0 stands for no IPv4 gateway (for example an IPv6
    // one). init and addServerRoute are given that 0.
    if (m_vrxAddr.ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in&>(m_vrxAddr).sin_addr.s_addr;
}

bool IpsecSession::connect(const TLVBuffer& payload) {
    ConnectRequest req;
    if (!ParseConnectRequest(payload, &req))
        return false;
    // Assigning from c_str() keeps the text only up to any embedded NUL.
    m_vrxHost.assign(req.host.c_str());
    m_cookie.assign(req.cookie.c_str());

    m_proxyConfig.clear();
    // The external proxy is used only when the request carries both the flag and the proxy.
    if (req.hasProxyFlag && req.hasProxy)
        m_proxyConfig.setExternalConfig(req.proxy.c_str(), req.proxyFlag,
                                        req.exceptionsOrNull());
    if (req.hasVrxProxy)
        m_proxyConfig.setVrxProxy(req.vrxProxy.c_str());
    m_proxyConfig.determineVrxProxy(m_vrxHost.c_str());
    const char* proxy = m_proxyConfig.getVrxProxy();
    // An empty proxy string counts as no proxy.
    const bool viaProxy = proxy && *proxy;
    if (viaProxy) {
        DS_LOG(kTag, 30, "Using proxy %s to connect to the VRX", proxy);
        setSslOnlyMode(true);
    } else {
        DS_LOG(kTag, 30, "Will not use a proxy to connect to the VRX");
    }
    if (req.fips) {
        DS_LOG(kTag, 30, "Quexa operates in FIPS compliant mode");
        DS_LOG(kTag, 30, "Trying to Fall back to ssl mode for FIPS operation");
        setSslOnlyMode(true);
    } else {
        DS_LOG(kTag, 30, "Quexa operates in non-FIPS compliant mode");
    }

    // Fills m_vrxAddr with the proxy's address. When it stays unset, the gateway host is resolved
    // directly below.
    if (!m_proxyConfig.getVrxProxyAddr(reinterpret_cast<sockaddr*>(&m_vrxAddr),
                                       sizeof m_vrxAddr)) {
        DS_LOG(kTag, 10, "getVrxProxyAddr failed");
        return false;
    }
    if (!SessionAddressIsSet(m_vrxAddr)) {
        DS_LOG(kTag, 10, "proxy not found");
        addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        const int rc = DsLookUp(m_vrxHost.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            DS_LOG(kTag, DsStopAwareLevel(10),
                   "getaddrinfo failed to resolve VRX host %s, err %d %s", m_vrxHost.c_str(), rc,
                   gai_strerror(rc));
            return false;
        }
        // Every resolved address is logged, but only the first one is used.
        for (addrinfo* r = res; r; r = r->ai_next) {
            char text[NI_MAXHOST];
            const bool ok = getnameinfo(r->ai_addr, r->ai_addrlen, text, sizeof text, nullptr, 0,
                                        NI_NUMERICHOST) == 0;
            DS_LOG(kTag, 30, "VRX host %s resolved to %s", m_vrxHost.c_str(),
                   ok ? text : "(null)");
        }
        memset(&m_vrxAddr, 0, sizeof m_vrxAddr);
        // The copy is clipped to the storage size, and the zeroing before it clears any bytes a
        // shorter address leaves.
        memcpy(&m_vrxAddr, res->ai_addr,
               res->ai_addrlen <= sizeof m_vrxAddr ? res->ai_addrlen : sizeof m_vrxAddr);
        // m_resolvedVrxAddr is set only on this direct path; with a proxy it keeps its earlier
        // value, and that value goes to m_qxp.init.
        m_resolvedVrxAddr = m_vrxAddr;
        freeaddrinfo(res);
        if (m_vrxAddr.ss_family == AF_INET) {
            sockaddr_in peer = reinterpret_cast<const sockaddr_in&>(m_vrxAddr);
            // The remote ESP peer is the gateway's address on the default ESP port, not the port
            // it was resolved with.
            peer.sin_port = htons(kKmpDefaultEspPort);
            setRemoteAddr(peer);
        } else {
            // ESP runs over IPv4 only: without an IPv4 gateway the offer
            // would send keep-alives to nowhere.
            DS_LOG(kTag, 30, "the VRX is not reached over IPv4: ESP is not used");
            setSslOnlyMode(true);
        }
    }

    const uint32_t v4 = gatewayIpv4();
    m_routeMonitor.init(v4);
    if (AdapterBase* tun = tunDevice())
        tun->setRemoteAddr(reinterpret_cast<const sockaddr*>(&m_vrxAddr),
                           static_cast<int>(sockaddrLength(m_vrxAddr)));
    if (m_vrxAddr.ss_family == AF_INET) {
        const bool added = m_routeMonitor.addServerRoute(v4, m_best_if_2_vrx);
        // Flushed at once, whether the add worked or not, so any route that was added is journaled
        // before the session can end.
        m_routeMonitor.flushJournal();
        if (!added) {
            DS_LOG(kTag, 10, "add VRX route failed");
            return false;
        }
    }
    DS_LOG(kTag, 30, "connecting to vrx %s best route ifid %x", m_vrxHost.c_str(),
           m_best_if_2_vrx);
    // Set before init, so a second connect request is ignored even when init fails and the session
    // ends.
    m_qxpStarted = true;
    if (!m_qxp.init(m_vrxHost.c_str(), m_cookie.c_str(), viaProxy ? proxy : nullptr,
                    req.proxyUserOrNull(), req.proxyPasswordOrNull(), req.proxyDomainOrNull(),
                    req.pinOrNull(), req.fips, m_resolvedVrxAddr))
        return false;
    // onConnected cancels this timer; if it fires first, handleTimer ends the session.
    m_connectTimer.setTimer(kConnectSeconds);
    return true;
}

// ---- QXP events

bool IpsecSession::onConnected() {
    if (endingOrStopped("the connection to the gateway opened"))
        return false;
    m_connectTimer.cancel();
    DS_LOG(kTag, 30, "Connected to vrx %s", m_vrxHost.c_str());
    // The tun device is made once the first configuration has passed its
    // checks (handleConfig), so a refused one never shows an interface.
    if (m_reconnectCount > 0)
        DS_LOG(kTag, 30, "Reconnect success after %d attempts", m_reconnectCount);
    // A successful connect ends any reconnect episode: the count, both its timers and the period
    // start are cleared.
    m_reconnectCount = 0;
    m_reconnectTimer.cancel();
    m_retryTimer.cancel();
    m_reconnectStart = 0;
    // The first configuration must arrive within kConfigSeconds, or handleTimer ends the session.
    m_configTimer.setTimer(kConfigSeconds);
    return true;
}

void IpsecSession::onLocalAddress(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        sockaddr_in local = reinterpret_cast<const sockaddr_in&>(addr);
        // Port 0 lets the local ESP side use any port; only the address is taken.
        local.sin_port = 0;
        setLocalAddr(local);
        return;
    }
    DS_LOG(kTag, 30, "the connection to the VRX is not IPv4: ESP is not used");
    setSslOnlyMode(true);
}

bool IpsecSession::reconnect() {
    if (endingOrStopped("a reconnect"))
        return false;
    if (!m_tunnelUp) {
        // A loss before the tunnel ever came up is not retried.
        DS_LOG(kTag, 30, "initial connection to VRX is lost.");
        return disconnect(kQxDisconnectLostBeforeUp);
    }
    // A count above zero means the previous attempt of this episode failed, so its cause is noted
    // before the next try.
    if (m_reconnectCount > 0)
        noteFailedAttempt();
    const int64_t now = loopNow();
    // For example, an attempt that failed 2 s after the last one, with kRetrySeconds above 2, only
    // arms the retry timer, whose expiry calls reconnect again.
    if (m_reconnectCount > 0 && now - m_lastAttempt < kRetrySeconds) {
        // A connection that fails at once must not turn the episode into a
        // loop of attempts: the next one waits for the retry timer.
        if (!m_retryTimer.isArmed())
            m_retryTimer.setTimer(kRetrySeconds);
        return true;
    }
    const int attemptSeconds = reconnectAttemptSeconds(m_reconnectStart, now);
    if (attemptSeconds < 1) {
        DS_LOG(kTag, 30, "no reconnect attempt in the last %d s of the reconnect period",
               kAttemptMarginSeconds);
        return true;
    }
    m_lastAttempt = now;
    ++m_reconnectCount;
    DS_LOG(kTag, 30, "reconnecting attempts = %d (this one has at most %d s)", m_reconnectCount,
           attemptSeconds);
    // Only the first attempt of an episode tears down the running state, stops route monitoring
    // and starts the period timer.
    if (m_reconnectCount == 1) {
        m_lastAttemptFailure = DSConnectFailure();
        clientHandleDisconnect();
        DS_LOG(kTag, 30, "Registering new timer for reconnection");
        if (AdapterBase* tun = tunDevice())
            tun->suspend();
        m_routeMonitor.stop();
        // A loop time of 0 is stored as 1, because 0 means that no period has started.
        m_reconnectStart = now ? now : 1;
        // Bounds the whole episode: when it fires, endReconnectPeriod ends the session.
        m_reconnectTimer.setTimer(kReconnectPeriod);
        if (!send(kUiMsgReconnectStarted, BuildStatusReply(0)))
            DS_LOG(kTag, 20, "Failed to send reconnect started message");
    }
    uint32_t ifId = 0;
    // The server route is put back on every attempt, because the path to the gateway may have
    // changed. A failure waits for the retry timer.
    const bool added = m_routeMonitor.addServerRoute(gatewayIpv4(), ifId);
    m_routeMonitor.flushJournal();
    if (!added) {
        m_retryTimer.setTimer(kRetrySeconds);
        return false;
    }
    // The best interface to the gateway changed, so the session ends instead of reconnecting over
    // a new path.
    if (ifId != m_best_if_2_vrx) {
        DS_LOG(kTag, 30,
               "Interface has been changed m_best_if_2_vrx = %x, if_id = %x. So reconnect from UI",
               m_best_if_2_vrx, ifId);
        m_reconnectTimer.cancel();
        disconnect(kQxDisconnectError);
        return false;
    }
    if (!m_qxp.connect(attemptSeconds))
        disconnect(kQxDisconnectError);
    return true;
}

void IpsecSession::noteFailedAttempt() {
    const DSConnectFailure& failure = m_qxp.lastConnectFailure();
    // A kNone result keeps the previous cause, so the last real failure survives attempts that
    // recorded nothing.
    if (failure.cause != DSConnectCause::kNone)
        m_lastAttemptFailure = failure;
}

void IpsecSession::endReconnectPeriod() {
    noteFailedAttempt();
    ReconnectFailure ended;
    ended.periodEnded = true;
    ended.attempts = m_reconnectCount;
    ended.last = m_lastAttemptFailure;
    // Kept under the handle so the user interface can read it after this session deletes itself.
    reconnectFailures().keep(m_handle, ended);
    DS_LOG(kTag, 30, "reconnect period to vrx %s expired after %d attempts", m_vrxHost.c_str(),
           m_reconnectCount);
    // A certificate that is not the pinned one may be shown by something
    // on a new path for a while, so it is retried (the pin is checked
    // inside the handshake, before the cookie goes out); met by the last
    // attempt, it is the end's reason.
    disconnect(ended.last.cause == DSConnectCause::kPinMismatch ? kQxDisconnectCertRejected
                                                               : kQxDisconnectError);
}

size_t IpsecSession::qxpBytesReceived(const uint8_t* data, size_t len) {
    // A read may complete while disconnect() gives the host back (the
    // connection is closed only after that): its bytes, the settings among
    // them, must not set anything up again.
    if (endingOrStopped("bytes from the gateway"))
        return len;
    return receiveFromQxp(data, len);
}

bool IpsecSession::receiveFromTun(TLVBuffer& packet, bool keepAlive) {
    // Marks a burst of tun packets: while it lasts, sendToQxp queues data frames, and flush()
    // sends the batch and ends the burst.
    m_tunBurst = true;
    return IpsecClientTunnel::receiveFromTun(packet, keepAlive);
}

void IpsecSession::flush() {
    m_tunBurst = false;
    m_qxp.flushBatch();
}

bool IpsecSession::sendToQxp(TLVBuffer& frame) {
    // Only data frames are batched; any other frame goes out at once, even during a burst.
    if (m_tunBurst && QxpHandler::isDataFrame(frame))
        return m_qxp.queueData(frame);
    return m_qxp.send(frame);
}

unsigned int IpsecSession::getMtuToVrx() { return m_qxp.getMtu(); }

bool IpsecSession::sendKmpMessage(int type, const TLVMessage& msg) {
    return sendKmpMsg(type, msg.getPacket());
}

// ---- timers

bool IpsecSession::handleTimer(DsIoTimer* t) {
    if (t == &m_retryTimer) {
        reconnect();
    } else if (t == &m_reconnectTimer) {
        endReconnectPeriod();
    } else if (t == &m_configTimer) {
        DS_LOG(kTag, 10, "Timed out waiting for config message");
        disconnect(kQxDisconnectError);
    } else if (t == &m_connectTimer) {
        DS_LOG(kTag, 10, "Timed out connecting to vrx %s", m_vrxHost.c_str());
        disconnect(kQxDisconnectError);
    }
    return true;
}

void IpsecSession::cancelTimers() {
    m_reconnectTimer.cancel();
    m_retryTimer.cancel();
    m_configTimer.cancel();
    m_connectTimer.cancel();
    // m_connectNow is withdrawn too, so an ending session that was waiting is not woken to
    // connect.
    m_connectNow.cancel();
}

// ---- the end

bool IpsecSession::disconnect(QxDisconnectReason reason) {
    // Ends a session only once: a second call, such as one from a failure during teardown, keeps
    // the first reason.
    if (m_disconnecting) {
        DS_LOG(kTag, 50, "disconnect with reason %d while ending with reason %d: ignored",
               static_cast<int>(reason), static_cast<int>(m_reason));
        return true;
    }
    m_disconnecting = true;
    // The transport state is read before anything below tears it down.
    readTransport(&m_transportAtEnd);
    DS_LOG(kTag, 30, "disconnecting from vrx %s with reason %d", m_vrxHost.c_str(),
           static_cast<int>(reason));
    m_reason = reason;
    cancelTimers();
    // Drops a connect that was waiting for older sessions.
    m_deferredConnect.resize(0);
    if (AdapterBase* tun = tunDevice())
        tun->close();
    m_routeMonitor.stop();
    restoreDNSSettings(this);
    restoreWINSSettings();
    m_proxyConfig.restoreProxySettings();
    DS_LOG(kTag, 30, " Session Terminated. Removing ip6tables entries ");
    removeIPV6Firewall();
    clientHandleDisconnect();
    // False means QXP is already disconnected and will not report it, so onDisconnected runs here
    // and deletes this object. Nothing may touch members after this call.
    if (!m_qxp.disconnect()) {
        DS_LOG(kTag, 50, "already disconnected!");
        onDisconnected();
    }
    return true;
}

bool IpsecSession::onDisconnected() {
    // Routes are restored only once QXP has gone, after the rest of disconnect's cleanup.
    m_routeMonitor.restoreRoutes();
    DS_LOG(kTag, 30, "disconnected from vrx %s with reason %d", m_vrxHost.c_str(),
           static_cast<int>(m_reason));
    send(kUiMsgDisconnectReply, BuildDisconnectNotice(m_reason));
    // The session deletes itself. Its destructor unlists it and wakes the next waiting session,
    // and callers must not use the object afterwards.
    delete this;
    return true;
}
