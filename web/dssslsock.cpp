// The TLS socket layer (see dssslsock.h for the contract).
#include "web/dssslsock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/log.h"
#include "foundation/stop_request.h"
#include "foundation/strutil.h"
#include "web/deadline.h"

#define TAG "dsssl"

namespace {

// OpenSSL's own default list; the security level stays at its default.
const char kCipherList[] = "DEFAULT";
// Read by every handshake, on any thread; set by tests.
std::atomic<int> g_connectBudget{60};
// SSL_write is given at most one record's worth of plaintext at a time, so
// a record OpenSSL keeps after a write that would block is made of at most
// this many of the bytes offered.
constexpr unsigned kWriteChunk = 16384;

// ---- A socket BIO that never raises SIGPIPE -------------------------------
// OpenSSL's socket BIO writes with write(); a peer that went away would kill
// the process with SIGPIPE. This one sends with MSG_NOSIGNAL and never
// closes the descriptor (the layer's callers own it).

struct SockBioData {
    int fd;
    bool eof;
};

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
    SockBioData* d = static_cast<SockBioData*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = send(d->fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)
            BIO_set_retry_write(b);
        return 0;
    }
}

int bioRead(BIO* b, char* buf, size_t len, size_t* readBytes) {
    SockBioData* d = static_cast<SockBioData*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = recv(d->fd, buf, len, 0);
        if (n > 0) {
            *readBytes = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            d->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return 0;
    }
}

long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
    SockBioData* d = static_cast<SockBioData*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_C_SET_FD:
        d->fd = *static_cast<int*>(ptr);
        d->eof = false;
        BIO_set_shutdown(b, static_cast<int>(num));
        BIO_set_init(b, 1);
        return 1;
    case BIO_C_GET_FD:
        if (!BIO_get_init(b)) return -1;
        if (ptr) *static_cast<int*>(ptr) = d->fd;
        return d->fd;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_EOF:
        return d->eof ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int bioCreate(BIO* b) {
    SockBioData* d = static_cast<SockBioData*>(calloc(1, sizeof(SockBioData)));
    if (!d) return 0;
    d->fd = -1;
    BIO_set_data(b, d);
    BIO_set_init(b, 0);
    return 1;
}

int bioDestroy(BIO* b) {
    free(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* g_bioMethod = nullptr;
std::once_flag g_bioOnce;

BIO* newSocketBio(int fd) {
    std::call_once(g_bioOnce, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                         BIO_TYPE_DESCRIPTOR,
                                     "dsssl socket");
        if (!m) return;
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        g_bioMethod = m;
    });
    if (!g_bioMethod) return nullptr;
    BIO* b = BIO_new(g_bioMethod);
    if (!b) return nullptr;
    BIO_set_fd(b, fd, BIO_NOCLOSE);
    return b;
}

bool bindSocket(SSL* ssl, int fd) {
    BIO* b = newSocketBio(fd);
    if (!b) return false;
    SSL_set_bio(ssl, b, b);  // takes our one reference for both directions
    return true;
}

// ---- Helpers ----------------------------------------------------------

void logErrorQueue() {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        DS_LOG(TAG, 10, "ERR_get_error = %d: %s", static_cast<int>(e), text);
    }
}

bool isUnexpectedEof() {
    unsigned long e = ERR_peek_last_error();
    return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL &&
           ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool socketReadable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void toHex(const unsigned char* in, unsigned n, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 15];
    }
    out[2 * n] = '\0';
}

// The chain function decides on the peer's chain (its own certificate
// first), handed over as DER entries.
int checkChain(_DSSSLSession* session, STACK_OF(X509)* chain) {
    int count = chain ? sk_X509_num(chain) : 0;
    if (count <= 0) return DSSSL_E_CERT_REJECTED;
    _cert_chain_entry* entries =
        static_cast<_cert_chain_entry*>(calloc(static_cast<size_t>(count), sizeof(*entries)));
    if (!entries) return 12;
    int result = 0;
    for (int i = 0; i < count && result == 0; ++i) {
        unsigned char* der = nullptr;
        int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len <= 0) {
            result = DSSSL_E_FAILED;
            break;
        }
        entries[i].data = der;
        entries[i].length = len;
    }
    if (result == 0) {
        int error = 0;
        if (session->verify_func(session, session->verify_context, entries, count, &error)) {
            DS_LOG(TAG, 50, "External certificate chain function allowed cert");
        } else {
            DS_LOG(TAG, 50, "External certificate chain function denied cert %d", error);
            result = DSSSL_E_CERT_REJECTED;
        }
    }
    for (int i = 0; i < count; ++i) OPENSSL_free(const_cast<unsigned char*>(entries[i].data));
    free(entries);
    return result;
}

