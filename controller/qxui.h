// QXUI: the controller's side of the control channel. It connects to the
// service on 127.0.0.1, opens a session, asks for the tunnel, polls
// statistics and configuration every two seconds, runs the connect and
// disconnect scripts, and mirrors what the Java side may ask for into the
// shared state (guistate.h).
//
// Contract:
// - Constructed on the stack of the thread that runs the session; its
//   DsIoDispatcher member is the process's event-loop engine, so only one
//   QXUI exists at a time. Every member, callback and registration belongs
//   to that thread. Other threads reach a running QXUI only through the
//   doorbell and the sign-out request (session_values.h) and read what it
//   reports through guistate.h.
// - init() copies every argument; run() returns when the session is over:
//   the service's disconnect notification arrived, the connection to the
//   service was lost, the service (a child of this process) ended, or the
//   service left a disconnect request unanswered for the stop wait. Each
//   end reports state 7 (with the notification's reason, else -1).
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
#include "foundation/dsio.h"

// Runs a script copy and returns its result (0 = success). Plugged in by
// whoever provides the script runner; without one no script runs.
typedef int (*QxuiScriptRunner)(const char* path);
void QxuiSetScriptRunner(QxuiScriptRunner runner);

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

class QXUI : public DsIoHandler, public DsQxUiApi {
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
    // kQxuiStopWaitSeconds.
    void setWaits(int connectWaitMs, int stopWaitSeconds);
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
    void poll();
    // A disconnect request from the doorbell or a signal.
    void requestDisconnect();
    // Withdraws every registration and ends the connection; the loop then
    // ends. Reports the state first (once per session).
    void endSession(int state, int reason);
    // endSession(7, -1) for a service that went away on its own.
    void endLost();
    void closeDoorbell();
    int runScript(std::optional<std::string>& path, const char* what);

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
    bool m_connectScriptOk;
    std::optional<std::string> m_startScript;
    std::optional<std::string> m_endScript;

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
