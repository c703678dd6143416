/*
 * Drives one controller session over the control channel. init() checks and copies the parameters
 * and opens the doorbell. run() claims the signals, reaches the service, opens a session and runs
 * the dispatcher until finishIfDone withdraws the last registrations. The service's replies arrive
 * as the on* callbacks: onOpen leads to doConnect, and onConnect starts the polls and the connect
 * script. The disconnect notification, a lost connection, the stop wait and the service's end all
 * lead into endSession, which m_ending lets run once, and the loop ends only after ScriptRun has
 * reported any running script through scriptEnded.
 */
#include "controller/qxui.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "controller/guistate.h"
#include "controller/qxapp.h"
#include "controller/service_connect.h"
#include "controller/session_values.h"
#include "foundation/log.h"
#include "foundation/tlv.h"

namespace {

const char kTag[] = "qxui";

// Atomic because it may be set from outside the session's thread; startScript loads it at each
// start, so a starter set later still applies to the next script.
std::atomic<QxuiScriptStarter> g_script_starter{nullptr};
// Polls made so far in this process; a second session continues the count.
std::atomic<int> g_poll_ticks{0};

// Keeps null apart from an empty text: null becomes nullopt, so later tests such as m_proxy &&
// m_proxyPortText check presence, not content.
std::optional<std::string> copyOf(const char* s) {
    if (!s)
        return std::nullopt;
    return std::string(s);
}

// Removes a script copy once its script has ended (or did not start); a
// copy that is already gone is not worth a report.
void removeCopy(std::string const& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        DS_LOG(kTag, 30, "unlink for %s failed %s", path.c_str(), strerror(errno));
}

// The int32 status of a reply's first group 200; false when it is absent.
bool replyStatus(TLVMessage const& msg, unsigned int& status) {
    return msg.getInt32(kUiGroupStatus, 1, status);
}

}  // namespace

void QxuiSetScriptStarter(QxuiScriptStarter starter) { g_script_starter.store(starter); }

bool qxgui_check_qxsvc_terminate() {
    int pid = svc_pid.load();
    if (pid <= 0)
        return false;
    int status = 0;
    // WNOHANG keeps this from blocking on the signal path; a still-running service gives 0, which
    // differs from pid.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r != pid)
        return false;  // still running, or not a child of this process
    DS_LOG(kTag, 10, "qxsvc (pid %d) has ended, status 0x%x", pid, static_cast<unsigned>(status));
    // Compare-exchange clears svc_pid only if it still holds the pid just reaped, leaving any
    // newer value in place.
    svc_pid.compare_exchange_strong(pid, 0);
    return true;
}

// m_script(this) makes this object the listener that ScriptRun reports to. The 80 in m_proxyPort
// is never sent: doConnect only uses m_proxyPortText, which init fills.
QXUI::QXUI()
    : m_pollTimer(),
      m_stopTimer(),
      m_doorbell(),
      m_signals(),
      m_ipc(nullptr),
      m_proxyPort(80),
      m_connectScriptOk(false),
      m_endScriptDue(false),
      m_script(this),
      m_running(Script::kNone),
      m_initialised(false),
      m_doorbellFd(-1),
      m_ending(false),
      m_result(0),
      m_stopPending(false),
      m_connectWaitMs(kQxuiConnectWaitMs),
      m_stopWaitSeconds(kQxuiStopWaitSeconds) {}

QXUI::~QXUI() {
    // m_ipc is cleared and m_ending set before disconnect, so that an onConnectionClosed raised
    // from inside it returns early instead of calling endLost.
    if (m_ipc) {
        IpcConnection* c = m_ipc;
        m_ipc = nullptr;
        m_ending = true;
        c->disconnect();
    }
    if (m_startScript && unlink(m_startScript->c_str()) != 0 && errno != ENOENT)
        perror("unlink failed");
    if (m_endScript && unlink(m_endScript->c_str()) != 0 && errno != ENOENT)
        perror("unlink disconnect script failed");
    if (m_running != Script::kNone)
        removeCopy(m_runningCopy);  // m_script, destroyed next, ends the script
    closeDoorbell();
}

void QXUI::setWaits(int connectWaitMs, int stopWaitSeconds) {
    m_connectWaitMs = connectWaitMs;
    m_stopWaitSeconds = stopWaitSeconds;
}

void QXUI::setScriptLimits(int limitMs, int graceMs) {
    m_script.setLimitsForTesting(limitMs, graceMs);
}

int QXUI::pollTicks() { return g_poll_ticks.load(); }

