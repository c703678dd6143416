// QXSvc: the one object of the qxsvc program once it holds root and the
// instance lock. It owns the process's event loop, the claim on SIGINT,
// SIGQUIT, SIGTERM and SIGHUP, the listener of the loopback control channel (whose
// opens create the tunnel sessions) and, in the command-line client mode,
// a connection to that listener through which it plays the user
// interface's part itself.
//
// - Service mode (no arguments): listens on 127.0.0.1 at the control port
//   and runs the loop; the user interface's sessions do the work.
// - Command-line client mode: listens (before anything goes to the
//   gateway, so that a port taken ends it first), signs in (unless the
//   parameter block gave a cookie), connects to its own listener through a
//   socket pair (IpcAcceptor::connectInProcess), opens a session, asks
//   for the tunnel and logs the statistics every 30 seconds until a signal
//   or the gateway ends the tunnel. It prints a line on standard output
//   when the tunnel comes up (transport, address), when its transport
//   changes, when the connection to the gateway is lost and being
//   re-established, when it is back, and when the tunnel ends (the reason
//   in words): TunnelLineState decides. A tunnel that never came up is
//   reported on standard error with the reason in words, unless a stop
//   came first: then kStoppedLine (service/stop_signals.h) is printed,
//   also when the stop came after the connect reply but before the up
//   line. Once a stop was asked for, no up, back, lost or transport line
//   follows.
//
// Contract:
// - Made on the stack of main's thread, once per process (its dispatcher
//   member is the process's loop engine); everything runs on that thread.
// - run() returns the exit status: 0 for a clean stop of the service, for
//   a client stopped before its tunnel was up (at the sign-in, while the
//   session connects; whatever reason the session then ends with) and for
//   a client session that ended on request (a stop signal, which -K sends
//   too, and the session's end with reason 0); kStatusTunnelFailed
//   for a client whose tunnel was up and then ended otherwise (any other
//   reason, the service side lost); 1 for any failure before the tunnel
//   was up (reachability, sign-in, listener, self-connection, open
//   refused, a tunnel that never came up). The session's reason decides:
//   a stop signal that comes while the session already ends for a failure
//   (its first reason stands) leaves the failure's status.
// - The first stop signal (INT, QUIT or TERM; the client's HUP too: see
//   service/stop_signals.h) ends every session (each gives the host back)
//   and closes the listener; the claim stays until the loop ends, so
//   further signals are only logged. Should the sessions not be gone within
//   kStopSeconds the loop is left anyway. The stop signals raise the stop
//   request in their catcher, which ends the sign-in's waits at once; a
//   stop that comes before the loop ends run() there. The service's HUP
//   is logged and changes nothing.
// - The host's resolver and hosts files and IPv6 firewall rules that an
//   earlier run left are given back at start and once more at the end.
// - The listener serves clients of root and of the user who started the
//   program only; the client mode's own connection is a socket pair with
//   the listener this process made (it never connects to the port).
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "foundation/dsio.h"
#include "service/options.h"
#include "service/tunnel_lines.h"
#include "session/reconnect_failure.h"

namespace qxsvc {

// The exit status of a client whose tunnel was up and then ended without
// being asked to (a dead path, the gateway ending the session, other
// settings or a refused certificate at a reconnect, ...).
constexpr int kStatusTunnelFailed = 3;

// Seconds between two statistics requests of the client mode.
constexpr int kStatisticsSeconds = 30;
// How long a stop may wait for the sessions to end.
constexpr int kStopSeconds = 30;
// While the tunnel is up the client asks for its transport this often
// (the service sends no notice of a change): ESP follows the gateway's
// answer to the first keep-alives a few seconds after the start, and a
// fall-back to TLS may come at any time; each is printed within this time.
constexpr int kTransportPollSeconds = 2;

class QXSvc : public DsIoHandler, public DsQxUiApi {
public:
    // `startingUid`: the user who started the program; besides root, the
    // only one whose user interfaces the listener serves.
    QXSvc(const ServiceOptions& options, uid_t startingUid);
    ~QXSvc() override;
    QXSvc(const QXSvc&) = delete;
    QXSvc& operator=(const QXSvc&) = delete;

    // The whole life of the program after the lock: see the contract.
    int run();

    // Builds and sends the connect request (group 203).
    void doConnect();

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
    void onReconnectStarted(TLVMessage& msg) override;
    void onConnectionClosed() override;

private:
    // The listener; false (reported) when it cannot listen.
    bool listen();
    // The client mode's connection to its own listener (a socket pair) and
    // its open request; false (reported) on failure.
    bool selfConnect();
    // Runs the loop until nothing is left or the stop deadline passed.
    void loop();
    // First stop signal: every session ends, no new user interface.
    void stop();
    // Whether a stop was asked for: the loop took a stop signal, or the
    // stop request was raised (its catcher runs before the loop sees it).
    bool stopAsked() const;
    // The line state, told of a stop that was asked for: every event is
    // judged with the stop known, also one the loop reads before the stop
    // signal itself.
    TunnelLineState& lines();
    // Listener, timers and self-connection go; the loop then ends once the
    // sessions and their connections are gone.
    void teardown();
    // Ends the client with a failure (status 1, kStatusTunnelFailed once
    // the tunnel was up) and the teardown.
    void fail(const char* why);
    // Prints lines on standard output.
    static void print(const TunnelLineState::Lines& lines);
    // After the down line of a reconnect period that ran out: the cause
    // line with the attempts and what the last one met.
    void printReconnectCause(const ReconnectFailure& reconnect);
    // Whether the client's session still exists. Once it has ended its
    // disconnect notice is on the way and its connection closed: a request
    // written then would fail, and the failed write would close this side
    // with the notice unread.
    bool sessionLive() const;
    // Asks for the statistics (of a live session); `log` says whether the
    // reply's counters are logged (the 30-second requests) or only its
    // transport is wanted.
    void askInfo(bool log);

    DsIoDispatcher m_dispatcher;  // first: the registrations below need it
    DsSigHandle m_signals;
    DsIoTimer m_statsTimer;
    DsIoTimer m_stopTimer;
    DsIoTimer m_transportTimer;
    ServiceOptions m_options;
    uid_t m_startingUid;
    std::unique_ptr<IpcAcceptor> m_listener;
    IpcConnection* m_self;
    bool m_stopping;  // a stop signal arrived
    bool m_tornDown;
    bool m_disconnected;  // the client saw the disconnect notice (110)
    bool m_leaveLoop;
    int m_status;  // what run() returns
    TunnelLineState m_lines;  // what is printed about the tunnel
    // For each statistics request in flight, in order: log its counters?
    std::deque<bool> m_infoLogs;
};

// The connect request of the command-line client: group 203 with the host
// (1), the cookie (2), the proxy (3 = 1, 4 "host:port" as typed, 7, 8, 9)
// when both a proxy host and a port were given, and the pin (10).
TLVMessage buildConnectRequest(const ServiceOptions& options, const char* cookies);

}  // namespace qxsvc
