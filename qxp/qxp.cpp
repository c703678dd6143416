// The exported functions of the QXP library: handle set-up, opening,
// writing, reading and closing connections, teardown, and queries.
#include "qxp/qxp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/error_text.h"
#include "foundation/hash.h"
#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "foundation/name_lookup.h"
#include "qxp/qxp_dsssl.h"
#include "qxp/qxp_dsssl_stream.h"
#include "qxp/qxp_dsssl_wire.h"
#include "web/url.h"

int qxp_debug = 0;

namespace {

void* g_debugFunction = nullptr;

// Reads the current flags and adds O_NONBLOCK so the other flags are kept; false if either fcntl
// call fails.
bool setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The magic is set only at the end of a successful qxpInit2 (or just before its own failure
// cleanup) and cleared at the start of qxpCleanup.
bool validHandle(const _QXPVrx* v) { return v && v->magic == QXP_VRX_MAGIC; }

// The gateway host goes into the TLS connection and the Host header as it
// stands, so one that cannot (brackets, a port, spaces) is refused before
// any connection rather than after the TLS handshake. The text is the
// caller's input: it reaches the log escaped.
bool gatewayHostRefused(const char* host) {
    if (DSUrl::validHost(host)) return false;
    DS_LOG("qxp", 10,
           "invalid gateway host \"%.120s\": not a name, a dotted IPv4 address or an IPv6 address "
           "without brackets",
           host);
    return true;
}

// Only a zero port is replaced: an explicit port is kept, and families other than IPv4 and IPv6
// are left untouched.
void setDefaultPort(sockaddr_storage* a) {
    if (a->ss_family == AF_INET) {
        sockaddr_in* s = reinterpret_cast<sockaddr_in*>(a);
        if (s->sin_port == 0) s->sin_port = htons(443);
    } else if (a->ss_family == AF_INET6) {
        sockaddr_in6* s = reinterpret_cast<sockaddr_in6*>(a);
        if (s->sin6_port == 0) s->sin6_port = htons(443);
    }
}

// Adds a new connection to the pool (the pool never holds more than 64).
_QXPConnection* add_conn_to_pool(_QXPVrx* v) {
    // Called with v->mutex held, so the pool size and the slot written cannot change under it.
    if (v->conn_pool_sz >= QXP_MAX_CONNS) return nullptr;
    _QXPConnection* c = qxpNewConnection(v);
    if (!c) return nullptr;
    v->conn_pool[v->conn_pool_sz++] = c;
    return c;
}

// The first released pool entry that may carry this service.
_QXPConnection* reusableConnection(_QXPVrx* v, int serviceByte) {
    // Runs under v->mutex and takes each connection's mutex in turn, the same order used in
    // qxp_open_connection. The state test relies on the ordering of the QXP_CS_ values.
    for (int i = 0; i < v->conn_pool_sz; i++) {
        _QXPConnection* c = v->conn_pool[i];
        pthread_mutex_lock(&c->mutex);
        bool ok = c->state > QXP_CS_CLOSE_ANSWERED && (c->flags & QXP_CF_RELEASED) &&
                  c->cb_in_progress == 0 &&
                  (c->state != QXP_CS_SOFT_CLOSED || c->service == serviceByte);
        if (ok) {
            // Only the gzip flag survives reuse; this also clears QXP_CF_RELEASED, so the entry is
            // no longer offered to another open.
            c->flags &= QXP_CF_GW_GZIP;
            // A soft-closed entry matched this service above and goes on as QXP_CS_UPGRADED; any
            // other entry starts again from QXP_CS_NEW.
            c->state = c->state == QXP_CS_SOFT_CLOSED ? QXP_CS_UPGRADED : QXP_CS_NEW;
            pthread_mutex_unlock(&c->mutex);
            return c;
        }
        pthread_mutex_unlock(&c->mutex);
    }
    return nullptr;
}

bool validService(uint16_t service) {
    // Accepts 1 to 99, 257, and any value with bit 0x4000 set: 0x4001 passes, while 100 or 256
    // fail.
    return (service >= 1 && service <= 99) || service == 257 || (service & 0x4000);
}

// Common body of every open; `lookup` is the first request of a lookup
// connection, `request` a control request. Called without locks.
int qxp_open_connection(_QXPVrx* v, const char* host, uint32_t extra, uint16_t port,
                        uint16_t service, void* context, bool udp, uint16_t udpPort,
                        _QXPConnection** out) {
    // Lookup and control opens carry the library's own request record,
    // which an open that fails before taking it frees.
    bool ownRecord = service == 257 || (service & 0x4000);
    // Lock order is v->mutex, then a connection's mutex; the connect below runs with both held.
    pthread_mutex_lock(&v->mutex);
    int early = 0;
    if (v->status & QXP_ST_TEARING_DOWN) early = EBUSY;
    else if (!(v->status & QXP_ST_ESTABLISHED)) early = ENOTCONN;
    if (early) {
        pthread_mutex_unlock(&v->mutex);
        if (ownRecord) free(context);
        return QXP_ERROR_SetError(early);
    }
    // Only the low byte is stored: service 257 becomes 1, and control services lose their 0x4000
    // bit.
    int serviceByte = service & 0xFF;
    _QXPConnection* c = reusableConnection(v, serviceByte);
    if (!c) {
        if (v->conn_pool_sz >= QXP_MAX_CONNS) {
            DS_LOG("qxp", 10, "Max connection limit (%u) reached.", QXP_MAX_CONNS);
            pthread_mutex_unlock(&v->mutex);
            if (ownRecord) free(context);
            return QXP_ERROR_SetError(EMFILE);
        }
        c = add_conn_to_pool(v);
        if (!c) {
            pthread_mutex_unlock(&v->mutex);
            if (ownRecord) free(context);
            return QXP_ERROR_SetError(ENOMEM);
        }
    }
    pthread_mutex_lock(&c->mutex);
    int err = 0;
    bool multiplexed = service == 257 && v->qxp_version > 2;
    // An entry taken from the pool still holds the previous host, so it is freed and every
    // connection field is reset here.
    free(c->host);
    c->host = nullptr;
    c->host_len = 0;
    c->udp = 0;
    if (udp) {
        DS_LOG("qxp", 30, "Opening a UDP connect for svc %d", service);
        c->udp_port = udpPort;
        c->udp = 1;
    } else if (!(service & 0x4000) && !multiplexed) {
        DS_LOG("qxp", 30, "connect to %s:%d svc %d", host, port, service);
        size_t len = strlen(host);
        // A service 3 host without "::" gets the "voq::" prefix: "a.b" (3 bytes) becomes
        // "voq::a.b" (8). The len + 6 allocation covers the 5-byte prefix and the terminating NUL.
        if (service == 3 && !strstr(host, "::")) {
            c->host = static_cast<char*>(malloc(len + 6));
            if (c->host) {
                memcpy(c->host, "voq::", 5);
                memcpy(c->host + 5, host, len + 1);
            }
            len += 5;
        } else {
            c->host = strdup(host);
        }
        if (!c->host) err = ENOMEM;
        else if (len > 2048 || len > 0xFFFF) err = EINVAL;
        // host_len is stored even when err is set; the error path below cleans up the connection
        // before it is used.
        c->host_len = static_cast<uint16_t>(len);
        c->extra = extra;
        c->port = port;
    }
    c->service = serviceByte;
    c->context = context;
    c->setup_budget = v->connect_budget;
    // The deadline is in monotonic milliseconds: a budget of 10 seconds gives now + 10000. A
    // budget of 0 means no deadline.
    c->setup_deadline = v->connect_budget > 0 ? qxpMonotonicMs() + v->connect_budget * 1000LL : 0;
    c->setup_failure = DSConnectFailure();
    c->parked_buf = nullptr;
    c->parked_filled = 0;
    qxpStreamResetRecords(&c->dec);
    // Buffers that survive from an earlier use of the pool entry are kept, whatever size they
    // have. Only a missing one is allocated, from the handle's current sizes.
    if (!err && !bufHasStorage(&c->read_buf) && !bufInit(&c->read_buf, QXP_READBUF_SIZE)) err = ENOMEM;
    if (!err && !bufHasStorage(&c->write_buf)) {
        c->write_buf_size = v->write_buf_size;
        if (!bufInit(&c->write_buf, v->write_buf_size)) err = ENOMEM;
    }
    if (service == 257) c->flags |= QXP_CF_DNS;
    if (service & 0x4000) c->flags |= QXP_CF_CONTROL;
    if (!err && multiplexed) {
        c->lookups = new (std::nothrow) DSHash();
        _QXPDnsRequest* req = static_cast<_QXPDnsRequest*>(calloc(1, sizeof(_QXPDnsRequest)));
        if (!c->lookups || !req || !(req->name = strdup(host))) {
            free(req);
            err = ENOMEM;
        } else {
            c->lookups->setFreeCallback(_QXPDnsRequest::free_request);
            // Query ids restart with each multiplexed open: the first request gets id 1 and
            // next_query_id is left at 2.
            v->next_query_id = 1;
            req->query_id = v->next_query_id++;
            req->lookup = static_cast<QXPLookupRecord*>(c->context);
            // The lookup record moves from the connection context into the request, so
            // free_request frees it through the hash's free callback.
            c->context = nullptr;
            c->lookups->insert(req->query_id, req);
            // The open-lookup record is placed in write_buf before the connect, so it is sent as
            // soon as the connection is up.
            if (!qxpPutOpenDns(&c->write_buf, c->service, v->qxp_version, req->query_id, req->name,
                               static_cast<int>(strlen(req->name))))
                err = ENOMEM;
            else
                DS_LOG("qxp", 30, "Added dns request for %s with query_id %d to write buffer",
                       req->name, req->query_id);
        }
    }
    if (!err && !bufHasStorage(&c->send_buf)) {
        // send_buf is the smaller of the configured write size and QXP_READBUF_SIZE.
        int size = v->write_buf_size < QXP_READBUF_SIZE ? v->write_buf_size : QXP_READBUF_SIZE;
        if (!bufInit(&c->send_buf, size)) err = ENOMEM;
    }
    if (err) {
        // The connection mutex is released before connCleanupConnection, while v->mutex is still
        // held.
        pthread_mutex_unlock(&c->mutex);
        connCleanupConnection(c);
        pthread_mutex_unlock(&v->mutex);
        return QXP_ERROR_SetError(err);
    }
    int rc = dsssl_do_connect(c, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
    pthread_mutex_unlock(&c->mutex);
    // EAGAIN means the connect is still in progress; it is not a failure.
    if (rc != 0 && rc != EAGAIN) {
        connCleanupConnection(c);
        pthread_mutex_unlock(&v->mutex);
        return QXP_ERROR_SetError(rc);
    }
    pthread_mutex_unlock(&v->mutex);
    // The wake-up comes after v->mutex is released; the worker then picks up the new connection.
    qxpWakeWorker(v, QXP_OP_REEVALUATE);
    *out = c;
    // -2 is the value that every accepted call in this file returns.
    return -2;
}

int copyLocal(sockaddr_storage* to, const sockaddr* addr, int len) {
    // The length must fit sockaddr_storage. Bytes past len are zeroed, so a short address such as
    // sockaddr_in leaves no stale data.
    if (!addr || len < 1 || len > static_cast<int>(sizeof(*to))) return EINVAL;
    memset(to, 0, sizeof(*to));
    memcpy(to, addr, static_cast<size_t>(len));
    return 0;
}

}  // namespace

int QXP_ERROR_SetError(int error) {
    // Every failure path here returns -1 and leaves the reason in errno.
    errno = error;
    return -1;
}

void* NULL_SetError(int error) {
    errno = error;
    return nullptr;
}

// Installed as the free callback of each multiplexed connection's lookups hash. A null pointer is
// ignored.
void _QXPDnsRequest::free_request(void* p) {
    _QXPDnsRequest* r = static_cast<_QXPDnsRequest*>(p);
    if (!r) return;
    free(r->lookup);  // the library's record; the caller's result stays the caller's
    free(r->name);
    free(r);
}

extern "C" {

_QXPVrx* qxpInit2(const char* host, QXPCallback cb, const sockaddr* addr, int addrLen) {
    if (!host || !cb) return static_cast<_QXPVrx*>(NULL_SetError(EINVAL));
    if (gatewayHostRefused(host)) return static_cast<_QXPVrx*>(NULL_SetError(QXP_E_INVALID_HOST));
    _QXPVrx* v = static_cast<_QXPVrx*>(calloc(1, sizeof(_QXPVrx)));
    if (!v) return static_cast<_QXPVrx*>(NULL_SetError(ENOMEM));
    // calloc would otherwise leave both descriptors at 0, which qxpCleanup would close as if it
    // were open.
    v->worker_sock = v->caller_sock = -1;
    v->host = strdup(host);
    v->cookie = new (std::nothrow) DSStr();
    v->proxy = new (std::nothrow) DSProxyInfo();
    v->fds = static_cast<pollfd*>(calloc(QXP_MAX_CONNS + 1, sizeof(pollfd)));
    if (!v->host || !v->cookie || !v->proxy || !v->fds) {
        free(v->host);
        delete v->cookie;
        delete v->proxy;
        free(v->fds);
        free(v);
        return static_cast<_QXPVrx*>(NULL_SetError(ENOMEM));
    }
    // The gateway address is optional; a missing address, or one whose length is outside 1 to
    // sizeof(gw_addr), is ignored, not refused.
    if (addr && addrLen >= 1 && addrLen <= static_cast<int>(sizeof(v->gw_addr))) {
        memcpy(&v->gw_addr, addr, static_cast<size_t>(addrLen));
        setDefaultPort(&v->gw_addr);
    }
    v->callback = cb;
    v->flags = QXP_OPT_GZIP;
    v->write_buf_size = QXP_DEFAULT_SENDBUF;
    v->probe_budget = 30;
    pthread_mutex_init(&v->queue_mutex, nullptr);
    pthread_mutex_init(&v->mutex, nullptr);
    pthread_cond_init(&v->release_cond, nullptr);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || !setNonBlocking(sv[0]) ||
        !setNonBlocking(sv[1])) {
        // errno is saved before logging, which may change it, so the caller sees the socketpair or
        // fcntl error.
        int err = errno;
        DS_LOG("main", 10, "socketpair failed with error %d (%s)", err, DSErrorText(err).c_str());
        // Setting the magic lets qxpCleanup, which checks validHandle, release what was already
        // built.
        v->magic = QXP_VRX_MAGIC;
        qxpCleanup(v);
        return static_cast<_QXPVrx*>(NULL_SetError(err));
    }
    v->worker_sock = sv[0];
    // The worker keeps sv[0]; sv[1] is the caller's end, which qxpGetCBHandle returns.
    v->caller_sock = sv[1];
    v->magic = QXP_VRX_MAGIC;
    return v;
}

_QXPVrx* qxpInit(const char* host, QXPCallback cb, uint32_t addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The address is taken as it stands, in network byte order.
    sin.sin_addr.s_addr = addr;
    return qxpInit2(host, cb, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

void qxpSetFIPS(_QXPVrx* v, uint8_t flag) {
    if (v) v->od_fips = flag;
}

int qxpEnableFips(_QXPVrx* v, int flag) {
    if (!v) return 0;
    v->fips = flag;
    return 1;
}

int qxpSetFlags(_QXPVrx* v, int flags) {
    if (!v) return QXP_ERROR_SetError(EINVAL);
    // QXP_OPT_GZIP is always set, whatever the caller passes.
    v->flags = flags | QXP_OPT_GZIP;
    return 0;
}

int qxpGetFlags(_QXPVrx* v) { return v ? v->flags : 0; }

int qxpSetSecurityFlags(_QXPVrx* v, int flags) {
    if (!v) return QXP_ERROR_SetError(EINVAL);
    // Only the low four bits are kept.
    v->security_flags = flags & 0xF;
    return 0;
}

int qxpGetSecurityFlags(_QXPVrx* v) { return v ? v->security_flags : 0; }

int qxpSetSendBufSz(_QXPVrx* v, int size) {
    if (!v || size <= 0) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&v->mutex);
    // Connections pick up the new size only when they have no write or send buffer yet; existing
    // buffers keep their size.
    v->write_buf_size = size;
    pthread_mutex_unlock(&v->mutex);
    return 0;
}

int qxpSetCertMD5(_QXPVrx* v, const char* pin) {
    size_t len = pin ? strlen(pin) : 0;
    // The pin must be 32 or 64 characters; it is copied together with its terminating NUL.
    if (!v || (len != 32 && len != 64)) return QXP_ERROR_SetError(EINVAL);
    memcpy(v->cert_pin, pin, len + 1);
    return 0;
}

int qxpSetCertificateCallback(_QXPVrx* v, DSSSLCertVerifyFunc fn, void* context) {
    // A pin, once set, takes precedence: the chain callback is then not installed, and 0 is
    // returned instead of 1.
    if (!v || v->cert_pin[0] != '\0') return 0;
    v->chain_func = fn;
    v->chain_context = context;
    return 1;
}

int qxpSetSessionCookie(_QXPVrx* v, const char* cookie) {
    // A cookie goes into a header line: no line breaks.
    if (!v || !cookie || strpbrk(cookie, "\r\n")) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&v->mutex);
    bool stored = v->cookie->assign(cookie);
    pthread_mutex_unlock(&v->mutex);
    if (!stored) return QXP_ERROR_SetError(ENOMEM);
    // errno is cleared so that a caller reading it after success sees 0.
    errno = 0;
    return 0;
}

int qxpSetProxy(_QXPVrx* v, const char* text, const char* user, const char* password) {
    if (!v || !text) return QXP_ERROR_SetError(EINVAL);
    DSStr host, port;
    if (text[0] == '[') {
        const char* close = strrchr(text, ']');
        size_t len = strlen(text);
        // The bracketed form needs ']' followed by ':' and at least one port character.
        // "[::1]:8080" gives host "::1" and port "8080".
        if (!close || close >= text + len - 2) return QXP_ERROR_SetError(EINVAL);
        if (close[1] != ':' || close[2] == '\0') return QXP_ERROR_SetError(EINVAL);
        host.assign(text + 1, static_cast<int>(close - text - 1));
        port = close + 2;
    } else {
        // Only text before the first ';' counts, and the first ':' splits it: "proxy:3128;x" gives
        // "proxy" and "3128". An IPv6 proxy therefore has to be written in brackets.
        const char* end = strchr(text, ';');
        int len = end ? static_cast<int>(end - text) : static_cast<int>(strlen(text));
        if (len == 0) return QXP_ERROR_SetError(EINVAL);
        const char* colon = static_cast<const char*>(memchr(text, ':', static_cast<size_t>(len)));
        if (!colon) return QXP_ERROR_SetError(EINVAL);
        host.assign(text, static_cast<int>(colon - text));
        port.assign(colon + 1, len - static_cast<int>(colon - text) - 1);
        DS_LOG("proxy", 30, "ProxyHost:%s,ProxyPort:%s", host.c_str(), port.c_str());
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = DsLookUp(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        DS_LOG("qxp", 10, "getaddrinfo failed to resolve proxyHost %s, proxyPort %s err %d (%s)",
               host.c_str(), port.c_str(), rc, gai_strerror(rc));
        return QXP_ERROR_SetError(EINVAL);
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char numeric[NI_MAXHOST] = "";
        char serv[NI_MAXSERV] = "";
        getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof(numeric), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        DS_LOG("qxp", 30, "proxy %s resolved to %s, port %s", host.c_str(), numeric, serv);
    }
    // Only the first resolved address is stored; the others are logged above.
    if (res->ai_addrlen >= 1 && res->ai_addrlen <= sizeof(v->proxy->addr)) {
        memset(&v->proxy->addr, 0, sizeof(v->proxy->addr));
        memcpy(&v->proxy->addr, res->ai_addr, res->ai_addrlen);
    }
    freeaddrinfo(res);
    // Credentials are replaced even when the address was not stored because its length did not
    // fit.
    v->proxy->set_credentials(user, password, "");
    return 0;
}

int qxpSetLocalAddr(_QXPVrx* v, const sockaddr* addr, int len) {
    if (!v) return QXP_ERROR_SetError(EINVAL);
    int rc = copyLocal(&v->local_addr, addr, len);
    return rc ? QXP_ERROR_SetError(rc) : 0;
}

void qxpSetLocalIP(_QXPVrx* v, uint32_t addr) {
    if (!v) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    // The whole storage is zeroed before the IPv4 address is written, like copyLocal does.
    memset(&v->local_addr, 0, sizeof(v->local_addr));
    memcpy(&v->local_addr, &sin, sizeof(sin));
}

int qxpSetDebug(int level) {
    qxp_debug = level;
    return level;
}

void* qxpSetDebugFunction(void* fn) {
    g_debugFunction = fn;
    return fn;
}

void qxpSetReadTimeout(_QXPVrx*, int) {}

void qxpSetConnectBudget(_QXPVrx* v, int seconds) {
    if (!validHandle(v)) return;
    pthread_mutex_lock(&v->mutex);
    // A negative or zero budget becomes 0, which means no deadline in qxp_open_connection.
    v->connect_budget = seconds > 0 ? seconds : 0;
    pthread_mutex_unlock(&v->mutex);
}

int qxpGetConnectFailure(_QXPConnection* c, DSConnectFailure* out) {
    if (!c || !out) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&c->mutex);
    *out = c->setup_failure;
    pthread_mutex_unlock(&c->mutex);
    return 0;
}

void qxpSetErrorParent(void*) {}
int qxpVersion(void) { return QXP_LIB_VERSION; }
int qxpGetCBHandle(_QXPVrx* v) { return v ? v->caller_sock : -1; }

int qxpEstablish(_QXPVrx* v, void* context) {
    if (!validHandle(v)) return QXP_ERROR_SetError(EINVAL);
    if (gatewayHostRefused(v->host)) return QXP_ERROR_SetError(QXP_E_INVALID_HOST);
    pthread_mutex_lock(&v->mutex);
    v->context = context;
    v->payload_received = v->payload_sent = v->wire_received = v->wire_sent = 0;
    pthread_mutex_unlock(&v->mutex);
    DS_LOG("qxp", 30, "qxpEstablish for VRX %s with context %p", v->host, context);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The worker runs on a detached thread with a 512 KiB stack. No thread handle is kept, so a
    // failed detach is only logged.
    pthread_attr_setstacksize(&attr, 524288);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, qxp_worker_main, v);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        DS_LOG("pthread_create", 10, "pthread_create failed %d (%s)", rc, DSErrorText(rc).c_str());
        return QXP_ERROR_SetError(rc);
    }
    rc = pthread_detach(tid);
    if (rc != 0) DS_LOG("pthread_create", 10, "pthread_detach failed, %d (%s)", rc, DSErrorText(rc).c_str());
    return -2;
}

