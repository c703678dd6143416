// A connection's set-up, from the TCP connect to the open reply: its bound
// (the caller's connect budget) and the record of why it failed.
#include <cerrno>
#include <climits>

#include "foundation/log.h"
#include "foundation/sockaddr_length.h"
#include "qxp/qxp_dsssl.h"

namespace {

bool viaProxy(const _QXPConnection* c) {
    const DSProxyInfo* proxy = c->owner->proxy;
    return proxy && proxy->has_address();
}

bool inProxyExchange(const _QXPConnection* c) {
    return c->http && c->http->state >= DSHTTP_STATE_PROXY_SEND &&
           c->http->state <= DSHTTP_STATE_PROXY_HANDLE;
}

// Where the failed connection went: the proxy's address for a failure on
// the way to it, the gateway's when no proxy stands between (the proxy
// resolves the gateway's name itself), as the HTTPS client notes it.
void noteAddress(const _QXPConnection* c, DSConnectFailure* f) {
    const _QXPVrx* v = c->owner;
    if (f->atProxy && viaProxy(c))
        DSConnectFailureNoteAddress(f, reinterpret_cast<const sockaddr*>(&v->proxy->addr),
                                    sockaddrLength(v->proxy->addr), 1);
    else if (!viaProxy(c))
        DSConnectFailureNoteAddress(f, reinterpret_cast<const sockaddr*>(&v->gw_addr),
                                    sockaddrLength(v->gw_addr), 1);
}

void keep(_QXPConnection* c, DSConnectFailure f) {
    if (c->setup_failure.cause != DSConnectCause::kNone) return;  // the first word stands
    noteAddress(c, &f);
    c->setup_failure = f;
}

// The step a set-up stalled in, in words for the log.
const char* stalledStep(const _QXPConnection* c) {
    switch (c->state) {
        case QXP_CS_CONNECTING:
            if (inProxyExchange(c)) return "the proxy did not answer the CONNECT request";
            if (qxpInHandshake(c)) return "the TLS handshake did not end";
            return viaProxy(c) ? "the proxy did not accept the TCP connection"
                               : "the gateway did not accept the TCP connection";
        case QXP_CS_TLS_UP: return "the upgrade request could not be sent";
        case QXP_CS_UPGRADE_SENT: return "the gateway did not answer the upgrade request";
        default: return "the gateway did not answer the open request";
    }
}

}  // namespace

bool qxpInSetup(const _QXPConnection* c) {
    return c->state >= QXP_CS_CONNECTING && c->state <= QXP_CS_OPEN_SENT;
}

bool qxpInHandshake(const _QXPConnection* c) {
    return c->state == QXP_CS_CONNECTING && c->http && c->http->state == DSHTTP_STATE_SSL_CONNECT;
}

int qxpSetupMsLeft(const _QXPConnection* c, long long now) {
    if (c->setup_deadline <= 0 || !qxpInSetup(c)) return -1;
    long long left = c->setup_deadline - now;
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool qxpSetupOverdue(const _QXPConnection* c, long long now) {
    // A handshake under way reports its own time-out (the TLS layer has
    // the same deadline), with the words of the TLS layer.
    return qxpSetupMsLeft(c, now) == 0 && !qxpInHandshake(c);
}

void qxpEndStalledSetup(_QXPConnection* c, int locks) {
    DS_LOG("connect", 10, "connection to %s did not open within its budget (at most %d s): %s",
           c->owner->host, c->setup_budget, stalledStep(c));
    DSConnectFailure f;
    f.code = ETIMEDOUT;
    if (c->state == QXP_CS_CONNECTING) {
        f.cause = DSConnectCause::kTimedOut;
        f.atProxy = viaProxy(c);
    } else {
        f.cause = DSConnectCause::kTunnelRequestTimedOut;
    }
    keep(c, f);
    dsssl_close_connection(c, ETIMEDOUT, true, locks);
}

void qxpNoteHttpFailure(_QXPConnection* c, const DSHTTPConnection& http) {
    int code = 0;
    int kind = http.get_error(&code);
    keep(c, DSClassifyConnectFailure(kind, code, http.failed_state, viaProxy(c), http.presented_pin,
                                     http.peer_not_tls));
}

void qxpNoteSetupFailure(_QXPConnection* c, int error) {
    if (!qxpInSetup(c)) return;
    DSConnectFailure f;
    if (c->state == QXP_CS_CONNECTING) {
        f = DSConnectFailureFromErrno(error);
        f.atProxy = viaProxy(c) && !qxpInHandshake(c);
    } else {
        f.cause = error == ETIMEDOUT ? DSConnectCause::kTunnelRequestTimedOut
                                     : DSConnectCause::kTunnelRequestFailed;
        f.code = error;
    }
    keep(c, f);
}