// A digest of `der` as lower-case hex into out[2 * EVP_MAX_MD_SIZE + 1];
// false when the library fails.
bool hexDigest(const unsigned char* der, int derLen, const EVP_MD* md, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLen = 0;
    if (!EVP_Digest(der, static_cast<size_t>(derLen), digest, &digestLen, md, nullptr))
        return false;
    toHex(digest, digestLen, out);
    return true;
}

// The pin decides. A refused certificate's SHA-256 pin goes into
// presentedPin[65], so that a person can compare it with the pin an
// administrator gave.
int checkPin(_DSSSLSession* session, X509* cert, char* presentedPin) {
    const char* pin = session->cert_hash;
    size_t pinLen = strnlen(pin, sizeof(session->cert_hash));
    if (!cert) return DSSSL_E_CERT_REJECTED;
    unsigned char* der = nullptr;
    int derLen = i2d_X509(cert, &der);
    if (derLen <= 0) {
        DS_LOG(TAG, 10, "i2d_X509 failed.");
        return DSSSL_E_FAILED;
    }
    char sha256[2 * EVP_MAX_MD_SIZE + 1];
    char computed[2 * EVP_MAX_MD_SIZE + 1];
    bool ok = hexDigest(der, derLen, EVP_sha256(), sha256);
    if (ok && pinLen == 32) {
        DS_LOG(TAG, 10, "Cert hash is not SHA256. len=%d", static_cast<int>(pinLen));
        ok = hexDigest(der, derLen, EVP_md5(), computed);
    } else if (ok) {
        memcpy(computed, sha256, sizeof computed);
    }
    OPENSSL_free(der);
    if (!ok) return DSSSL_E_FAILED;
    if (pinLen != 64 && pinLen != 32) {
        // No pin, or one of no known digest's length: nothing can match.
        DS_LOG(TAG, 10, "Cert hash has no usable length. len=%d", static_cast<int>(pinLen));
    } else if (strlen(computed) == pinLen && CRYPTO_memcmp(computed, pin, pinLen) == 0) {
        return 0;
    } else {
        DS_LOG(TAG, 10,
               "certificate does not match the pin: vrx_cert_hash = %s, computed_hash = %s", pin,
               computed);
    }
    ds::strlcpy(presentedPin, sha256, 65);
    return DSSSL_E_CERT_REJECTED;
}

// The library's chain verification, replaced: OpenSSL calls this while it
// processes the server's certificate, before the client sends anything of
// its own (client certificate, key exchange, Finished). Refusing here ends
// the handshake with an alert. The verdict is kept for DSSSL_connect.
int verifyInHandshake(X509_STORE_CTX* store, void*) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    DSSSL* s = ssl ? static_cast<DSSSL*>(SSL_get_app_data(ssl)) : nullptr;
    if (!s || !s->session) return 0;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    int result;
    if (s->session->verify_func) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
        if (chain && sk_X509_num(chain) > 0) {
            result = checkChain(s->session, chain);
        } else {
            STACK_OF(X509)* one = sk_X509_new_null();
            if (one && leaf && sk_X509_push(one, leaf) > 0)
                result = checkChain(s->session, one);
            else
                result = 12;
            sk_X509_free(one);
        }
    } else {
        result = checkPin(s->session, leaf, s->presented_pin);
    }
    s->cert_result = result;
    if (result == 0) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Remembers the bytes of a write that would block, so that the retry can
// be checked against them (see DSSSL_send). False when memory runs out.
bool rememberRetry(DSSSL* s, const char* data, unsigned len) {
    if (!s->retry_copy) {
        s->retry_copy = static_cast<char*>(malloc(kWriteChunk));
        if (!s->retry_copy) return false;
    }
    memcpy(s->retry_copy, data, len);
    s->retry_len = len;
    return true;
}

}  // namespace

// ---- Session ------------------------------------------------------------