int qxpConnect(_QXPVrx* v, const char* host, uint32_t extra, uint16_t port, uint16_t service,
               void* context, _QXPConnection** out) {
    // The host may be empty or null only for control services (bit 0x4000); for those, a null host
    // is passed on as "".
    if (!validHandle(v) || !out || !validService(service) ||
        ((!host || !*host) && !(service & 0x4000)))
        return QXP_ERROR_SetError(EINVAL);
    return qxp_open_connection(v, host ? host : "", extra, port, service, context, false, 0, out);
}

int qxpOpenUDP(_QXPVrx* v, uint16_t service, uint16_t port, void* context, _QXPConnection** out) {
    // UDP opens are accepted for service 3 only.
    if (!validHandle(v) || !out || service != 3) return QXP_ERROR_SetError(EINVAL);
    return qxp_open_connection(v, "", 0, 0, service, context, true, port, out);
}

int qxpWrite(_QXPConnection* c, const void* data, int len, int* count) {
    if (!c || !data || !count || len <= 0) return QXP_ERROR_SetError(EINVAL);
    *count = 0;
    pthread_mutex_lock(&c->mutex);
    if (c->state != QXP_CS_OPEN) {
        DS_LOG("main", 20, "[conn %p] Cannot write. connstate=%d", static_cast<void*>(c), c->state);
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(ENOTCONN);
    }
    // Room counts only free space after n; consumed bytes before the cursor are not reclaimed
    // here.
    int room = c->write_buf.capacity - c->write_buf.n;
    if (room < len) {
        c->flags |= QXP_CF_WRITER_WAITING;
        // Traffic the tunnel carries (others' too) fills it as often as it
        // comes faster than the gateway takes it.
        DS_LOG_LIMITED("main", 40, "[conn %p] write buffer full. buflen %d avail %d",
                       static_cast<void*>(c), len, room);
        if (room <= 0) {
            pthread_mutex_unlock(&c->mutex);
            return QXP_ERROR_SetError(EAGAIN);
        }
        // A write larger than the room is cut: with room 100 and len 300, 100 bytes are taken and
        // count is 100. QXP_CF_WRITER_WAITING stays set for the worker.
        len = room;
    }
    // Only a write into an empty buffer can find the worker waiting without
    // interest in this socket; later ones are picked up with the first.
    bool wake = bufDataAvailable(&c->write_buf) == 0;
    if (!bufAdd(&c->write_buf, len, data)) {
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(ENOMEM);
    }
    *count = len;
    _QXPVrx* v = c->owner;
    // Raised before the mutex is released, so the record goes into the
    // queue before the worker can raise the wake-up (count 0) for this
    // writer. (A direct callback runs with the mutex released.)
    _qxpInvokeCallback(QXP_WRITE_DONE, QXP_LOCK_CONN, v, c, 0, nullptr, len, 0);
    pthread_mutex_unlock(&c->mutex);
    if (wake) qxpWakeWorker(v, QXP_OP_REEVALUATE);
    return -2;
}