bool QXUI::init(const char* host, const char* pin, const char* cookies, const char* proxy,
                int proxyPort, const char* proxyUser, const char* proxyPassword,
                const char* proxyDomain, const char* startScript, const char* endScript) {
    if (!host || !pin || !cookies) {
        DS_LOG(kTag, 10, "Null Parameter");
        qxgui_report_end(kGuiStateError, kQxuiErrUsage);
        return false;
    }
    // strlen runs once and its result is reused by assign below; a cookie of exactly
    // kQxuiMaxCookieBytes (65536) passes, 65537 bytes are refused.
    size_t cookieLen = strlen(cookies);
    if (cookieLen > kQxuiMaxCookieBytes) {
        DS_LOG(kTag, 10, "cookie of %zu bytes refused (at most %zu)", cookieLen,
               kQxuiMaxCookieBytes);
        qxgui_report_end(kGuiStateError, kQxuiErrUsage);
        return false;
    }
    // -1 means no port was given; 0 or 70000 are refused, and 8080 is kept.
    if (proxyPort != -1 && (proxyPort < 1 || proxyPort > 65535)) {
        DS_LOG(kTag, 10, "Invalid proxy port number %d", proxyPort);
        qxgui_report_end(kGuiStateError, kQxuiErrUsage);
        return false;
    }
    // This check comes after the parameter checks, so a second call with bad parameters still
    // reports kGuiStateError. A valid second call only logs, returns false and keeps the first
    // call's values.
    if (m_initialised) {
        DS_LOG(kTag, 10, "init called twice");
        return false;
    }
    // The doorbell opens before m_initialised is set, so after a failure run() refuses the object.
    if (!qxuiDoorbellOpen(&m_doorbellFd)) {
        qxgui_report_end(kGuiStateError, kQxuiErrFork);
        return false;
    }
    m_initialised = true;
    m_host = host;
    m_cookie.assign(cookies, cookieLen);
    m_pin = pin;
    m_proxy = copyOf(proxy);
    // For -1, m_proxyPortText stays empty, which stops doConnect from sending the proxy even when
    // a proxy host was given.
    if (proxyPort != -1) {
        m_proxyPort = proxyPort;
        m_proxyPortText = std::to_string(proxyPort);
    }
    m_proxyUser = copyOf(proxyUser);
    m_proxyPassword = copyOf(proxyPassword);
    m_proxyDomain = copyOf(proxyDomain);
    m_startScript = copyOf(startScript);
    m_endScript = copyOf(endScript);
    return true;
}

void QXUI::closeDoorbell() {
    if (m_doorbellFd == -1)
        return;
    if (m_doorbell.isRegistered())
        m_doorbell.unregister();
    qxuiDoorbellClose();
    m_doorbellFd = -1;
}

int QXUI::run(unsigned short port) {
    if (!m_initialised) {
        DS_LOG(kTag, 10, "run without a successful init");
        return kQxuiErrUsage;
    }
    m_pollTimer.setHandler(this);
    m_stopTimer.setHandler(this);
    m_doorbell.setHandler(this);
    m_signals.setHandler(this);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) {
        // A signal that cannot be claimed is only logged; the session runs without handling it.
        if (!m_signals.addSignal(sig))
            DS_LOG(kTag, 10, "signal %d is claimed elsewhere", sig);
    }
    m_doorbell.registerFd(m_doorbellFd);

    qxui::ServiceConnect reached = qxui::connectToService(port, m_connectWaitMs, &m_ipc);
    // The loop never runs on these paths, so the signal claims and the doorbell are undone here.
    // kStopped returns 0, kClosed returns kQxuiLostService, and any other outcome returns
    // kQxuiErrFork.
    if (reached != qxui::ServiceConnect::kReached) {
        m_signals.cancel();
        closeDoorbell();
        if (reached == qxui::ServiceConnect::kStopped) {
            DS_LOG(kTag, 30, "signed out before the session began");
            qxgui_report_end(kGuiStateDisconnected, -1);
            return 0;
        }
        if (reached == qxui::ServiceConnect::kClosed) {
            // As for a connection the service drops later: the service went.
            qxgui_report_end(kGuiStateDisconnected, -1);
            return kQxuiLostService;
        }
        qxgui_report_end(kGuiStateError, kQxuiErrFork);
        return kQxuiErrFork;
    }
    m_ipc->registerIo();
    setConnection(m_ipc);
    QxStatus status = open();
    if (status != 0) {
        DS_LOG(kTag, 10, "open failed with status %u", status);
        // Because the state is kGuiStateError, endSession stores kQxuiErrFork in m_result, and
        // that is what this returns.
        endSession(kGuiStateError, kQxuiErrFork);
        closeDoorbell();
        return m_result;
    }
    try {
        // Returns once nothing is registered; in the normal case finishIfDone withdraws the last
        // registrations after endSession.
        m_dispatcher.dispatchEvents();
    } catch (...) {
        DS_LOG(kTag, 10, "Exception occured.");
    }
    if (!m_ending) {
        // The loop ended for a reason of its own (poll failed).
        DS_LOG(kTag, 10, "the event loop ended before the session did");
        // endLost ends the session, and a second dispatch lets a running script be stopped or
        // reported before run returns.
        endLost();
        m_dispatcher.dispatchEvents();
    }
    closeDoorbell();
    return m_result;
}