int DSSSL_init(_DSSSLSession* session, bool /*fips*/) {
    if (!session) {
        DS_LOG(TAG, 10, "DSSSL_init() session is null");
        return 22;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return 12;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    session->cipher_list = kCipherList;
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        SSL_CTX_free(ctx);
        session->ssl_ctx = nullptr;
        return DSSSL_E_FAILED;
    }
    // The library's chain verification is never the judge: the chain
    // function or the pin decides, inside the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyInHandshake, nullptr);
    // A renegotiation could bring another, unchecked certificate.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    session->ssl_ctx = ctx;
    return 0;
}

int DSSSL_init_FIPS(_DSSSLSession* /*session*/) { return DSSSL_E_UNSUPPORTED; }

int DSSSL_free(_DSSSLSession* session) {
    if (!session) return 22;
    SSL_CTX_free(session->ssl_ctx);
    session->ssl_ctx = nullptr;
    session->login_cert_context = nullptr;
    ERR_clear_error();
    return 0;
}

int DSSSL_set_cert_hash(_DSSSLSession* session, const char* hash) {
    if (!session || !hash) return 22;
    ds::strlcpy(session->cert_hash, hash, sizeof(session->cert_hash));
    // Hex digits compare in lower case, however the pin was written.
    for (char* p = session->cert_hash; *p; ++p)
        if (*p >= 'A' && *p <= 'F') *p = static_cast<char>(*p - 'A' + 'a');
    return 0;
}

namespace {

// One field of a session set: `result`, or 22 without a session.
template <typename T>
int setSessionField(_DSSSLSession* session, T _DSSSLSession::*field, T value, int result = 0) {
    if (!session) return 22;
    session->*field = value;
    return result;
}

}  // namespace

int DSSSL_set_cert_verify_func(_DSSSLSession* session, DSSSLCertVerifyFunc fn) {
    return setSessionField(session, &_DSSSLSession::verify_func, fn);
}

int DSSSL_set_cert_verify_context(_DSSSLSession* session, void* context) {
    return setSessionField(session, &_DSSSLSession::verify_context, context);
}

int DSSSL_set_cert_verify_funcCAPI(_DSSSLSession* session, DSSSLCertVerifyFuncCAPI fn) {
    return setSessionField(session, &_DSSSLSession::verify_func_capi, fn);
}

int DSSSL_set_login_cert_context(_DSSSLSession* session, void* sslWithCert) {
    return setSessionField(session, &_DSSSLSession::login_cert_context, sslWithCert);
}

int DSSSL_set_ignore_cert_check(_DSSSLSession* session, bool ignore) {
    // Stored, but checking never goes off: the caller is told so.
    return setSessionField(session, &_DSSSLSession::ignore_cert_check, ignore, DSSSL_E_UNSUPPORTED);
}

void DSSSL_use_OSSL() { DS_LOG(TAG, 50, "use_OSSSL has been called"); }

void DSSSL_set_connect_budget(int seconds) { g_connectBudget = seconds > 0 ? seconds : 60; }

// ---- Connections ------------------------------------------------------