int qxpWriteUDP(_QXPConnection* c, const void* data, int len, const char* host, uint16_t port) {
    if (!c || !data || !host || len <= 0 || len > 0xFFFF) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&c->mutex);
    if (c->state != QXP_CS_OPEN || !c->udp) {
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(ENOTCONN);
    }
    char prefixed[2048 + 8];
    const char* h = host;
    if (c->service == 3 && !strstr(host, "::")) {
        if (strlen(host) > 2048) {
            pthread_mutex_unlock(&c->mutex);
            return QXP_ERROR_SetError(EINVAL);
        }
        snprintf(prefixed, sizeof(prefixed), "voq::%s", host);
        h = prefixed;
    }
    int hostLen = static_cast<int>(strlen(h));
    // A UDP record is all or nothing: unless the whole record fits, nothing is written and EAGAIN
    // is returned.
    long need = qxpUdpRecordSize(hostLen, len);
    long room = c->write_buf.capacity - c->write_buf.n;
    if (hostLen > 0xFFFF || need > room) {
        c->flags |= QXP_CF_WRITER_WAITING;
        DS_LOG("main", 40, "[UDP conn %p] write buffer full. buflen %d avail %d",
               static_cast<void*>(c), len, static_cast<int>(room));
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(EAGAIN);
    }
    int mark = c->write_buf.n;
    if (!qxpPutUdpRecord(&c->write_buf, h, hostLen, port, data, len)) {
        // Restoring n removes a half-written record, so the buffer never holds a partial one.
        c->write_buf.n = mark;
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(ENOMEM);
    }
    _QXPVrx* v = c->owner;
    pthread_mutex_unlock(&c->mutex);
    // The record goes into the queue before the worker can raise the
    // wake-up (count 0) for this writer.
    _qxpInvokeCallback(QXP_WRITE_DONE, 0, v, c, 0, nullptr, len, 0);
    qxpWakeWorker(v, QXP_OP_REEVALUATE);
    return -2;
}

