#include "service/qxsvc.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "foundation/log.h"
#include "foundation/stop_request.h"
#include "foundation/text_escape.h"
#include "service/cli_signin.h"
#include "service/cause_text.h"
#include "service/host_restore.h"
#include "service/stop_signals.h"
#include "service/tunnel_lines.h"
#include "session/session.h"
#include "signin/qxcommon.h"

namespace qxsvc {

namespace {

constexpr const char kTag[] = "qxsvc";

// The option's text; "" when it was not given.
const char* textOf(const std::optional<std::string>& s) {
    return s ? s->c_str() : "";
}

}  // namespace

TLVMessage buildConnectRequest(const ServiceOptions& o, const char* cookies) {
    TLVMessage req;
    req.addGroup(kUiGroupConnect);
    req.addString(1, textOf(o.host));
    req.addString(2, cookies ? cookies : "");
    // The tunnel goes through the proxy the sign-in went through: its port
    // as typed, or 80 without -z.
    if (o.proxyHost) {
        const std::string port = o.proxyPortText ? *o.proxyPortText : std::to_string(o.proxyPort);
        req.addInt8(3, 1);
        req.addString(4, (*o.proxyHost + ":" + port).c_str());
        if (o.proxyUser)
            req.addString(7, o.proxyUser->c_str());
        if (o.proxyPassword)
            req.addString(8, o.proxyPassword->c_str());
        if (o.proxyDomain)
            req.addString(9, o.proxyDomain->c_str());
    }
    req.addString(10, textOf(o.pin));
    return req;
}

QXSvc::QXSvc(const ServiceOptions& options, uid_t startingUid)
    : m_signals(this),
      m_statsTimer(this),
      m_stopTimer(this),
      m_transportTimer(this),
      m_options(options),
      m_startingUid(startingUid),
      m_self(nullptr),
      m_stopping(false),
      m_tornDown(false),
      m_disconnected(false),
      m_leaveLoop(false),
      m_status(0),
      m_lines(IpsecSession::kReconnectPeriod) {}

QXSvc::~QXSvc() {
    m_stopTimer.cancel();
    m_transportTimer.cancel();
    m_signals.cancel();
    IpcSetSessionDirectory(nullptr);
    teardown();
    m_options.wipeSecrets();
}

int QXSvc::run() {
    // The stop signals raise the stop request in the catcher itself, so
    // that the sign-in's waits end at once; the service's SIGHUP is only
    // logged.
    for (int sig : stopSignals(m_options.clientMode))
        if (!m_signals.addSignal(sig, true))
            DS_LOG(kTag, 10, "signal %d is claimed elsewhere", sig);
    if (!m_options.clientMode && !m_signals.addSignal(SIGHUP))
        DS_LOG(kTag, 10, "signal %d is claimed elsewhere", SIGHUP);

    restoreHost();

    // A stop before the loop (at the prompt, in the sign-in) ends here; the
    // loop would not see one its claim did not catch.
    if (DsStopRequested())
        return endStoppedBeforeTheLoop(m_options.clientMode);
    // What can fail on this machine (the port; the instance lock was taken
    // before) fails before anything goes to the gateway: no sign-in is
    // left behind for a client that cannot run. Clients of the port wait
    // in its queue until the loop runs.
    if (!listen())
        return 1;
    if (m_options.clientMode && !g_cookies) {
        switch (signInToGateway(m_options)) {
            case SignInOutcome::kSignedIn:
                break;
            case SignInOutcome::kStopped:
                return endStoppedBeforeTheLoop(true);
            case SignInOutcome::kFailed:
                return 1;
        }
    }
    IpcSetSessionDirectory(IpsecSession::directory());

    if (m_options.clientMode && !selfConnect()) {
        teardown();
        loop();
        return 1;
    }
    loop();
    if (stopAsked()) {
        // Whatever a session could not give back in time.
        restoreHost();
        if (m_options.clientMode && lines().stoppedBeforeUp() && m_status == 0)
            printStoppedLine();
    }
    return m_status;
}

bool QXSvc::stopAsked() const {
    return m_stopping || DsStopRequested();
}

TunnelLineState& QXSvc::lines() {
    if (stopAsked())
        m_lines.askedToStop();
    return m_lines;
}

bool QXSvc::listen() {
    m_listener.reset(new IpcAcceptor(m_options.servicePort));
    m_listener->setClientUid(m_startingUid);
    if (m_listener->init())
        return true;
    DS_LOG(kTag, 10, "cannot listen on 127.0.0.1:%u", (unsigned)m_options.servicePort);
    fprintf(stderr, "qxsvc> Cannot listen on 127.0.0.1:%u\n", (unsigned)m_options.servicePort);
    m_listener.reset();
    return false;
}

bool QXSvc::selfConnect() {
    // A socket pair with the listener this process made: no stranger is at
    // the other end, and no other user's traffic on the port delays it.
    m_self = m_listener->connectInProcess();
    if (!m_self || !m_self->registerIo()) {
        DS_LOG(kTag, 10, "cannot connect to the own listener");
        fprintf(stderr, "qxsvc> Unable to connect to the local service\n");
        return false;
    }
    setConnection(m_self);
    m_statsTimer.setTimer(kStatisticsSeconds);
    if (open() != 0) {
        DS_LOG(kTag, 10, "%s:%d open failed", __FILE__, __LINE__);
        fprintf(stderr, "qxsvc> The session could not be opened\n");
        return false;
    }
    return true;
}

void QXSvc::loop() {
    while (!m_leaveLoop && m_dispatcher.dispatchEvent()) {
        // The stop's deadline must not keep the loop alive by itself.
        if (m_stopTimer.isArmed() && m_tornDown && IpsecSession::count() == 0)
            m_stopTimer.cancel();
    }
    if (m_leaveLoop)
        DS_LOG(kTag, 10, "the sessions did not end within %d seconds; leaving", kStopSeconds);
}

void QXSvc::stop() {
    m_stopping = true;
    m_stopTimer.setTimer(kStopSeconds);
    // The tunnel is ending: its transport is no longer asked for, and no
    // line but the down line is printed.
    m_lines.askedToStop();
    m_transportTimer.cancel();
    if (m_options.clientMode && getHandle() != 0 && !m_disconnected && m_conn) {
        // The session answers with its disconnect notice, which ends the
        // client; meanwhile no other user interface gets in. A session
        // that has ended already sent that notice.
        m_listener.reset();
        if (!sessionLive() || disconnect() == 0)
            return;
    }
    IpsecSession::disconnectAll();
    teardown();
}

void QXSvc::teardown() {
    if (m_tornDown)
        return;
    m_tornDown = true;
    m_listener.reset();
    m_statsTimer.cancel();
    m_transportTimer.cancel();
    if (m_self) {
        IpcConnection* c = m_self;
        m_self = nullptr;
        c->disconnect();
    }
}

void QXSvc::fail(const char* why) {
    DS_LOG(kTag, 10, "%s", why);
    fprintf(stderr, "qxsvc> %s\n", DSEscaped(why).c_str());
    m_status = m_lines.wasUp() ? kStatusTunnelFailed : 1;
    teardown();
}

bool QXSvc::handleSignal(DsSigHandle*, int signal) {
    if (signal == SIGHUP && !m_options.clientMode) {
        // A closed terminal must not end the user interface's session.
        DS_LOG(kTag, 10, "Got signal %d: a hang-up does not end the service", signal);
        return true;
    }
    if (m_stopping) {
        DS_LOG(kTag, 20, "Got signal %d while the sessions end; the host is being given back",
               signal);
        return true;
    }
    // The user's own stop: information, written at every level.
    DS_LOG(kTag, kDSLogAlways, "Got signal %d", signal);
    stop();
    return true;
}

bool QXSvc::sessionLive() const {
    return IpsecSession::getSession(getHandle()) != nullptr;
}

void QXSvc::askInfo(bool log) {
    if (sessionLive() && getInfo() == 0)
        m_infoLogs.push_back(log);
}

bool QXSvc::handleTimer(DsIoTimer* t) {
    if (t == &m_stopTimer) {
        m_leaveLoop = true;
        return true;
    }
    if (t == &m_transportTimer) {
        askInfo(false);
        m_transportTimer.setTimer(kTransportPollSeconds);
        return true;
    }
    askInfo(true);
    m_statsTimer.setTimer(kStatisticsSeconds);
    return true;
}

void QXSvc::onOpen(QxStatus status, unsigned int handle) {
    DS_LOG(kTag, 30, "received onOpen");
    (void)handle;
    if (status != 0) {
        DS_LOG(kTag, 10, "%s:%d onOpen returned failure", __FILE__, __LINE__);
        fail("The service refused to open a session");
        return;
    }
    if (stopAsked()) {
        // A stop signal arrived before the session existed.
        teardown();
        return;
    }
    doConnect();
}

void QXSvc::doConnect() {
    TLVMessage req = buildConnectRequest(m_options, g_cookies);
    if (connect(req) != 0) {
        DS_LOG(kTag, 10, "%s:%d connect failed", __FILE__, __LINE__);
        fail("The connect request could not be sent");
    }
}

void QXSvc::onClose(QxStatus status) {
    if (status != 0)
        DS_LOG(kTag, 10, "%s:%d connect failed", __FILE__, __LINE__);
    teardown();
}

void QXSvc::onConnect(TLVMessage& msg) {
    unsigned int status = 0;
    if (msg.getInt32(kUiGroupStatus, 1, status) && status != 0) {
        DS_LOG(kTag, 10, "connect reply with status %u ignored", status);
        return;
    }
    DS_LOG(kTag, 30, "received onConnect");
    if (stopAsked()) {
        // Sent before the session saw the stop: the tunnel is being taken
        // down, and no up or back line announces it.
        DS_LOG(kTag, 30, "connect reply after a stop was asked for: not shown");
        return;
    }
    const bool first = !m_lines.wasUp();
    if (!m_lines.connected()) {
        DS_LOG(kTag, 30, "connect reply while up: the gateway sent its settings again");
        return;
    }
    // The session may have ended since it sent the reply: its disconnect
    // notice is on the way, and a request written now would close this
    // side with the notice unread.
    if (!sessionLive())
        return;
    // The up line (or, after a reconnect, the line that the connection is
    // back) follows once the transport is known; ESP, when the gateway
    // offers it, runs a few seconds later, and TLS again whenever ESP is
    // given up: the transport is asked for all along.
    if (first) {
        getCfg();
        m_transportTimer.setTimer(kTransportPollSeconds);
    }
    askInfo(false);
}

void QXSvc::onReconnectStarted(TLVMessage&) {
    DS_LOG(kTag, 30, "received onReconnectStarted");
    print(lines().reconnectStarted());
}

void QXSvc::print(const TunnelLineState::Lines& lines) {
    for (const std::string& line : lines)
        printf("%s\n", DSEscaped(line).c_str());  // addresses and names from the gateway
    if (!lines.empty())
        fflush(stdout);
}

void QXSvc::onDisconnect(TLVMessage& msg) {
    unsigned int raw = 0;
    msg.getInt32(kUiGroupConnect, 1, raw);
    int reason = (int)(raw & 0xff);
    DS_LOG(kTag, 30, "received onDisconnect with reason = %d", reason);
    m_disconnected = true;
    // Only an end this client asked for counts as one. The stop request
    // counts from the moment it was raised: the notice may come before the
    // loop has taken the signal.
    const bool asked = stopAsked() && reason == kQxDisconnectNormal;
    TunnelLineState& state = lines();
    if (state.stoppedBeforeUp()) {
        // Stopped before the tunnel was up (as far as the screen told):
        // whatever ended the start meanwhile, the stop is the news (run()
        // prints it).
        DS_LOG(kTag, 30, "the session ended with reason %d after a stop was asked for", reason);
    } else if (state.wasUp()) {
        // The session ran in this process: what its reconnect attempts met
        // reaches the screen as it reached the log.
        const ReconnectFailure reconnect = IpsecSession::reconnectFailure(getHandle());
        print(state.down(reason, reconnect.periodEnded));
        if (reconnect.periodEnded)
            printReconnectCause(reconnect);
        if (!asked)
            m_status = kStatusTunnelFailed;
    } else {
        fprintf(stderr, "qxsvc> The tunnel could not be set up (reason %d)\n", reason);
        // The session ran in this process: a refused configuration's
        // reason reaches the screen as it reached the log.
        printCause(disconnectSentence(
            reason, reason == kQxDisconnectTunnelSetupFailed
                        ? IpsecSession::configRefusal(getHandle())
                        : std::string()));
        m_status = 1;
    }
    teardown();
}

void QXSvc::printReconnectCause(const ReconnectFailure& reconnect) {
    const bool atProxy = reconnect.last.atProxy && m_options.proxyHost;
    printCause(reconnectFailureSentence(
        reconnect, IpsecSession::kReconnectPeriod,
        atProxy ? *m_options.proxyHost : m_options.host.value_or(""),
        atProxy ? m_options.proxyPort : 443,
        m_options.pinSource == PinSource::kStdinBlock ? kPinOfTheBlock : kPinOfTheOptions));
}

void QXSvc::onConnectionClosed() {
    if (m_tornDown || m_disconnected)
        return;
    // Only this process's own listener could have ended it.
    m_self = nullptr;  // the connection is deleting itself
    if (!stopAsked()) {
        fail("The connection to the service side was lost");
        return;
    }
    teardown();
}

void QXSvc::onAttach(TLVMessage&) {
    DS_LOG(kTag, 30, "received onAttach");
}

void QXSvc::onGetInfo(TLVMessage& msg) {
    bool log = true;
    if (!m_infoLogs.empty()) {
        log = m_infoLogs.front();
        m_infoLogs.pop_front();
    }
    TLVGroup const* stats = msg.getGroup(kUiGroupStats);
    if (!stats) {
        DS_LOG(kTag, 10, "statistics reply without statistics");
        return;
    }
    unsigned int notReconnecting = 1;
    msg.getInt32(kUiGroupStats, 15, notReconnecting);
    if (!m_disconnected)
        print(lines().statistics(transportName(msg.getString(kUiGroupStats, 14)),
                                 notReconnecting == 0));
    if (!log)
        return;
    unsigned int v[5] = {0, 0, 0, 0, 0};
    for (unsigned short a = 1; a <= 4; ++a)
        msg.getInt32(kUiGroupStats, a, v[a]);
    DS_LOG(kTag, 30, "bytes sent = %u, recvd = %u", v[4], v[3]);
    DS_LOG(kTag, 30, "pkts sent = %u, recvd = %u", v[2], v[1]);
}

void QXSvc::onGetCfg(TLVMessage& msg) {
    DS_LOG(kTag, 30, "on get config...");
    unsigned int status = 0;
    if (!msg.getInt32(kUiGroupStatus, 1, status)) {
        DS_LOG(kTag, 10, "configuration reply without status");
        return;
    }
    if (status != 0) {
        DS_LOG(kTag, 10, "getCfg returned failure!");
        return;
    }
    unsigned int addr = 0, mask = 0, gw = 0;
    if (!msg.getInt32(1, 1, addr)) {
        DS_LOG(kTag, 10, "configuration reply without the address group");
        return;
    }
    msg.getInt32(1, 2, mask);
    msg.getInt32(1, 3, gw);
    DS_LOG(kTag, 30, "client_addr = %x, mask = %x, gw = %x", addr, mask, gw);
    m_lines.setAddress(dottedAddress(addr));
}

void QXSvc::onQxModeSwitch(TLVMessage&) {
    DS_LOG(kTag, 30, "received onQxModeSwitch");
}
void QXSvc::onQxModeConnIdle(TLVMessage&) {
    DS_LOG(kTag, 30, "received onQxModeConnIdle");
}
void QXSvc::onConfigExchangeComplete(TLVMessage&) {
    DS_LOG(kTag, 30, "received onConfigExchangeComplete");
}

}  // namespace qxsvc