int DSSSL_create(DSSSL** out, _DSSSLSession* session, int fd) {
    if (!out) return 22;
    *out = nullptr;
    if (!session) {
        DS_LOG(TAG, 10, "DSSSL_create() session is null");
        return 22;
    }
    if (!session->ssl_ctx) return 22;
    DSSSL* s = static_cast<DSSSL*>(calloc(1, sizeof(DSSSL)));
    if (!s) return 12;
    s->session = session;
    s->cert_result = -1;
    ERR_clear_error();
    s->ssl = SSL_new(session->ssl_ctx);
    if (!s->ssl || !SSL_set_app_data(s->ssl, s) || !bindSocket(s->ssl, fd)) {
        DS_LOG(TAG, 10, "Failed to create SSL");
        SSL_free(s->ssl);
        free(s);
        return 12;
    }
    SSL_set_mode(s->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    *out = s;
    return 0;
}

namespace {

// Starts a handshake: records the peer name, installs a login certificate
// and forgets any earlier certificate verdict.
void beginHandshake(DSSSL* s, const char* host) {
    ds::strlcpy(s->host, host ? host : "", sizeof(s->host));
    s->cert_result = -1;
    s->presented_pin[0] = '\0';
    s->handshake_reason = 0;
    _DSSSLSession* session = s->session;
    if (session->login_cert_context) {
        SSL* source = static_cast<SSL*>(session->login_cert_context);
        X509* cert = SSL_get_certificate(source);
        EVP_PKEY* key = SSL_get_privatekey(source);
        ERR_clear_error();
        if (cert) SSL_CTX_use_certificate(session->ssl_ctx, cert);
        if (key) SSL_CTX_use_PrivateKey(session->ssl_ctx, key);
        // The context holds the client certificate; this connection was
        // made before, so install it here too.
        if (cert) SSL_use_certificate(s->ssl, cert);
        if (key) SSL_use_PrivateKey(s->ssl, key);
    }
}

// One SSL_connect attempt: 0 done, 11 with *events to wait for, else the
// failure (logged).
int handshakeOnce(DSSSL* s, short* events) {
    ERR_clear_error();
    int r = SSL_connect(s->ssl);
    if (r == 1) return 0;
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return 11;
    }
    if (s->cert_result > 0) {
        // The certificate check refused the server during the handshake;
        // that is the reason, not the alert it caused.
        ERR_clear_error();
        return s->cert_result;
    }
    DS_LOG(TAG, 10, "SSL_connect failed. Error %d", e);
    unsigned long first = ERR_peek_error();
    if (first != 0 && ERR_GET_LIB(first) == ERR_LIB_SSL)
        s->handshake_reason = ERR_GET_REASON(first);
    logErrorQueue();
    return e;
}

// After the handshake: the check inside it (chain function or pin) must
// have run and said yes.
int acceptPeer(DSSSL* s) {
    DS_LOG(TAG, 50, "SSL connect ssl=%p/sd=%d connection using cipher %s",
           static_cast<void*>(s->ssl), SSL_get_fd(s->ssl), SSL_get_cipher_name(s->ssl));
    s->session->ignore_cert_check = false;
    if (s->cert_result != 0) {
        DS_LOG(TAG, 10, "no certificate was checked in the handshake");
        return DSSSL_E_CERT_REJECTED;
    }
    return 0;
}

// The one handshake behind every entry point. The first step starts it and
// sets its deadline, the layer's own budget from now; each step may tighten
// it to the caller's deadline (monotonic ms; 0 = none). 0 done and accepted,
// 11 with *events to wait for, 110 once the deadline has passed, else the
// failure.
int handshakeStep(DSSSL* s, const char* host, long long callerDeadline, short* events) {
    if (s->handshake_deadline == 0) {
        beginHandshake(s, host);
        s->handshake_start = dsweb::monotonicMs();
        s->handshake_deadline = s->handshake_start + g_connectBudget * 1000LL;
    }
    if (callerDeadline > 0 && callerDeadline < s->handshake_deadline)
        s->handshake_deadline = callerDeadline;
    int r = handshakeOnce(s, events);
    if (r == 11 && dsweb::msLeft(s->handshake_deadline) == 0) {
        // The limit in force: the layer's own budget or the caller's
        // shorter one, whichever ended the handshake (whole seconds, up).
        long long limitMs = s->handshake_deadline - s->handshake_start;
        if (limitMs < 0) limitMs = 0;
        DS_LOG(TAG, 10, "SSL handshake did not end within its budget (at most %lld s)",
               (limitMs + 999) / 1000);
        return 110;
    }
    if (r != 0) return r;
    return acceptPeer(s);
}

// The caller's deadline for a budget of `milliseconds` from now (0 or less
// leaves one attempt).
long long deadlineWithin(int milliseconds) {
    return dsweb::monotonicMs() + (milliseconds > 0 ? milliseconds : 0);
}

}  // namespace

bool DSSSL_peer_spoke_no_tls(const DSSSL* s) {
    // What a TLS client reads when the first bytes back are no TLS record
    // header ("HTTP/1.1 400 ...", say).
    return s && (s->handshake_reason == SSL_R_WRONG_VERSION_NUMBER ||
                 s->handshake_reason == SSL_R_PACKET_LENGTH_TOO_LONG);
}

int DSSSL_connect(DSSSL* s, const char* host) { return DSSSL_connect_within(s, host, INT_MAX); }