// One read is served at a time: while a read is parked, another returns EEXIST. A UDP record is a
// 2-byte length (low byte first), a 4-byte address, a 2-byte port and the payload, so at least 8
// bytes are needed before the length can be used.
static int readCommon(_QXPConnection* c, void* buf, int cap, uint32_t* addr, uint16_t* port,
                      bool udp) {
    if (!c || !buf || cap <= 0) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&c->mutex);
    _QXPVrx* v = c->owner;
    if (c->parked_buf) {
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(EEXIST);
    }
    if (c->state < QXP_CS_OPEN) {
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(ENOTCONN);
    }
    Buf* rb = &c->read_buf;
    int before = bufDataAvailable(rb);
    int n = -1;
    if (udp && before >= 8) {
        bufSetMark(rb);
        int len = bufGetUShort(rb);
        if (bufDataAvailable(rb) >= 6 + len) {
            uint32_t a;
            memcpy(&a, bufData(rb), 4);
            bufUseData(rb, 4);
            uint16_t p = bufGetUShort(rb);
            if (addr) *addr = a;
            if (port) *port = p;
            // A datagram longer than cap is truncated and the rest is dropped: with len 1500 and
            // cap 1000, 1000 bytes are copied but all 1500 are consumed.
            n = len < cap ? len : cap;
            memcpy(buf, bufData(rb), static_cast<size_t>(n));
            bufUseData(rb, len);
        } else {
            // An incomplete record leaves the cursor where it was, for a later read once more
            // bytes arrive.
            bufRewindToMark(rb);
        }
    } else if (!udp && before > 0) {
        n = before < cap ? before : cap;
        memcpy(buf, bufData(rb), static_cast<size_t>(n));
        bufUseData(rb, n);
    }
    if (n >= 0) {
        // The worker is woken only when this read brought the buffered data from at or above
        // QXP_READ_LIMIT to below it.
        bool resume = before >= QXP_READ_LIMIT && bufDataAvailable(rb) < QXP_READ_LIMIT;
        pthread_mutex_unlock(&c->mutex);
        if (resume) qxpWakeWorker(v, QXP_OP_REEVALUATE);
        _qxpInvokeCallback(QXP_READ_DONE, 0, v, c, 0, nullptr, n, 0);
        // Data served at once gives 0, with QXP_READ_DONE raised after the mutex is released; a
        // parked read gives -2.
        return 0;
    }
    if (c->state == QXP_CS_OPEN) {
        // Parking changes nothing the worker waits for: it completes the
        // read when bytes arrive.
        c->parked_buf = buf;
        c->parked_cap = cap;
        c->parked_filled = 0;
        c->parked_addr = addr;
        c->parked_port = port;
        pthread_mutex_unlock(&c->mutex);
        return -2;
    }
    if (c->state == QXP_CS_PEER_CLOSED_UNREAD) {
        // Nothing complete remains after the peer's close, so the connection moves on to
        // QXP_CS_PEER_CLOSED.
        c->state = QXP_CS_PEER_CLOSED;
        bufClear(rb);  // an incomplete datagram can never complete now
        pthread_mutex_unlock(&c->mutex);
        qxpWakeWorker(v, QXP_OP_REEVALUATE);
        return QXP_ERROR_SetError(ENOTCONN);
    }
    pthread_mutex_unlock(&c->mutex);
    return QXP_ERROR_SetError(ENOTCONN);
}

