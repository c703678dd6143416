// The lines the command-line client prints on standard output about its
// tunnel: when it comes up (transport and address), when the transport
// changes (ESP comes up once the gateway answers its keep-alives, and may
// fall back to TLS later), when the connection to the gateway is lost and
// being re-established, when it is back, and when the tunnel ends (the
// reason in words).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace qxsvc {

// The transport as the statistics reply names it (group 201 attribute 14:
// "SSL" or "ESP") in the user's words: "TLS", "ESP"; "" for no name.
std::string transportName(const char* statisticsMode);

// An IPv4 address as the configuration reply carries it (host order).
std::string dottedAddress(uint32_t address);

// "The tunnel is up over TLS; its address is 10.200.0.2" (without the
// address part when `address` is empty).
std::string tunnelUpLine(const std::string& transport, const std::string& address);

// "The tunnel now runs over ESP".
std::string tunnelMovedLine(const std::string& transport);

// "The connection to the gateway was lost; it is being re-established for
// at most 60 s" (`seconds`: the reconnect period).
std::string tunnelLostLine(int seconds);

// "The connection to the gateway is back; the tunnel runs over TLS"
// (without the part after the semicolon when `transport` is empty).
std::string tunnelBackLine(const std::string& transport);

// How the session's end came about, where the reason alone does not say.
enum class DownContext {
    kRunning,          // on the running connection
    kReconnectRanOut,  // the reconnect period ran out
    kReconnecting,     // while the connection was being re-established
};

// "The tunnel is down: <reason in words>"; for reason 6 after a reconnect
// period that ran out "The tunnel is down: the connection to the gateway
// was lost and could not be restored"; for reason 8 on the running
// connection (the gateway sent other settings without any connection
// lost) "The tunnel is down: the gateway sent other settings".
std::string tunnelDownLine(int reason, DownContext context = DownContext::kReconnecting);

// Which of those lines are printed, from the control channel's events in
// the order they arrive, so that every line is true when it is printed:
// - the up line once, after the first connect reply (109), with the
//   transport of the first statistics reply that follows;
// - a transport line only while the tunnel is up, not reconnecting and not
//   stopping;
// - at the reconnect notice (126; or a statistics reply whose attribute 15
//   is 0) one line that the connection is being re-established; the
//   connect reply that follows it ends the reconnect, and the next
//   statistics reply gives the line that it is back and its transport
//   (never a second up line); a connect reply without a reconnect before it
//   (the gateway sent its settings again) prints nothing;
// - once a stop was asked for, no line but the down line: no up, back,
//   lost or transport line, and a line still waiting for its transport is
//   dropped. For the screen the tunnel is up from its up line on: a stop
//   before that line (stoppedBeforeUp()) shows no down line either, and
//   the caller prints kStoppedLine;
// - at the disconnect notice (110) the line still waiting for its
//   transport (without one) and the down line; that line tells other
//   settings on the running connection from other settings when the
//   connection came back by whether a lost line stands unanswered.
// Plain state, no I/O: the caller prints what each call returns, in order.
class TunnelLineState {
public:
    using Lines = std::vector<std::string>;

    // `reconnectSeconds`: how long the session tries to reconnect at most.
    explicit TunnelLineState(int reconnectSeconds) : m_reconnectSeconds(reconnectSeconds) {}

    // A connect reply; true when a statistics request should follow for
    // the transport of the line that now waits for it (never after a
    // stop: the reply then changes nothing).
    bool connected();
    // The tunnel's address (configuration reply).
    void setAddress(const std::string& address) { m_address = address; }
    // The reconnect notice.
    Lines reconnectStarted();
    // A statistics reply: its transport in the user's words ("" for none)
    // and whether it says that the session is reconnecting.
    Lines statistics(const std::string& transport, bool reconnecting);
    // A stop was asked for (a signal, a sign-out); idempotent.
    void askedToStop();
    // The disconnect notice with its reason (only once a connect reply
    // came, or after a stop), and whether the session ended because its
    // reconnect period ran out. Nothing after a stop before the up line.
    Lines down(int reason, bool reconnectRanOut = false);

    // A connect reply came before any stop: the session had the tunnel up.
    bool wasUp() const { return m_up; }
    // The stop came before the up line was printed.
    bool stoppedBeforeUp() const { return m_stopped && !m_upShown; }

private:
    enum class Waiting { kNothing, kUpLine, kBackLine };
    // The waiting line with this transport (none when nothing waits).
    void flush(const std::string& transport, Lines* out);

    int m_reconnectSeconds;
    bool m_up = false;
    bool m_upShown = false;  // the up line was printed
    bool m_reconnecting = false;
    bool m_stopped = false;
    Waiting m_waiting = Waiting::kNothing;
    std::string m_address;
    std::string m_transport;  // as last printed
};

}  // namespace qxsvc