void QXUI::endSession(int state, int reason) {
    if (m_ending)
        return;
    m_ending = true;
    // Only an error changes m_result, so a disconnected end keeps 0, or the kQxuiLostService that
    // endLost stored first.
    if (state == kGuiStateError)
        m_result = reason;
    qxgui_report_end(state, reason);
    m_pollTimer.cancel();
    m_stopTimer.cancel();
    if (m_ipc) {
        IpcConnection* c = m_ipc;
        m_ipc = nullptr;
        c->disconnect();  // may report onConnectionClosed, which is ignored now
    }
    // The disconnect script is tried before finishIfDone; if it starts, m_script.running() keeps
    // the loop alive until it ends.
    startEndScriptIfDue();
    finishIfDone();
}

void QXUI::finishIfDone() {
    if (!m_ending || m_script.running())
        return;
    // Until now a stop still ended a running script, and SIGCHLD told of
    // its end where no pidfd does.
    m_signals.cancel();
    if (m_doorbell.isRegistered())
        m_doorbell.unregister();
}

void QXUI::doConnect() {
    TLVMessage level;
    level.addGroup(kUiGroupParams);
    level.addInt32(0, static_cast<unsigned int>(g_qxsvc_log_level));
    setLogLevel(level);

    TLVMessage req;
    req.addGroup(kUiGroupConnect);
    req.addString(1, m_host.c_str());
    req.addString(2, m_cookie.c_str());
    // The proxy goes out only when both host and port text exist. Field 4 joins them as host:port,
    // so host h with port 8080 gives h:8080. Without a proxy, user, password and domain are not
    // sent.
    if (m_proxy && m_proxyPortText) {
        req.addInt8(3, 1);
        req.addString(4, (*m_proxy + ":" + *m_proxyPortText).c_str());
        if (m_proxyUser)
            req.addString(7, m_proxyUser->c_str());
        if (m_proxyPassword)
            req.addString(8, m_proxyPassword->c_str());
        if (m_proxyDomain)
            req.addString(9, m_proxyDomain->c_str());
    }
    req.addString(10, m_pin.c_str());
    QxStatus status = connect(req);
    if (status != 0)
        DS_LOG(kTag, 10, "connect failed with status %u", status);
}

void QXUI::requestDisconnect() {
    if (m_running == Script::kConnect && m_script.running()) {
        // Nothing more is set up once the user asked to stop.
        DS_LOG(kTag, 30, "ending the connect script: the session is to end");
        m_script.stop();
    }
    // m_ending guards only the disconnect request, so a running connect script is stopped even
    // when the session is already ending.
    if (m_ending)
        return;
    // A handle of 0 means open has not replied yet; m_stopPending then makes onOpen come back here
    // instead of calling doConnect.
    if (getHandle() == 0) {
        // Nothing to disconnect yet: the open reply sends it instead of
        // asking for the tunnel.
        DS_LOG(kTag, 30, "disconnect requested before the session was opened");
        m_stopPending = true;
    } else {
        disconnect();
    }
    // Armed once only: a stop signal calls this directly and again through the doorbell, and the
    // second call does not push the deadline back. When the timer fires, handleTimer ends the
    // session as disconnected.
    if (!m_stopTimer.isArmed())
        m_stopTimer.setTimer(m_stopWaitSeconds);
}

bool QXUI::handleIo(DsIoHandle*) {
    unsigned char buf[64];
    memset(buf, 0, sizeof buf);
    ssize_t n = recv(m_doorbellFd, buf, sizeof buf, 0);
    // A transient error keeps the handle; any other error returns false, which withdraws the
    // doorbell from the loop.
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        DS_LOG(kTag, 10, "read from pipe failed. Error %d", errno);
        return false;
    }
    if (n == 0)
        return false;  // cannot happen while this side holds the write end
    // Each kDoorbellDisconnect byte read calls requestDisconnect; other bytes are ignored.
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kDoorbellDisconnect) {
            DS_LOG(kTag, 30, "got a disconnect request from UI");
            requestDisconnect();
        }
    }
    return true;
}