int qxpRead(_QXPConnection* c, void* buf, int cap) {
    return readCommon(c, buf, cap, nullptr, nullptr, false);
}

int qxpReadUDP(_QXPConnection* c, void* buf, int cap, uint32_t* addr, uint16_t* port) {
    return readCommon(c, buf, cap, addr, port, true);
}

static int disconnectCommon(_QXPConnection* c, bool force) {
    if (!c) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&c->mutex);
    int s = c->state;
    // Only OPEN and PEER_CLOSED_UNREAD change state. Other open-or-later states that are not DEAD
    // return -2 without a change.
    if (s < QXP_CS_OPEN || s == QXP_CS_DEAD) {
        pthread_mutex_unlock(&c->mutex);
        return QXP_ERROR_SetError(ENOTCONN);
    }
    bool wake = false;
    if (s == QXP_CS_OPEN) {
        c->state = force ? QXP_CS_FORCE_CLOSE : QXP_CS_CLOSING;
        wake = true;
    } else if (s == QXP_CS_PEER_CLOSED_UNREAD) {
        bufClear(&c->read_buf);
        c->state = force ? QXP_CS_FORCE_CLOSE : QXP_CS_PEER_CLOSED;
        wake = true;
    }
    _QXPVrx* v = c->owner;
    pthread_mutex_unlock(&c->mutex);
    if (wake) qxpWakeWorker(v, QXP_OP_REEVALUATE);
    return -2;
}

