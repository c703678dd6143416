// The connection state machine up to the open message, and closing.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/hash.h"
#include "foundation/log.h"
#include "qxp/qxp_dsssl.h"
#include "qxp/qxp_dsssl_stream.h"
#include "qxp/qxp_dsssl_wire.h"

namespace {

void copyAddress(sockaddr_storage* to, const sockaddr_storage& from) {
    if (from.ss_family == AF_INET || from.ss_family == AF_INET6) memcpy(to, &from, sizeof(*to));
}

// What made a connect step fail, in words (beside the numbers in the log).
void describeConnectFailure(int kind, int code, char* out, size_t size) {
    switch (kind) {
        case DSHTTP_CONN_ERR_SYSTEM:
            if (code == 0) snprintf(out, size, "the proxy closed the connection");
            else snprintf(out, size, "%s", DSErrorText(code).c_str());
            break;
        case DSHTTP_CONN_ERR_REQUEST:
            snprintf(out, size, "the CONNECT exchange with the proxy failed: %s",
                     DSErrorText(code).c_str());
            break;
        case DSHTTP_CONN_ERR_PROXY_AUTH: snprintf(out, size, "the proxy refused the credentials"); break;
        case DSHTTP_CONN_ERR_PROXY_STATUS:
            snprintf(out, size, "the proxy refused the CONNECT request");
            break;
        case DSHTTP_CONN_ERR_SSL:
            snprintf(out, size, "TLS: %s", qxpTlsResultWords(code).c_str());
            break;
        default: snprintf(out, size, "error kind %d, code %d", kind, code); break;
    }
}

// How soon a path that silently stopped forwarding ends the connection.
// With the kernel's keep-alive defaults (two hours idle) such a path kept
// the tunnel's resolver and routes on the host for a quarter of an hour
// with nothing getting through; the session's reconnect logic only starts
// once the connection ends.
//   busy: data unacknowledged for QXP_DEAD_PATH_USER_TIMEOUT_MS ends the
//         connection with ETIMEDOUT (retransmissions alone would take
//         about 15 minutes);
//   idle: after QXP_DEAD_PATH_KEEPIDLE_S without traffic a probe goes out
//         every QXP_DEAD_PATH_KEEPINTVL_S; QXP_DEAD_PATH_KEEPCNT unanswered
//         probes end it. With a user time-out set, the kernel instead ends
//         an idle connection once a probe is out and nothing was received
//         for the user time-out, so both are kept at the same 30 seconds.
// A live gateway answers probes at once, so the cost is one small segment
// every 5 seconds on an idle control connection.
constexpr unsigned QXP_DEAD_PATH_USER_TIMEOUT_MS = 30000;
constexpr int QXP_DEAD_PATH_KEEPIDLE_S = 10;
constexpr int QXP_DEAD_PATH_KEEPINTVL_S = 5;
constexpr int QXP_DEAD_PATH_KEEPCNT = 4;
static_assert(QXP_DEAD_PATH_KEEPIDLE_S + QXP_DEAD_PATH_KEEPINTVL_S * QXP_DEAD_PATH_KEEPCNT ==
                  static_cast<int>(QXP_DEAD_PATH_USER_TIMEOUT_MS / 1000),
              "the idle and the busy bound agree");

// One TCP-level option; a failure is logged with the option's name and
// gives the errno.
int setTcpOption(int sock, int name, const char* words, const void* value, socklen_t size) {
    if (setsockopt(sock, IPPROTO_TCP, name, value, size) == 0) return 0;
    int err = errno;
    DS_LOG("connect", 10, "setsockopt %s failed with error %d (%s)", words, err,
           DSErrorText(err).c_str());
    return err;
}

// Keep-alive timing and the user time-out of the connection's socket
// (SO_KEEPALIVE is already on): a dead path ends the connection within
// about 30 seconds, busy or idle. 0 or the errno of the first failure.
int noticeDeadPath(int sock) {
    unsigned userTimeout = QXP_DEAD_PATH_USER_TIMEOUT_MS;
    int idle = QXP_DEAD_PATH_KEEPIDLE_S;
    int interval = QXP_DEAD_PATH_KEEPINTVL_S;
    int count = QXP_DEAD_PATH_KEEPCNT;
    int rc = setTcpOption(sock, TCP_KEEPIDLE, "TCP_KEEPIDLE", &idle, sizeof(idle));
    if (rc == 0) rc = setTcpOption(sock, TCP_KEEPINTVL, "TCP_KEEPINTVL", &interval, sizeof(interval));
    if (rc == 0) rc = setTcpOption(sock, TCP_KEEPCNT, "TCP_KEEPCNT", &count, sizeof(count));
    if (rc == 0)
        rc = setTcpOption(sock, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", &userTimeout, sizeof(userTimeout));
    return rc;
}

// State 1: TCP, proxy CONNECT and TLS through an HTTP connection.
int handle_http_connect(_QXPConnection* c) {
    _QXPVrx* v = c->owner;
    if (!c->http) {
        DS_LOG("connect", 30, "creating a new HTTP connection...");
        c->http = new (std::nothrow) DSHTTPConnection(0u, 0, nullptr, 0u);
        if (!c->http) return ENOMEM;
        copyAddress(&c->http->remote_addr, v->gw_addr);
        copyAddress(&c->http->local_addr, v->local_addr);
        c->http->set_hostname(v->host);
        c->http->set_nonblocking(true);
        // Nothing here waits for the network: the TLS handshake too goes
        // step by step from the worker's poll loop, so a teardown is seen
        // while a gateway leaves it unanswered.
        c->http->handshake_steps = true;
        c->http->session = &v->session;
        c->http->proxy = v->proxy && v->proxy->has_address() ? v->proxy : nullptr;
        // The caller's budget for this connection's set-up
        // (qxpSetConnectBudget) bounds its handshake too; the probe sets
        // its own on every step.
        if (c->setup_deadline > 0) c->http->set_handshake_deadline(c->setup_deadline);
    }
    int rc = c->http->do_connect();
    if (rc == DSHTTP_IN_PROGRESS) return EAGAIN;
    if (rc != DSHTTP_COMPLETE) {
        int code = 0;
        int kind = c->http->get_error(&code);
        int err = kind == DSHTTP_CONN_ERR_PROXY_AUTH ? QXP_E_PROXY_AUTH
                  : code == DSSSL_E_CERT_REJECTED    ? QXP_E_CERT_REJECTED
                                                     : QXP_E_CONNECT_FAILED;
        if (DSLogWouldWrite(DSLogGetDefault(), 10)) {
            char cause[160];
            describeConnectFailure(kind, code, cause, sizeof(cause));
            DS_LOG("connect", 10, "dshttp connect to %s failed with error %d (%s: %s)", v->host, err,
                   qxpErrorWords(err), cause);
        }
        qxpNoteHttpFailure(c, *c->http);
        c->http->disconnect();
        delete c->http;
        c->http = nullptr;
        return err;
    }
    // Take over the socket and the TLS connection.
    c->sock = c->http->sock;
    c->ssl = c->http->ssl;
    c->http->sock = -1;
    c->http->ssl = nullptr;
    delete c->http;
    c->http = nullptr;
    c->state = QXP_CS_TLS_UP;
    int fl = fcntl(c->sock, F_GETFL);
    if (fl < 0 || fcntl(c->sock, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    int one = 1;
    if (setsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        DS_LOG("connect", 10, "setsockopt TCP_NODELAY failed with error %d (%s)", errno,
               DSErrorText(errno).c_str());
        return errno;
    }
    if (setsockopt(c->sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0) {
        DS_LOG("connect", 10, "setsockopt failed with error %d (%s)", errno, DSErrorText(errno).c_str());
        return errno;
    }
    return noticeDeadPath(c->sock);
}

// State 2: the upgrade request, kept in the TLS-send buffer until written.
int handle_http_send(_QXPConnection* c) {
    _QXPVrx* v = c->owner;
    if (!c->upgrade_built) {
        DSStr req;
        if (!qxpBuildUpgradeRequest(req, c->service, v->host, v->cookie->c_str(),
                                    (v->flags & QXP_OPT_GZIP) != 0))
            return EINVAL;
        bufClear(&c->send_buf);
        if (!bufAdd(&c->send_buf, req.length(), req.c_str())) return ENOMEM;
        c->upgrade_built = true;
    }
    while (bufDataAvailable(&c->send_buf) > 0) {
        unsigned sent = 0;
        int rc = DSSSL_send(c->ssl, bufData(&c->send_buf),
                            static_cast<unsigned>(bufDataAvailable(&c->send_buf)), &sent);
        bufUseData(&c->send_buf, static_cast<int>(sent));
        if (rc == EAGAIN) return EAGAIN;
        if (rc != 0) {
            DS_LOG("connect", 10, "DSSSL_send failed. Error %d (%s)", rc, qxpTlsResultWords(rc).c_str());
            return rc;
        }
    }
    c->upgrade_built = false;
    c->state = QXP_CS_UPGRADE_SENT;
    return 0;
}

// State 3: the upgrade reply.
int handle_http_recv(_QXPConnection* c, int locks) {
    _QXPVrx* v = c->owner;
    for (;;) {
        if (!_bufReserve(&c->read_buf, 4096)) return ENOMEM;
        unsigned got = 0;
        int rc = DSSSL_recv(c->ssl, bufSpace(&c->read_buf), 4096, &got);
        bufAdded(&c->read_buf, static_cast<int>(got));
        if (got == 0) {
            if (rc == EAGAIN) return EAGAIN;
            int err = rc == 0 ? ECONNREFUSED : rc;
            DS_LOG("connect", 10, "DSSSL_recv for sock %d failed. Error %d (%s)", c->sock, err,
                   rc == 0 ? "the gateway closed the connection before its reply"
                           : qxpTlsResultWords(err).c_str());
            return err;
        }
        int headerLen = 0;
        int verdict = qxpScanUpgradeReply(bufData(&c->read_buf), bufDataAvailable(&c->read_buf),
                                          &headerLen);
        if (verdict == QXP_REPLY_MORE) continue;
        if (verdict == QXP_REPLY_REDIRECT) {
            _qxpInvokeCallback(QXP_SESSION_TIMEOUT, locks, v, nullptr, 0, nullptr, 0, 0);
            DS_LOG("worker", 20, "Got a redirect, probably due to session timeout");
            return ENOENT;
        }
        if (verdict == QXP_REPLY_REFUSED) return ENOENT;
        if (verdict == QXP_REPLY_TOO_LONG) {
            DS_LOG("connect", 10, "upgrade reply header exceeds %d bytes", QXP_MAX_REPLY_HEADER);
            return EMSGSIZE;
        }
        const char* hdr = bufData(&c->read_buf);
        int extra = bufDataAvailable(&c->read_buf) - headerLen;
        if (extra > 0)
            DS_LOG("connect", 20, "dropping %d bytes after the upgrade reply", extra);
        QXPUpgradeInfo info;
        qxpReadUpgradeHeaders(hdr, headerLen, &info);
        if (info.gzip) {
            c->flags |= QXP_CF_GW_GZIP;
            DS_LOG("connect", 30, "compression is enabled");
        } else {
            c->flags &= ~QXP_CF_GW_GZIP;
        }
        // The version and the cookie belong to the handle, whose mutex the
        // caller holds (or, for the probe, no other thread uses them yet).
        v->qxp_version = info.version;
        DSStr merged;
        bool cookieOk = qxpMergeCookies(hdr, headerLen, v->cookie->c_str(), merged);
        cookieOk = cookieOk && v->cookie->assign(merged.c_str(), merged.length());
        if (info.hasVersion)
            DS_LOG("connect", 30, "VRX qxp_version = %d", info.version);
        else
            DS_LOG("connect", 30, "QXP_VERSION_HEADER not found!");
        bufClear(&c->read_buf);
        if (!cookieOk) return EINVAL;
        c->state = QXP_CS_UPGRADED;
        return 0;
    }
}

// State 4: the open message into the write buffer.
int handle_qxp_open(_QXPConnection* c) {
    _QXPVrx* v = c->owner;
    int version = v->qxp_version;
    if (qxpClientCompresses((c->flags & QXP_CF_GW_GZIP) != 0, version)) {
        if (c->deflate_init) deflateEnd(&c->deflate_zs);
        int rc = qxpDeflateInit(&c->deflate_zs);
        DS_LOG("connect", rc == Z_OK ? 40 : 10, "deflateInit2 returned %d", rc);
        if (rc != Z_OK) return ENOMEM;
        c->deflate_init = true;
    }
    bool ok = true;
    if (c->flags & QXP_CF_DNS) {
        if (version <= 2) {
            const char* name = c->host ? c->host : "";
            ok = qxpPutOpenDns(&c->write_buf, c->service, version, 0, name,
                               static_cast<int>(strlen(name)));
        }
    } else if (c->flags & QXP_CF_CONTROL) {
        QXPControlRequest* req = static_cast<QXPControlRequest*>(c->context);
        ok = req && qxpPutOpenControl(&c->write_buf, c->service, req->code, req->data, req->length);
    } else if (c->udp) {
        ok = qxpPutOpenUdp(&c->write_buf, c->service, c->udp_port);
    } else {
        ok = qxpPutOpenTcp(&c->write_buf, c->service, c->host, c->host_len, c->port, c->extra,
                           version);
    }
    if (!ok) return ENOMEM;
    c->inflate_started = false;
    c->state = QXP_CS_OPEN_SENT;
    qxpWakeWorker(v, QXP_OP_REEVALUATE);
    return 0;
}

void closeTls(_QXPConnection* c) {
    if (c->http) {
        c->http->disconnect();
        delete c->http;
        c->http = nullptr;
    }
    if (c->ssl) {
        DSSSL_shutdown_close(c->ssl);
        c->ssl = nullptr;
    } else if (c->sock >= 0) {
        close(c->sock);
    }
    c->sock = -1;
}

}  // namespace

int dsssl_do_connect(_QXPConnection* c, bool goOn, int locks) {
    int rc = 0;
    for (;;) {
        switch (c->state) {
            case QXP_CS_NEW:
                c->sock = -1;
                c->state = QXP_CS_CONNECTING;
                continue;
            case QXP_CS_CONNECTING:
                rc = handle_http_connect(c);
                break;
            case QXP_CS_TLS_UP:
                rc = handle_http_send(c);
                break;
            case QXP_CS_UPGRADE_SENT:
                rc = handle_http_recv(c, locks);
                if (rc == 0 && !goOn) {
                    bufClear(&c->read_buf);
                    return 0;
                }
                break;
            case QXP_CS_UPGRADED:
                rc = handle_qxp_open(c);
                if (rc == 0) {
                    bufClear(&c->read_buf);
                    return 0;
                }
                break;
            default:
                bufClear(&c->read_buf);
                return 0;
        }
        if (rc == EAGAIN) return EAGAIN;
        if (rc != 0) break;
    }
    // Failure: the connection is dead.
    qxpNoteSetupFailure(c, rc);
    bufClear(&c->read_buf);
    bufClear(&c->send_buf);
    c->upgrade_built = false;
    closeTls(c);
    c->state = QXP_CS_DEAD;
    if (c->flags & (QXP_CF_DNS | QXP_CF_CONTROL)) {
        qxpFreeRequest(c);
        c->flags |= QXP_CF_RELEASED;
    } else {
        DS_LOG("worker", 30, "Calling QXP_DISCONNECT_DONE for conn %s:%d",
               c->host ? c->host : "NULL", c->port);
        _qxpInvokeCallback(QXP_DISCONNECT_DONE, locks, c->owner, c, rc, nullptr, 0, 0);
    }
    return rc;
}

void dsssl_close_connection(_QXPConnection* c, int error, bool hard, int locks) {
    qxpNoteSetupFailure(c, error);
    bufClear(&c->read_buf);
    bufClear(&c->write_buf);
    bufClear(&c->send_buf);
    bufClear(&c->in_buf);
    c->parked_buf = nullptr;
    c->parked_filled = 0;
    c->upgrade_built = false;
    bool callback = false;
    if (((c->flags & QXP_CF_DNS) && error == 0) || (c->flags & QXP_CF_CONTROL)) {
        qxpFreeRequest(c);
        c->flags |= QXP_CF_RELEASED;
    } else {
        callback = c->state != QXP_CS_SOFT_CLOSED && !(c->flags & QXP_CF_RELEASED);
    }
    if (hard) {
        closeTls(c);
        c->state = QXP_CS_DEAD;
        qxpStreamEnd(&c->dec);
        c->inflate_started = false;
    } else {
        c->state = QXP_CS_SOFT_CLOSED;
    }
    if (c->deflate_init) {
        deflateEnd(&c->deflate_zs);
        c->deflate_init = false;
    }
    if (c->lookups) {
        DS_LOG("worker", 30, "Deleting dns lookup hash table.");
        delete c->lookups;
        c->lookups = nullptr;
    }
    if (callback) {
        DS_LOG("worker", 50, "Calling QXP_DISCONNECT_DONE for conn %s:%d",
               c->host ? c->host : "NULL", c->port);
        _qxpInvokeCallback(QXP_DISCONNECT_DONE, locks, c->owner, c, error, nullptr, 0, 0);
    }
}

void qxpFreeRequest(_QXPConnection* c) {
    if (c->flags & QXP_CF_CONTROL) {
        free(c->context);
    } else if (c->flags & QXP_CF_DNS) {
        // A single lookup's record; multiplexed ones live in the table.
        free(c->context);
    }
    c->context = nullptr;
}

_QXPConnection* qxpNewConnection(_QXPVrx* vrx) {
    _QXPConnection* c = static_cast<_QXPConnection*>(calloc(1, sizeof(_QXPConnection)));
    if (!c) return nullptr;
    if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
        free(c);
        return nullptr;
    }
    c->owner = vrx;
    c->sock = -1;
    c->state = QXP_CS_NEW;
    return c;
}

void qxpFreeConnection(_QXPConnection* c) {
    if (!c) return;
    if (c->http) {
        c->http->disconnect();
        delete c->http;
    }
    if (c->ssl) DSSSL_shutdown_close(c->ssl);
    else if (c->sock >= 0) close(c->sock);
    qxpStreamEnd(&c->dec);
    if (c->deflate_init) deflateEnd(&c->deflate_zs);
    delete c->lookups;
    free(c->host);
    bufFree(&c->read_buf);
    bufFree(&c->write_buf);
    bufFree(&c->send_buf);
    bufFree(&c->in_buf);
    pthread_mutex_destroy(&c->mutex);
    free(c);
}

bool connCleanupConnection(_QXPConnection* c) {
    _QXPVrx* v = c->owner;
    pthread_mutex_lock(&c->mutex);
    DS_LOG("conn", 30, "cleanup %d", c->state);
    free(c->host);
    c->host = nullptr;
    c->host_len = 0;
    if (c->flags & (QXP_CF_DNS | QXP_CF_CONTROL)) qxpFreeRequest(c);
    if (c->lookups) {
        delete c->lookups;
        c->lookups = nullptr;
    }
    if (!(v->status & QXP_ST_TEARING_DOWN)) {
        c->flags |= QXP_CF_RELEASED;
        bufClear(&c->read_buf);
        bufClear(&c->write_buf);
        bufClear(&c->send_buf);
        bufClear(&c->in_buf);
        pthread_mutex_unlock(&c->mutex);
        return false;
    }
    pthread_mutex_unlock(&c->mutex);
    for (int i = 0; i < v->conn_pool_sz; i++) {
        if (v->conn_pool[i] != c) continue;
        for (int j = i + 1; j < v->conn_pool_sz; j++) v->conn_pool[j - 1] = v->conn_pool[j];
        v->conn_pool[--v->conn_pool_sz] = nullptr;
        break;
    }
    qxpPurgeQueue(v, c);
    qxpFreeConnection(c);
    return true;
}
