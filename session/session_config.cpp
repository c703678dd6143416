// The session and the gateway's configuration: the first one applied to
// the host, later ones compared with it; the statistics and configuration
// replies.
#include "control/dsqxuiapi.h"
#include "foundation/log.h"
#include "ipsec/sa_params.h"
#include "session/config_handlers.h"
#include "session/gateway_config.h"
#include "session/ipv6_firewall.h"
#include "session/session.h"
#include "session/session_replies.h"

namespace {
const char kTag[] = "session";
}

// Cancels the configuration timer and hands back the tun device on every path. The first
// configuration is parsed and applied, then the optional IPv6 firewall and the stored copy are set
// up, and the tunnel is reported up. Once m_tunnelUp is set, a later configuration is only
// compared with the stored one.
bool IpsecSession::handleConfig(const IpsecTlvMessage& msg, IpsecTunAdapter** tun) {
    // Cancelled before any check, so the timer is stopped on every return below, refusals
    // included.
    m_configTimer.cancel();
    if (tun)
        *tun = tunDevice();
    // The bytes of an ending session are dropped before they are read
    // (qxpBytesReceived); a stop request raised while the frames of one
    // read are dispatched is seen here.
    if (endingOrStopped("the gateway's settings"))
        return false;
    // A configuration that comes once the tunnel was up is not applied again; a difference from
    // the stored one disconnects.
    if (m_tunnelUp)
        return sameConfigAfterReconnect(msg);
    GatewayConfig cfg;
    std::string why;
    std::string refusal;
    const bool parsed = ParseGatewayConfig(msg, &cfg, &why);
    if (!parsed) {
        DS_LOG(kTag, 10, "the configuration cannot be used: %s", why.c_str());
        // The refusal text comes from the parse error, so the refused path below can keep it for
        // this handle.
        refusal = GatewayConfigRefusal(why);
    }
    // A message that did not parse skips applying and takes the refused path with the refusal
    // built above.
    const SessionConfigHandlers::Outcome outcome =
        parsed ? applyFirstConfig(msg, cfg, &refusal) : SessionConfigHandlers::Outcome::kRefused;
    // An unopenable tun device ends the session with an error disconnect, not with the
    // tunnel-setup failure used for other refusals.
    if (outcome == SessionConfigHandlers::Outcome::kNoTunDevice) {
        DS_LOG(kTag, 30, "the tun device cannot be opened; disconnecting from vrx %s",
               m_vrxHost.c_str());
        disconnect(kQxDisconnectError);
        return false;
    }
    if (outcome != SessionConfigHandlers::Outcome::kApplied) {
        DS_LOG(kTag, 10, "Error in handling config!");
        // Kept under this session's handle before onTunSetup(false) disconnects.
        keepConfigRefusal(m_handle, refusal);
        onTunSetup(false);
        return false;
    }
    // m_ipv6Firewall was set by applyFirstConfig from the handlers' wish; an earlier firewall is
    // removed before a new one is set up, and a failure disconnects with its own reason.
    if (m_ipv6Firewall) {
        removeIPV6Firewall();
        if (!setupIPV6Firewall()) {
            DS_LOG(kTag, 10, "Error in setting up IP Firewall.");
            disconnect(kQxDisconnectIpv6Firewall);
            return false;
        }
    }
    if (m_preserveClientProxy)
        m_proxyConfig.preserveClientProxyConfig();
    // Must be built before onTunSetup, which reads its routes group; it also answers configuration
    // requests and is compared on reconnect.
    m_storedConfig = BuildStoredConfig(msg, m_vrxHost.c_str(), m_proxyConfig.getVrxProxy(),
                                       m_cookie.c_str());
    onTunSetup(true);
    return true;
}