int qxpDisconnect(_QXPConnection* c) {
    DS_LOG("conn", 50, "qxpDisconnect called conn=%p", static_cast<void*>(c));
    return disconnectCommon(c, false);
}

int qxpForceDisconnect(_QXPConnection* c) { return disconnectCommon(c, true); }

void qxpCleanupConnection(_QXPConnection* c) {
    if (!c) return;
    pthread_mutex_lock(&c->mutex);
    // Only soft-closed or dead connections that are not yet released are handled; other calls
    // return without a change.
    if ((c->flags & QXP_CF_RELEASED) ||
        (c->state != QXP_CS_SOFT_CLOSED && c->state != QXP_CS_DEAD)) {
        pthread_mutex_unlock(&c->mutex);
        return;
    }
    free(c->host);
    c->host = nullptr;
    c->context = nullptr;
    c->flags |= QXP_CF_RELEASED;
    // No callback names a released connection: records still queued for it
    // (a write completion that raced with its close, its own close) go.
    c->cb_in_progress -= qxpDropQueuedRecords(c->owner, c);
    pthread_cond_broadcast(&c->owner->release_cond);
    pthread_mutex_unlock(&c->mutex);
}

int qxpTearDown(_QXPVrx* v, int reason) {
    if (!validHandle(v)) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&v->mutex);
    if (v->status & QXP_ST_TEARING_DOWN) {
        pthread_mutex_unlock(&v->mutex);
        return QXP_ERROR_SetError(EBUSY);
    }
    if (v->status & QXP_ST_TORN_DOWN) {
        pthread_mutex_unlock(&v->mutex);
        return QXP_ERROR_SetError(ENOTCONN);
    }
    DS_LOG("qxp", 30, "qxpTearDown for VRX %s", v->host);
    // The flag makes qxp_open_connection refuse new opens with EBUSY, and a second teardown is
    // refused the same way.
    v->status |= QXP_ST_TEARING_DOWN;
    v->teardown_reason = reason;
    // The wake-up goes out before the mutex is released: the worker can see
    // the flag by itself (a poll time-out, another wake-up) and finish the
    // teardown, and a caller that frees the handle in callback 2 on the
    // worker's thread must find nobody still using it.
    qxpWakeWorker(v, QXP_OP_STOP);
    pthread_mutex_unlock(&v->mutex);
    return -2;
}

