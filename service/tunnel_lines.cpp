/*
 * Builds the sentences printed about the tunnel, and TunnelLineState decides which of them each
 * control-channel event yields. The free functions only format text. The state methods share m_up,
 * m_reconnecting, m_stopped and a pending m_waiting line. connected() only arms an up or back
 * line, which the next statistics() call with a transport name, or reconnectStarted() or down(),
 * emits through flush(). askedToStop() drops the pending line, and down() returns nothing when the
 * stop came before the up line was shown.
 */
#include "service/tunnel_lines.h"

#include <string.h>

#include "control/disconnect_reason.h"

namespace qxsvc {

// A null mode gives "", which the line builders treat as no transport; any name other than "SSL"
// passes through unchanged.
std::string transportName(const char* mode) {
    if (!mode)
        return "";
    if (strcmp(mode, "SSL") == 0)
        return "TLS";
    return mode;
}

std::string dottedAddress(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::string tunnelUpLine(const std::string& transport, const std::string& address) {
    std::string line = "The tunnel is up";
    if (!transport.empty())
        line += " over " + transport;
    if (!address.empty())
        line += "; its address is " + address;
    return line;
}

std::string tunnelMovedLine(const std::string& transport) {
    return "The tunnel now runs over " + transport;
}

std::string tunnelLostLine(int seconds) {
    return "The connection to the gateway was lost; it is being re-established for at most " +
           std::to_string(seconds) + " s";
}

std::string tunnelBackLine(const std::string& transport) {
    std::string line = "The connection to the gateway is back";
    if (!transport.empty())
        line += "; the tunnel runs over " + transport;
    return line;
}

// Only the two pairs below get their own wording; every other reason and context, such as the
// error reason while reconnecting, uses the reason's generic text.
std::string tunnelDownLine(int reason, DownContext context) {
    // Reason 6 stands for several failures; this one can be named.
    if (reason == kQxDisconnectError && context == DownContext::kReconnectRanOut)
        return "The tunnel is down: the connection to the gateway was lost and could not be "
               "restored";
    // The reason's words speak of a reconnect; none happened.
    if (reason == kQxDisconnectConfigChanged && context == DownContext::kRunning)
        return "The tunnel is down: the gateway sent other settings";
    return std::string("The tunnel is down: ") + qxDisconnectReasonText(reason);
}

// Example: the first reply arms the up line; a reply after reconnectStarted() arms the back line
// because m_up is already true; a reply while up and not reconnecting arms nothing.
bool TunnelLineState::connected() {
    if (m_stopped)
        return false;  // nothing comes up once a stop was asked for
    if (m_up && !m_reconnecting)
        return false;  // the same settings again, nothing new for the user
    m_waiting = m_up ? Waiting::kBackLine : Waiting::kUpLine;
    m_up = true;
    m_reconnecting = false;
    return true;
}

// Nothing unless the tunnel is up, not yet reconnecting and not stopped, so repeated notices, or a
// notice followed by a reconnecting statistics reply, give one lost line.
TunnelLineState::Lines TunnelLineState::reconnectStarted() {
    Lines out;
    if (!m_up || m_reconnecting || m_stopped)
        return out;
    // A line still waiting goes out first, without a transport, so the lost line cannot come
    // before the up or back line it follows.
    flush("", &out);
    m_reconnecting = true;
    out.push_back(tunnelLostLine(m_reconnectSeconds));
    return out;
}

TunnelLineState::Lines TunnelLineState::statistics(const std::string& transport,
                                                   bool reconnecting) {
    // A statistics reply that reports reconnecting counts as the reconnect notice itself.
    if (reconnecting)
        return reconnectStarted();
    Lines out;
    // An empty transport returns nothing and leaves the pending line waiting for a later reply
    // that names one.
    if (!m_up || m_reconnecting || m_stopped || transport.empty())
        return out;
    // A pending line takes this transport; otherwise only a change from the last printed
    // transport, such as "TLS" then "ESP", gives a moved line.
    if (m_waiting != Waiting::kNothing) {
        flush(transport, &out);
    } else if (transport != m_transport) {
        out.push_back(tunnelMovedLine(transport));
        m_transport = transport;
    }
    return out;
}

void TunnelLineState::askedToStop() {
    // A waiting line would be printed after the stop: an up line would
    // announce a tunnel that is being taken down, a back line a connection
    // that is being closed.
    m_stopped = true;
    m_waiting = Waiting::kNothing;
}

TunnelLineState::Lines TunnelLineState::down(int reason, bool reconnectRanOut) {
    Lines out;
    // A stop after the up line still yields the down line; a stop before it yields nothing.
    if (stoppedBeforeUp())
        return out;
    flush("", &out);
    DownContext context = DownContext::kRunning;
    // A reconnect period that ran out wins over m_reconnecting when both hold.
    if (reconnectRanOut)
        context = DownContext::kReconnectRanOut;
    else if (m_reconnecting)
        context = DownContext::kReconnecting;
    out.push_back(tunnelDownLine(reason, context));
    return out;
}

// Only the up line sets m_upShown, which stoppedBeforeUp() reads. m_transport becomes the
// transport just printed, "" when flushed from reconnectStarted() or down().
void TunnelLineState::flush(const std::string& transport, Lines* out) {
    if (m_waiting == Waiting::kUpLine) {
        out->push_back(tunnelUpLine(transport, m_address));
        m_upShown = true;
    } else if (m_waiting == Waiting::kBackLine) {
        out->push_back(tunnelBackLine(transport));
    } else {
        // With nothing waiting, m_transport keeps the last printed transport.
        return;
    }
    m_waiting = Waiting::kNothing;
    m_transport = transport;
}

}  // namespace qxsvc