void QXUI::poll() {
    // fetch_add returns the count before the increment. Configuration is fetched at ticks 0 to 8,
    // then 10, 15, 20 and so on, and statistics at every tick. The count carries over into a later
    // session.
    int tick = g_poll_ticks.fetch_add(1);
    if (tick % 5 == 0 || tick <= 8)
        getCfg();
    getInfo();
    // Re-armed by each poll, so the polls stop once endSession cancels the timer.
    m_pollTimer.setTimer(kQxuiPollSeconds);
}

bool QXUI::handleTimer(DsIoTimer* t) {
    if (t == &m_pollTimer) {
        poll();
    } else if (t == &m_stopTimer) {
        DS_LOG(kTag, 10, "the service left the disconnect request unanswered for %d s; giving up",
               m_stopWaitSeconds);
        endSession(kGuiStateDisconnected, -1);
    }
    return true;
}

bool QXUI::handleSignal(DsSigHandle*, int signal) {
    DS_LOG(kTag, 30, "Got signal %d", signal);
    switch (signal) {
    // A hangup is only logged.
    case SIGHUP:
        break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM: {
        requestDisconnect();
        unsigned char bell = kDoorbellDisconnect;
        // Rings the doorbell as well, so the doorbell handle runs requestDisconnect a second time;
        // the stop timer from the first call stays as it is.
        qxuiDoorbellRing(&bell, 1);
        // The session ends with the service's answer, the loss of the
        // connection, the service's end, or at the stop wait; nothing here
        // waits for the service.
        if (qxgui_check_qxsvc_terminate())
            endSession(kGuiStateDisconnected, -1);
        break;
    }
    case SIGCHLD:
        // Each looks at its own child only (waitpid and waitid by pid).
        if (qxgui_check_qxsvc_terminate())
            endLost();
        // Covers a script without a pidfd, whose end is seen only here.
        m_script.checkEnded();
        break;
    default:
        DS_LOG(kTag, 10, "received %d signal", signal);
        break;
    }
    return true;
}

bool QXUI::startScript(std::optional<std::string>& path, Script which) {
    std::string copy = *path;
    // The copy is taken out before the start, so a failed start also uses it up; later checks of
    // the optional see nullopt.
    path.reset();  // each copy runs at most once
    const char* what = which == Script::kConnect ? "connect" : "disconnect";
    QxuiScriptStarter starter = g_script_starter.load();
    if (!starter) {
        DS_LOG(kTag, 10, "no script starter; %s script %s not run", what, copy.c_str());
    } else if (m_script.start(starter, copy)) {
        m_running = which;
        m_runningCopy = copy;
        return true;
    }
    removeCopy(copy);
    return false;
}

void QXUI::startEndScriptIfDue() {
    if (!m_endScriptDue || m_script.running())
        return;
    // Cleared first, so the disconnect script is tried once only. It needs m_connectScriptOk,
    // which only a connect script that ended by itself sets, so a session without a connect script
    // never runs it.
    m_endScriptDue = false;
    if (m_connectScriptOk && m_endScript) {
        DS_LOG(kTag, 30, "Running disconnect script %s", m_endScript->c_str());
        startScript(m_endScript, Script::kDisconnect);
    }
}

void QXUI::scriptEnded(bool byItself) {
    Script which = m_running;
    m_running = Script::kNone;
    removeCopy(m_runningCopy);
    if (which == Script::kConnect) {
        // A stopped connect script (at its limit or by requestDisconnect) leaves this false, which
        // blocks the disconnect script.
        m_connectScriptOk = byItself;
        DS_LOG(kTag, 30, "Connect flag is %s", m_connectScriptOk ? "true" : "false");
        startEndScriptIfDue();
    }
    finishIfDone();
}

void QXUI::onOpen(QxStatus status, unsigned int) {
    if (status != 0) {
        DS_LOG(kTag, 10, "onOpen returned failure %u", status);
        endSession(kGuiStateError, kQxuiErrFork);
        return;
    }
    qxgui_update_connection_status(kGuiStateOpened, -1);
    // A stop asked for before open replied goes through requestDisconnect now, and the tunnel is
    // never requested.
    if (m_stopPending || qxuiStopRequested()) {
        DS_LOG(kTag, 30, "signed out before the tunnel was asked for; disconnecting");
        m_stopPending = false;
        requestDisconnect();
        return;
    }
    doConnect();
}