void qxpCleanup(_QXPVrx* v) {
    if (!validHandle(v)) return;
    DSSSL_free(&v->session);
    DS_LOG("qxp", 30, "qxpCleanup for VRX %s", v->host);
    // The magic is cleared before anything is freed, so the handle fails validHandle from here on.
    v->magic = 0;
    qxpPurgeQueue(v, nullptr);
    free(v->fds);
    free(v->host);
    if (v->worker_sock >= 0) close(v->worker_sock);
    if (v->caller_sock >= 0) close(v->caller_sock);
    pthread_mutex_destroy(&v->queue_mutex);
    pthread_mutex_destroy(&v->mutex);
    pthread_cond_destroy(&v->release_cond);
    delete v->proxy;
    delete v->cookie;
    free(v);
}

int qxpGetStatistics(_QXPVrx* v, QXPStatistics* s) {
    // The caller sets s->size, which must cover this version of QXPStatistics.
    if (!validHandle(v) || !s || s->size < sizeof(QXPStatistics)) return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&v->mutex);
    s->zero = 0;
    s->wire_received = v->wire_received;
    s->wire_sent = v->wire_sent;
    s->payload_received = v->payload_received;
    s->payload_sent = v->payload_sent;
    pthread_mutex_unlock(&v->mutex);
    return 0;
}