// The handlers get the gateway's host and both address slots, apply the configuration, and report
// what they decided. The firewall wish, the proxy wish and the refusal text are copied back
// whatever the outcome.
SessionConfigHandlers::Outcome IpsecSession::applyFirstConfig(const IpsecTlvMessage& msg,
                                                              const GatewayConfig& cfg,
                                                              std::string* refusal) {
    SessionConfigHandlers::Gateway gateway;
    gateway.host = m_vrxHost.c_str();
    gateway.resolved = &m_resolvedVrxAddr;
    gateway.physical = &m_vrxAddr;
    SessionConfigHandlers handlers(this, tunDevice(), m_routeMonitor, m_proxyConfig, gateway);
    const SessionConfigHandlers::Outcome outcome = handlers.applyFirst(msg, cfg);
    m_ipv6Firewall = handlers.ipv6FirewallWanted();
    m_preserveClientProxy = handlers.preserveClientProxy();
    *refusal = handlers.refusal();
    return outcome;
}

// Same only when the message matches the stored one, the stored one parses and the adapter still
// fits it; an empty Gateway suffices because only checkAdapter is used.
bool IpsecSession::sameConfigAfterReconnect(const IpsecTlvMessage& msg) {
    GatewayConfig stored;
    std::string why;
    bool same = GatewayConfigUnchanged(m_storedConfig, msg) &&
                ParseGatewayConfig(m_storedConfig, &stored, &why);
    if (same) {
        SessionConfigHandlers::Gateway gateway;
        SessionConfigHandlers handlers(this, tunDevice(), m_routeMonitor, m_proxyConfig, gateway);
        same = handlers.checkAdapter(stored);
    }
    if (!same) {
        DS_LOG(kTag, 10, "received a different config on reconnect!");
        disconnect(kQxDisconnectConfigChanged);
        return false;
    }
    DS_LOG(kTag, 30, "config after reconnect is still the same");
    onTunSetup(true);
    return true;
}

// false only disconnects. Otherwise attribute 1 of the routes group becomes the route monitor's
// strict flag. A tunnel already up resumes its tun device, a new one is marked up, and a connect
// reply with status 0 is sent. A missing group or attribute returns false without a reply.
bool IpsecSession::onTunSetup(bool ok) {
    if (!ok)
        return disconnect(kQxDisconnectTunnelSetupFailed);
    unsigned char strict = 0;
    if (!m_storedConfig.getGroup(kCfgGroupRoutes)) {
        DS_LOG(kTag, 10, "getGroup failed");
        return false;
    }
    if (!m_storedConfig.getInt8(kCfgGroupRoutes, 1, strict)) {
        DS_LOG(kTag, 10, "getAttr failed");
        return false;
    }
    m_routeMonitor.start(strict != 0);
    if (m_tunnelUp) {
        if (AdapterBase* tun = tunDevice())
            tun->resume();
    } else {
        DS_LOG(kTag, 30, "Tunnel setup done");
        m_tunnelUp = true;
    }
    return send(kUiMsgConnectReply, BuildStatusReply(0));
}

// The SA ids are written only in ESP mode; otherwise s keeps the ids it already held.
void IpsecSession::readTransport(TunnelStatistics* s) const {
    s->espMode = isInEspMode();
    if (s->espMode) {
        const IpsecSaParams& p = getIpsecSaParams();
        s->cipherId = p.cipherId;
        s->hmacId = p.hmacId;
        s->comprId = p.comprId;
    }
}

bool IpsecSession::onGetInfo() {
    // Once the end began the ESP engine is gone: the transport is the one
    // of that moment.
    TunnelStatistics s = m_transportAtEnd;
    if (!m_disconnecting)
        readTransport(&s);
    // Without a tun device the counters keep the values of m_transportAtEnd.
    if (AdapterBase* tun = tunDevice()) {
        s.tunPacketsWritten = tun->packetsWritten();
        s.tunPacketsRead = tun->packetsRead();
        s.tunBytesWritten = tun->bytesWritten();
        s.tunBytesRead = tun->bytesRead();
        s.badPackets = tun->badPackets();
    }
    s.rekeys = rekeyCount();
    s.reconnecting = isReconnecting();
    return send(kUiMsgGetInfoReply, BuildInfoReply(s));
}

bool IpsecSession::onGetCfg() { return send(kUiMsgGetCfgReply, BuildCfgReply(m_storedConfig)); }