void QXUI::onClose(QxStatus status) {
    DS_LOG(kTag, 30, "received onClose with status %u", status);
    qxgui_update_connection_status(kGuiStateDisconnected, -1);
}

void QXUI::onConnect(TLVMessage& msg) {
    unsigned int status = 0;
    // A reply without a status counts as success; only a present nonzero status is ignored, and
    // the session keeps waiting.
    if (replyStatus(msg, status) && status != 0) {
        DS_LOG(kTag, 10, "connect reply with status %u ignored", status);
        return;
    }
    qxgui_update_connection_status(kGuiStateConnected, -1);
    DS_LOG(kTag, 30, "received onConnect");
    getCfg();
    // Configuration is fetched at once; the first poll follows kQxuiPollSeconds later.
    m_pollTimer.setTimer(kQxuiPollSeconds);
    if (!m_startScript)
        return;
    // An armed stop timer means a disconnect was already requested. The copy stays in
    // m_startScript unrun, and the destructor removes it.
    if (m_stopTimer.isArmed() || qxuiStopRequested()) {
        // Nothing more is set up once the user asked to stop.
        DS_LOG(kTag, 30, "the session is to end: connect script %s not run",
               m_startScript->c_str());
        return;
    }
    // Watched by the loop: the session goes on meanwhile.
    DS_LOG(kTag, 30, "Running Connect script %s", m_startScript->c_str());
    startScript(m_startScript, Script::kConnect);
}

void QXUI::onDisconnect(TLVMessage& msg) {
    qxgui_update_connection_status(kGuiStateDisconnecting, -1);
    unsigned int raw = 0;
    int reason = -1;
    // The reason is the low byte of field 1, so a raw 0x0102 gives 2; without the field, -1 is
    // reported.
    if (msg.getInt32(kUiGroupConnect, 1, raw))
        reason = static_cast<int>(raw & 0xFF);
    else
        DS_LOG(kTag, 10, "disconnect notification without a reason");
    DS_LOG(kTag, 30, "received onDisconnect with reason = %d", reason);
    // The disconnect script follows the report, once a connect script
    // still running has ended.
    m_endScriptDue = true;
    endSession(kGuiStateDisconnected, reason);
}

void QXUI::onAttach(TLVMessage& msg) {
    DS_LOG(kTag, 30, "received onAttach");
    unsigned int status = 0;
    if (replyStatus(msg, status) && status != 0)
        DS_LOG(kTag, 30, "attach failed with status %u", status);
}

void QXUI::onGetInfo(TLVMessage& msg) {
    unsigned int status = 0;
    if (!replyStatus(msg, status)) {
        DS_LOG(kTag, 10, "statistics reply without status ignored");
        return;
    }
    if (status != 0) {
        DS_LOG(kTag, 30, "getInfo failed with status %u", status);
        return;
    }
    // Only a reply with a status of 0 reaches the store, which refuses malformed packets.
    if (!qxguiStoreInfoReply(msg.getPacket()))
        DS_LOG(kTag, 10, "malformed statistics reply ignored");
}

void QXUI::onGetCfg(TLVMessage& msg) {
    unsigned int status = 0;
    if (!replyStatus(msg, status)) {
        DS_LOG(kTag, 10, "configuration reply without status ignored");
        return;
    }
    if (status != 0) {
        DS_LOG(kTag, 30, "getCfg failed with status %u", status);
        return;
    }
    if (!qxguiStoreCfgReply(msg.getPacket()))
        DS_LOG(kTag, 10, "malformed configuration reply ignored");
}

void QXUI::onQxModeSwitch(TLVMessage&) { DS_LOG(kTag, 30, "received onQxModeSwitch"); }

void QXUI::onQxModeConnIdle(TLVMessage&) { DS_LOG(kTag, 30, "received onQxModeConnIdle"); }

void QXUI::onConfigExchangeComplete(TLVMessage&) {
    DS_LOG(kTag, 30, "received onConfigExchangeComplete");
}

void QXUI::onConnectionClosed() {
    m_ipc = nullptr;  // it is being destroyed
    // m_ending set means endSession itself dropped the connection, so this close was expected.
    if (m_ending)
        return;
    DS_LOG(kTag, 10, "the connection to the service was lost");
    endLost();
}

void QXUI::endLost() {
    // Not a session that ended: the caller learns it from the result too.
    // After a sign-out or a stop signal it is the end that was asked for
    // (the service may go before it answers the disconnect).
    if (!m_ending && !m_stopTimer.isArmed() && !qxuiStopRequested())
        m_result = kQxuiLostService;
    // If the session is already ending, neither m_result nor the report changes here.
    endSession(kGuiStateDisconnected, -1);
}