int qxpGetMtu(_QXPConnection* c, int* mtu) {
    int value = 0;
    if (c) {
        pthread_mutex_lock(&c->mutex);
        // The descriptor is read under the mutex; getsockopt runs after the mutex is released. The
        // result is 0 when there is no connection, no socket, or getsockopt fails.
        int fd = c->sock;
        pthread_mutex_unlock(&c->mutex);
        socklen_t len = sizeof(value);
        if (fd < 0 || getsockopt(fd, IPPROTO_IP, IP_MTU, &value, &len) != 0) {
            DS_LOG("conn", 30, "getsockopt failed for IP_MTU, errno: %d", errno);
            value = 0;
        }
    }
    if (mtu) *mtu = value;
    return value;
}

int qxpGetLocalAddr2(_QXPConnection* c, void* buf, int len) {
    if (!c || !buf || len <= 0) return QXP_ERROR_SetError(EINVAL);
    // The caller's buffer is zeroed before anything can fail. Errors are returned as the error
    // number itself (also left in errno), not as -1.
    memset(buf, 0, static_cast<size_t>(len));
    pthread_mutex_lock(&c->mutex);
    if (c->state != QXP_CS_OPEN) {
        pthread_mutex_unlock(&c->mutex);
        errno = ENOTCONN;
        return ENOTCONN;
    }
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    int rc = getsockname(c->sock, reinterpret_cast<sockaddr*>(&ss), &sl);
    int err = errno;
    pthread_mutex_unlock(&c->mutex);
    if (rc != 0) {
        errno = err;
        return err;
    }
    // An address longer than len is refused with ENOMEM, not truncated.
    if (static_cast<int>(sl) > len) return QXP_ERROR_SetError(ENOMEM);
    memcpy(buf, &ss, sl);
    return 0;
}

// The 16-byte buffer fits a sockaddr_in; an IPv6 local address (28 bytes) makes this call fail
// with ENOMEM.
int qxpGetLocalAddr(_QXPConnection* c, void* buf) { return qxpGetLocalAddr2(c, buf, 16); }

int qxpGetLastError(void) { return errno; }

char* qxpGetErrorMessage(int error) {
    if (error == 0) return nullptr;
    // The caller owns the text and releases it with qxpFreeErrorMessage; it is cut at 255
    // characters.
    char* text = static_cast<char*>(malloc(256));
    if (!text) return nullptr;
    // The library's own numbers and the resolver's codes have words of
    // their own; for a system number, its name and the system's message.
    snprintf(text, 256, "%s", DSErrorText(error, qxpErrorWords(error)).c_str());
    return text;
}

void qxpFreeErrorMessage(char* text) { free(text); }

}  // extern "C"
