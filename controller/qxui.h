// QXUI: the controller's side of the control channel. It connects to the
// service on 127.0.0.1, opens a session, asks for the tunnel, polls
// statistics and configuration every two seconds, runs the connect and
// disconnect scripts, and mirrors what the Java side may ask for into the
// shared state (guistate.h).
//
// The scripts run as children that the loop watches (script_run.h), so the
// loop goes on while one runs: the statistics, the service's notice that
// the session ended, its loss and a disconnect request are handled at
// once. The connect script starts when the tunnel is up. A disconnect
// request (a sign-out or a stop signal) ends a running connect script as
// at its limit. The disconnect script starts once the service has reported
// the session's end and the connect script has ended by itself within its
// limit; a session that ends while the connect script runs is reported at
// once, and its disconnect script waits for the connect script's end.
//
// Contract:
// - Constructed on the stack of the thread that runs the session; its
//   DsIoDispatcher member is the process's event-loop engine, so only one
//   QXUI exists at a time. Every member, callback and registration belongs
//   to that thread. Other threads reach a running QXUI only through the
//   doorbell and the sign-out request (session_values.h) and read what it
//   reports through guistate.h.
// - init() copies every argument; run() returns when the session is over
//   and no script runs any more: the session ends when the service's
//   disconnect notification arrived, the connection to the service was
//   lost, the service (a child of this process) ended, or the service left
//   a disconnect request unanswered for the stop wait. Each end reports
//   state 7 (with the notification's reason, else -1) as it happens,
//   whether or not a script runs.
// - Before anything that carries the cookie is sent, the listener on the
//   control port and the peer of the connected socket must belong to root.
// - Nothing here ends the process or blocks its thread without a bound.
// - Failures to start are reported as state 8: kQxuiErrUsage for invalid
//   parameters, kQxuiErrFork when the service cannot be reached, refuses to
//   open a session, or is not root's.
// - run() returns 0 when the session ended (by the service's notification,
//   a signal or a sign-out), the start failure's code, or kQxuiLostService
//   when the service went away on its own, unasked (the connection lost,
//   the service ended, the loop failed).
#pragma once

#include <optional>
#include <string>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "controller/script_run.h"
#include "foundation/dsio.h"

// Starts a script copy as a child (script_run.h). Plugged in by whoever
// provides the starter; without one no script runs.
void QxuiSetScriptStarter(QxuiScriptStarter starter);

// run()'s result when the service went away without ending the session
// (state 7 with reason -1 as well).
constexpr int kQxuiLostService = -1;
// Cookies longer than this are refused.
constexpr size_t kQxuiMaxCookieBytes = 64 * 1024;
// Seconds between two polls.
constexpr int kQxuiPollSeconds = 2;
// How long a disconnect request may stay unanswered before the controller
// gives the session up.
constexpr int kQxuiStopWaitSeconds = 10;
// How long run() keeps trying to reach the service
// (controller/service_connect.h: a port nobody listens on is looked at
// again every 250 ms, and a connect attempt that is not answered within
// 300 ms is given up and made afresh at once).
constexpr int kQxuiConnectWaitMs = 10000;

class QXUI : public DsIoHandler, public DsQxUiApi, private ScriptRun::Listener {
public:
    QXUI();
    ~QXUI() override;
    QXUI(QXUI const&) = delete;
    QXUI& operator=(QXUI const&) = delete;

    // Copies the session's parameters and opens the doorbell. Host, pin
    // and cookies are required; proxyPort is -1 or 1 to 65535; the other
    // texts may be null. False (logged, state 8 reported) otherwise.
    bool init(const char* host, const char* pin, const char* cookies, const char* proxy,
              int proxyPort, const char* proxyUser, const char* proxyPassword,
              const char* proxyDomain, const char* startScript, const char* endScript);
    // Runs the session against the service on 127.0.0.1:port. Returns 0
    // when a session ran (or the user signed out before it began), else the
    // QxuiError reported. The doorbell is closed when it returns.
    int run(unsigned short port = kIpcDefaultPort);
    // Sends the service's log level and the connect request.
    void doConnect();

    // For tests: shorter waits than kQxuiConnectWaitMs and
    // kQxuiStopWaitSeconds, and other script limits than kScriptLimitMs and
    // kScriptGraceMs.
    void setWaits(int connectWaitMs, int stopWaitSeconds);
    void setScriptLimits(int limitMs, int graceMs);
    // Polls made by every QXUI of the process so far (never reset).
    static int pollTicks();

    bool handleIo(DsIoHandle* h) override;
    bool handleTimer(DsIoTimer* t) override;
    bool handleSignal(DsSigHandle* s, int signal) override;

    void onOpen(QxStatus status, unsigned int handle) override;
    void onClose(QxStatus status) override;
    void onConnect(TLVMessage& msg) override;
    void onDisconnect(TLVMessage& msg) override;
    void onAttach(TLVMessage& msg) override;
    void onGetInfo(TLVMessage& msg) override;
    void onGetCfg(TLVMessage& msg) override;
    void onQxModeSwitch(TLVMessage& msg) override;
    void onQxModeConnIdle(TLVMessage& msg) override;
    void onConfigExchangeComplete(TLVMessage& msg) override;
    void onConnectionClosed() override;

private:
    enum class Script { kNone, kConnect, kDisconnect };

    void poll();
    // A disconnect request from the doorbell or a signal; it also ends a
    // running connect script.
    void requestDisconnect();
    // Reports the state (once per session), stops the polls and ends the
    // connection; the disconnect script follows when it is due. The loop
    // ends once no script runs (finishIfDone).
    void endSession(int state, int reason);
    // endSession(7, -1) for a service that went away on its own.
    void endLost();
    void closeDoorbell();
    // Starts the script copy at `path` (each copy runs at most once; a copy
    // that does not start is removed at once).
    bool startScript(std::optional<std::string>& path, Script which);
    // The disconnect script, once the service reported the end and the
    // connect script has ended by itself within its limit.
    void startEndScriptIfDue();
    void scriptEnded(bool byItself) override;
    // Once the session is over and no script runs: the signal claims and
    // the doorbell are withdrawn, so the loop ends.
    void finishIfDone();

    DsIoDispatcher m_dispatcher;  // first: the registrations below need it
    DsIoTimer m_pollTimer;
    DsIoTimer m_stopTimer;
    DsIoHandle m_doorbell;
    DsSigHandle m_signals;
    IpcConnection* m_ipc;

    std::string m_host;
    std::string m_cookie;
    std::string m_pin;
    std::optional<std::string> m_proxy;
    int m_proxyPort;
    std::optional<std::string> m_proxyPortText;
    std::optional<std::string> m_proxyUser;
    std::optional<std::string> m_proxyPassword;
    std::optional<std::string> m_proxyDomain;
    bool m_connectScriptOk;  // a connect script ran and ended by itself in time
    bool m_endScriptDue;     // the service reported the end of the session
    std::optional<std::string> m_startScript;  // copies not started yet
    std::optional<std::string> m_endScript;
    ScriptRun m_script;
    Script m_running;          // which script m_script runs
    std::string m_runningCopy;  // its copy, removed when it has ended

    bool m_initialised;
    int m_doorbellFd;
    bool m_ending;
    int m_result;  // what run() returns: 0, the QxuiError of a failed start, or
                   // kQxuiLostService
    bool m_stopPending;
    int m_connectWaitMs;
    int m_stopWaitSeconds;
};

// After SIGCHLD: true when the service was this process's child and has
// ended (it is then reaped and svc_pid becomes 0).
bool qxgui_check_qxsvc_terminate();