int DSSSL_connect_within(DSSSL* s, const char* host, int milliseconds) {
    if (!s || !s->session || !s->ssl) return 22;
    const long long callerDeadline = deadlineWithin(milliseconds);
    int fd = SSL_get_fd(s->ssl);
    // The budget holds whatever the socket's mode: a blocking socket is
    // switched to non-blocking for the handshake and back afterwards.
    int flags = fcntl(fd, F_GETFL);
    bool restore = flags >= 0 && !(flags & O_NONBLOCK);
    if (restore && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return DSSSL_E_FAILED;

    int result;
    for (;;) {
        short events = 0;
        result = handshakeStep(s, host, callerDeadline, &events);
        if (result != 11) break;
        struct pollfd p = {fd, events, 0};
        int n = DsPollUnlessStopped(&p, 1, dsweb::msLeft(s->handshake_deadline));
        if (n < 0 && errno == ECANCELED) {
            result = ECANCELED;
            DS_LOG(TAG, 30, "SSL handshake given up: a stop was requested");
            break;
        }
        if (n < 0 && errno != EINTR) {
            result = errno;
            DS_LOG(TAG, 10, "poll failed. Error %d", result);
            break;
        }
        // A wait that ran out is reported by the next step.
    }
    if (restore) fcntl(fd, F_SETFL, flags);
    return result;
}

int DSSSL_connect_step(DSSSL* s, const char* host, short* events) {
    return DSSSL_connect_step_within(s, host, INT_MAX, events);
}

int DSSSL_connect_step_within(DSSSL* s, const char* host, int milliseconds, short* events) {
    if (!s || !s->session || !s->ssl || !events) return 22;
    return handshakeStep(s, host, deadlineWithin(milliseconds), events);
}

int DSSSL_send(DSSSL* s, const void* data, unsigned len, unsigned* sent) {
    if (!s || !s->session || !s->ssl || !sent || (!data && len)) return 22;
    *sent = 0;
    if (len == 0) return 0;
    const char* p = static_cast<const char*>(data);
    // After a write that would block OpenSSL may hold a record of the
    // bytes offered then; only those same bytes may follow.
    const bool retrying = s->retry_len > 0;
    if (retrying && (len < s->retry_len || memcmp(p, s->retry_copy, s->retry_len) != 0)) {
        DS_LOG(TAG, 10, "DSSSL_send: refusing other bytes than those of the write that would block");
        return 22;
    }
    while (*sent < len) {
        unsigned chunk = len - *sent < kWriteChunk ? len - *sent : kWriteChunk;
        ERR_clear_error();
        int n = SSL_write(s->ssl, p + *sent, static_cast<int>(chunk));
        if (n > 0) {
            *sent += static_cast<unsigned>(n);
            s->retry_len = 0;
            continue;
        }
        int e = SSL_get_error(s->ssl, n);
        switch (e) {
        case SSL_ERROR_NONE:
            continue;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
            // The retry that just failed again offered the bytes already
            // kept (checked above); anything else is new and kept now.
            if (!(retrying && *sent == 0) && !rememberRetry(s, p + *sent, chunk)) {
                DS_LOG(TAG, 10, "DSSSL_send: no memory to keep a write that would block");
                return 12;
            }
            return 11;
        case SSL_ERROR_ZERO_RETURN:
            return 104;
        case SSL_ERROR_SYSCALL:
            if (errno == EPIPE || errno == ECONNRESET || errno == 0) return 104;
            /* fall through */
        case SSL_ERROR_SSL:
            DS_LOG(TAG, 10, "SSL_write failed with SSL_ERROR_SSL");
            logErrorQueue();
            return e;
        default:
            DS_LOG(TAG, 10, "SSL_write failed with error %d", e);
            return e;
        }
    }
    return 0;
}

namespace {

// Records how the peer ended the stream; later reads repeat 104.
int peerEnded(DSSSL* s, int reason) {
    s->peer_closed = true;
    s->end_reason = reason;
    s->read_error = 104;
    return 104;
}

}  // namespace

int DSSSL_recv(DSSSL* s, void* buf, unsigned cap, unsigned* received) {
    if (!s || !s->session || !s->ssl || !received || (!buf && cap)) return 22;
    *received = 0;
    if (cap == 0) return 0;
    // A failure seen earlier stands: after it the library's state says
    // nothing reliable (a second read may look like a plain end).
    if (s->read_error) return s->read_error;
    char* p = static_cast<char*>(buf);
    bool checkedMode = false;
    bool blocking = false;
    int failure = 0;
    while (*received < cap && failure == 0) {
        unsigned rest = cap - *received;
        ERR_clear_error();
        int n = SSL_read(s->ssl, p + *received, rest > INT_MAX ? INT_MAX : static_cast<int>(rest));
        if (n > 0) {
            *received += static_cast<unsigned>(n);
            if (*received == cap || SSL_pending(s->ssl) > 0) continue;
            // On a blocking socket another read would wait for the peer:
            // stop once nothing more is ready.
            if (!checkedMode) {
                int fl = fcntl(SSL_get_fd(s->ssl), F_GETFL);
                blocking = fl >= 0 && !(fl & O_NONBLOCK);
                checkedMode = true;
            }
            if (blocking && !socketReadable(SSL_get_fd(s->ssl))) return 0;
            continue;
        }
        int e = SSL_get_error(s->ssl, n);
        switch (e) {
        case SSL_ERROR_NONE:
            continue;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
            return *received ? 0 : 11;
        case SSL_ERROR_ZERO_RETURN:
            DS_LOG(TAG, 10, "SSL_read failed, connection is closed!");
            failure = peerEnded(s, DSSSL_END_CLOSE_ALERT);
            break;
        case SSL_ERROR_SYSCALL: {
            int err = errno;
            if (err == EINTR) return *received ? 0 : 11;
            DS_LOG(TAG, 10, "SSL_read failed with error %d/%d", e, err);
            if (err == 0) {
                // The TCP connection ended without a close alert.
                failure = peerEnded(s, DSSSL_END_NO_ALERT);
            } else if (err == ECONNRESET || err == EPIPE) {
                failure = peerEnded(s, DSSSL_END_RESET);
            } else {
                logErrorQueue();
                failure = s->read_error = e;
            }
            break;
        }
        case SSL_ERROR_SSL:
            if (isUnexpectedEof()) {
                DS_LOG(TAG, 10, "SSL_read failed, connection closed without close alert");
                failure = peerEnded(s, DSSSL_END_NO_ALERT);
                break;
            }
            DS_LOG(TAG, 10, "SSL_read failed with error %d", e);
            logErrorQueue();
            failure = s->read_error = e;
            break;
        default:
            DS_LOG(TAG, 10, "SSL_read failed with error %d", e);
            failure = s->read_error = e;
            break;
        }
    }
    if (failure && *received == 0) return failure;
    return 0;
}

int DSSSL_end_reason(DSSSL* s) { return s ? s->end_reason : DSSSL_END_NONE; }

static int shutdownImpl(DSSSL* s, bool closeSocket) {
    if (!s) return 22;
    int fd = -1;
    if (s->ssl) {
        fd = SSL_get_fd(s->ssl);
        ERR_clear_error();
        if (!s->peer_closed) SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
        ERR_clear_error();
    }
    if (closeSocket && fd >= 0) close(fd);
    if (s->retry_copy) OPENSSL_cleanse(s->retry_copy, kWriteChunk);
    free(s->retry_copy);
    free(s);
    return 0;
}

int DSSSL_shutdown(DSSSL* s) { return shutdownImpl(s, false); }
int DSSSL_shutdown_close(DSSSL* s) { return shutdownImpl(s, true); }

bool DSSSL_has_data_tosend(DSSSL* /*s*/) { return false; }

bool DSSSL_has_data_torecv(DSSSL* s) {
    // A close or failure already seen counts too: the socket may never
    // become readable again, yet the next read reports it at once.
    return s && s->ssl && (s->read_error != 0 || SSL_pending(s->ssl) > 0);
}

int DSSSL_get_fd(DSSSL* s, int* fd) {
    if (!s || !s->session || !fd) return 22;
    int f = s->ssl ? SSL_get_fd(s->ssl) : -1;
    if (f < 0) return DSSSL_E_FAILED;
    *fd = f;
    return 0;
}

int DSSSL_set_fd(DSSSL* s, int fd) {
    if (!s || !s->session || !s->ssl) return 22;
    ERR_clear_error();
    if (!bindSocket(s->ssl, fd)) return DSSSL_E_FAILED;
    return 0;
}
