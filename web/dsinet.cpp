/*
 * Implements DSInet, an HTTPS client over one DSHTTPConnection whose state lives in DSInetImpl.
 * open resolves the gateway, or defers its name to the proxy, then builds a TLS session with the
 * configured pin, verify callback and login certificate. It connects within a budget and records a
 * DSConnectFailure when that fails. Each request gets a fresh DSHTTPRequester from prepareRequest,
 * which adds the standard headers and the jar's matching cookies; the request is then sent, its
 * headers read and its Set-Cookie values stored. The body is read by a separate call. Uploads run
 * httpStartUpload, then httpContinueUpload any number of times, then httpFinishUpload; close frees
 * everything but the current proxy.
 */
#include "web/dsinet.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/name_lookup.h"
#include "foundation/stop_request.h"
#include "web/dsinet_cookies.h"
#include "web/http_connection.h"
#include "web/http_requester.h"
#include "web/url.h"

namespace {

// Sent as User-Agent when none was set or setUserAgent got null.
const char kDefaultUserAgent[] = "dsclient/5.0";
// Budget for each send, header read and body read of ordinary requests; noteRequestFailure reports
// it as the wait's seconds.
const int kRequestSeconds = 30;
// prepareRequest sizes its Host header buffer from this.
const int kMaxHostLength = 255;  // longest DNS name, with room to spare

// kUploadSendingHead means the request head went out only partly and the next httpStartUpload call
// resumes it; kUploadStreaming means the head is out and data may follow.
enum UploadState { kUploadNone, kUploadSendingHead, kUploadStreaming };

// Milliseconds on the monotonic clock, unaffected by wall-clock changes; used for the upload
// trailer's deadline.
long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Falls back to "?" so a log line always has some address text.
void numericHost(const struct sockaddr* sa, socklen_t len, char* out, size_t size) {
    if (getnameinfo(sa, len, out, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        snprintf(out, size, "?");
}

// Resolves host and port for a TCP stream of any family into `out` (the
// first address; *count tells how many there were), logging each address;
// 0, or getaddrinfo's result (logged) when nothing resolves.
int resolve(const char* host, int port, const char* what, struct sockaddr_storage* out,
            socklen_t* outLen, int* count) {
    // The port as decimal text, the form getaddrinfo takes for its service argument.
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    // A proxy's name is the caller's text as given: the log escapes it; at
    // most 255 bytes of it are shown.
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int err = DsLookUp(host, service, &hints, &list);
    if (err != 0 || !list) {
        if (strcmp(what, "proxy") == 0)
            DS_LOG("dsinet", 10, "getaddrinfo failed to resolve proxy %.255s, err %d", host, err);
        else
            DS_LOG("dsinet", 10, "getaddrinfo failed to resolve VRX host %.255s, err %d", host,
                   err);
        if (list) freeaddrinfo(list);
        // A lookup that reports success with no list becomes EAI_NONAME, so a failure always
        // returns non-zero.
        return err != 0 ? err : EAI_NONAME;
    }
    *count = DSDistinctAddressCount(list);
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        numericHost(ai->ai_addr, ai->ai_addrlen, text, sizeof(text));
        if (strcmp(what, "proxy") == 0)
            DS_LOG("dsinet", 30, "proxy %.255s resolved to %s, port %d", host, text, port);
        else
            DS_LOG("dsinet", 30, "VRX host %.255s resolved to %s, port %d", host, text, port);
    }
    memset(out, 0, sizeof(*out));
    // Only the first address is kept and connected to; the others are only logged.
    memcpy(out, list->ai_addr, list->ai_addrlen);
    *outLen = list->ai_addrlen;
    freeaddrinfo(list);
    return 0;
}

// Texts that go inside a quoted header parameter or a multipart part
// header: no control characters and no quote.
bool safeHeaderText(const char* s) {
    // Rejects C0 controls, DEL and the double quote; bytes from 0x80 up pass, so UTF-8 file names
    // are allowed.
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f || c == '"') return false;
    }
    return true;
}

// False when DSStr cannot grow; the builders chain these with &&, so the first failure stops them.
bool appendText(DSStr& out, const char* s) { return out.append(s, static_cast<int>(strlen(s))); }

// "\r\n\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"uploaded_file\";
// filename=\"F\"\r\nContent-Type: application/octet-stream\r\n\r\n"
bool buildPartHeader(DSStr& out, const char* boundary, const char* fileName) {
    // This text is the body of the first send in httpStartUpload, so its length counts toward
    // Content-length together with the data and the trailer.
    out.clear();
    return appendText(out, "\r\n\r\n\r\n--") && appendText(out, boundary) &&
           appendText(out,
                      "\r\nContent-Disposition: form-data; name=\"uploaded_file\"; filename=\"") &&
           appendText(out, fileName) &&
           appendText(out, "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
}

// httpFinishUpload rebuilds this from its own boundary argument, while httpStartUpload counted it
// into Content-length, so both calls need the same boundary for the lengths to agree.
bool buildTrailer(DSStr& out, const char* boundary) {
    out.clear();
    return appendText(out, "\r\n--") && appendText(out, boundary) && appendText(out, "--\r\n");
}

// Null leaves the requester's default; any version other than "1.0" is refused with
// DSINET_E_UNSUPPORTED.
bool versionSupported(const char* version) { return !version || strcmp(version, "1.0") == 0; }

}  // namespace

// Everything a DSInet keeps between calls. conn and session live from an open, successful or not,
// until close. requester lives from prepareRequest until the next request or close.
struct DSInetImpl {
    _DSSSLSession* session = nullptr;
    DSHTTPConnection* conn = nullptr;
    DSHTTPRequester* requester = nullptr;
    DSProxyInfo* proxy = nullptr;
    // A proxy replaced while the connection still points at it; freed by
    // close().
    DSProxyInfo* retiredProxy = nullptr;
    DSStr host;
    DSStr certHash;
    int port = 0;
    int scheme = DSUrl::kSchemeHttps;
    DSStr userAgent;
    DSInetCookieJar jar;
    const void* loginCert = nullptr;
    unsigned long flags = 0;
    void* serverCert = nullptr;
    CertVerifyMethod verifyMethod = CertVerifyMethodHash;
    DSInet::VerifyFunction verifyFn = nullptr;
    void* verifyContext = nullptr;
    UploadState upload = kUploadNone;
    DSConnectFailure failure;
    DSRequestFailure requestFailure;
};

namespace {

// Sits in the TLS session's platform-store slot and forwards to the
// caller's verify function with the caller's context.
bool verifyAdapter(_DSSSLSession*, void* context, void* chain, int count, int* error) {
    // context is the DSInetImpl that open handed to DSSSL_set_cert_verify_context; without a
    // verify function the chain is rejected.
    DSInetImpl* impl = static_cast<DSInetImpl*>(context);
    if (!impl || !impl->verifyFn) return false;
    return impl->verifyFn(impl->verifyContext, static_cast<_cert_chain_entry*>(chain), count,
                          error);
}

}  // namespace

// m_impl is allocated once here and freed only by the destructor.
DSInet::DSInet(const char* userAgent, bool fips) : m_impl(new DSInetImpl), m_fips(fips) {
    setUserAgent(userAgent);
}

DSInet::DSInet(bool fips) : DSInet(nullptr, fips) {}

DSInet::~DSInet() {
    // close runs first, so the connection is gone before both proxies it might point at are
    // deleted.
    close();
    delete m_impl->proxy;
    delete m_impl->retiredProxy;
    delete m_impl;
}

int DSInet::setUserAgent(const char* userAgent) {
    if (userAgent)
        m_impl->userAgent.assign(userAgent);
    else
        m_impl->userAgent.clear();
    return 0;
}

int DSInet::setCertHash(const char* hash) {
    if (hash)
        m_impl->certHash.assign(hash);
    else
        m_impl->certHash.clear();
    return 0;
}

int DSInet::setCertVerifyMethod(CertVerifyMethod method) {
    m_impl->verifyMethod = method;
    return 0;
}

int DSInet::setCertVerifyFunction(VerifyFunction fn, void* context) {
    m_impl->verifyFn = fn;
    m_impl->verifyContext = context;
    return 0;
}

int DSInet::setLoginCertContext(const void* sslWithClientCert) {
    m_impl->loginCert = sslWithClientCert;
    return 0;
}

int DSInet::setProxy(const char* host, int port, const char* user, const char* password) {
    // The open connection keeps using its proxy until close().
    if (m_impl->conn && m_impl->conn->proxy && m_impl->conn->proxy == m_impl->proxy) {
        delete m_impl->retiredProxy;
        m_impl->retiredProxy = m_impl->proxy;
    } else {
        delete m_impl->proxy;
    }
    m_impl->proxy = nullptr;
    // All four arguments empty deletes the proxy setting; the old proxy was already released
    // above.
    if (!host && port == 0 && !user && !password) {
        DS_LOG("dsinet", 50, "proxy settings deleted");
        return 0;
    }
    struct sockaddr_storage addr;
    socklen_t addrLen = 0;
    int count = 0;
    if (!host || !*host || port < 1 || port > 65535 ||
        resolve(host, port, "proxy", &addr, &addrLen, &count) != 0)
        return DSINET_E_RESOLVE;

    // "DOMAIN\user" carries the domain before the first backslash.
    DSStr domain;
    const char* name = user;
    // For example, "CORP\alice" gives domain "CORP" and name "alice"; without a backslash the
    // domain is null and the name is the whole user.
    const char* backslash = user ? strchr(user, '\\') : nullptr;
    if (backslash) {
        domain.assign(user, static_cast<int>(backslash - user));
        name = backslash + 1;
    }
    m_impl->proxy = new DSProxyInfo(reinterpret_cast<struct sockaddr*>(&addr),
                                    static_cast<int>(addrLen), name, password,
                                    backslash ? domain.c_str() : nullptr);
    return 0;
}

int DSInet::setBlocking(bool blocking) {
    if (!m_impl->conn) return 0;
    // Without a connection this succeeds and changes nothing; open always makes its socket
    // non-blocking.
    return m_impl->conn->set_nonblocking(!blocking);
}

int DSInet::open(DSUrl& url, const struct sockaddr* local, int localLength, unsigned long flags,
                 unsigned int seconds) {
    return open(url.getHost(), url.getPort(), url.getScheme(), local, localLength, flags,
                seconds);
}

int DSInet::open(DSUrl& url, unsigned long flags, unsigned int localIPv4, unsigned int seconds) {
    return open(url.getHost(), url.getPort(), url.getScheme(), flags, localIPv4, seconds);
}

int DSInet::open(const char* host, int port, int scheme, unsigned long flags,
                 unsigned int localIPv4, unsigned int seconds) {
    // Port 0 leaves the local port to the system; localIPv4 is stored in sin_addr as given, so it
    // must already be in network byte order.
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localIPv4;
    return open(host, port, scheme, reinterpret_cast<struct sockaddr*>(&local),
                static_cast<int>(sizeof(local)), flags, seconds);
}

int DSInet::open(const char* host, int port, int scheme, const struct sockaddr* local,
                 int localLength, unsigned long flags, unsigned int seconds) {
    // The host goes into the Host header and the CONNECT request as it
    // stands: anything but a name or an address is refused, never cut.
    if (!DSUrl::validHost(host) || port < 1 || port > 65535) {
        DS_LOG("dsinet", 10, "refusing host %.90s, port %d", host, port);
        // The failure record is overwritten only when no connection is open, so a live
        // connection's last failure stays readable.
        if (!m_impl->conn) {
            m_impl->failure = DSConnectFailure();
            m_impl->failure.cause = DSConnectCause::kUnresolved;
            m_impl->failure.code = EAI_NONAME;
        }
        return DSINET_E_RESOLVE;
    }
    // A second open must leave the live connection's target alone.
    if (m_impl->conn) return DSINET_E_ALREADY_OPEN;
    // Cleared before any later step, so lastOpenFailure describes only this attempt.
    m_impl->failure = DSConnectFailure();
    m_impl->host.assign(host);
    m_impl->port = port;
    m_impl->scheme = scheme;

    struct sockaddr_storage remote;
    socklen_t remoteLen = 0;
    int remoteCount = 0;
    memset(&remote, 0, sizeof(remote));
    if (m_impl->proxy) {
        // The proxy resolves the gateway's name from the CONNECT request.
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&remote);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<unsigned short>(port));
        remoteLen = sizeof(*sin);
    } else if (int err = resolve(host, port, "VRX host", &remote, &remoteLen, &remoteCount)) {
        m_impl->failure.cause = DSConnectCause::kUnresolved;
        m_impl->failure.code = err;
        return DSINET_E_RESOLVE;
    }

    m_impl->flags = flags;
    // Tested after resolving, so another scheme costs a lookup but creates no session or
    // connection.
    if (scheme != DSUrl::kSchemeHttps) return DSINET_E_UNSUPPORTED;

    _DSSSLSession* session = new _DSSSLSession();
    if (m_impl->loginCert)
        DSSSL_set_login_cert_context(session, const_cast<void*>(m_impl->loginCert));
    if (!m_impl->certHash.empty()) DSSSL_set_cert_hash(session, m_impl->certHash.c_str());
    if (DSSSL_init(session, m_fips) != 0) {
        delete session;
        return DSINET_E_SSL_INIT;
    }
    if (flags & kFlagIgnoreCertCheck) DSSSL_set_ignore_cert_check(session, true);
    if (m_impl->verifyFn) {
        if (DSSSL_set_cert_verify_funcCAPI(session, verifyAdapter) != 0) {
            DSSSL_free(session);
            delete session;
            return DSINET_E_SSL_INIT;
        }
        // The impl is the context verifyAdapter receives; it lives as long as this DSInet.
        DSSSL_set_cert_verify_context(session, m_impl);
    }
    m_impl->session = session;

    DSHTTPConnection* conn =
        new DSHTTPConnection(reinterpret_cast<struct sockaddr*>(&remote),
                             static_cast<int>(remoteLen), host, local, local ? localLength : 0);
    // The connection borrows the session and the proxy; close and setProxy keep both alive while
    // it exists.
    conn->session = session;
    conn->proxy = m_impl->proxy;
    conn->set_nonblocking(true);
    // Stored before connecting, so a failed connect still leaves the connection in place until
    // close, and another open returns DSINET_E_ALREADY_OPEN until then.
    m_impl->conn = conn;

    // Budgets above INT_MAX seconds are clamped, for example UINT_MAX becomes INT_MAX.
    int budget = seconds > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(seconds);
    if (conn->timed_connect(budget) == DSHTTP_COMPLETE) return 0;
    int code = 0;
    int kind = conn->get_error(&code);
    // A proxy counts as in use only when it has an address; only then can the failure be placed at
    // the proxy.
    bool viaProxy = conn->proxy && conn->proxy->has_address();
    m_impl->failure = DSClassifyConnectFailure(kind, code, conn->failed_state, viaProxy,
                                               conn->presented_pin, conn->peer_not_tls);
    // Where the connection went: the proxy's address for a failure on the
    // way to it; the gateway's when no proxy stands between (the proxy
    // resolves the gateway's name itself).
    if (m_impl->failure.atProxy && conn->proxy)
        DSConnectFailureNoteAddress(&m_impl->failure,
                                    reinterpret_cast<struct sockaddr*>(&conn->proxy->addr),
                                    sizeof conn->proxy->addr, 1);
    else if (!viaProxy)
        DSConnectFailureNoteAddress(&m_impl->failure, reinterpret_cast<struct sockaddr*>(&remote),
                                    remoteLen, remoteCount);
    // Only proxy authentication gets its own return code; every other failure, TLS ones included,
    // returns DSINET_E_CONNECT with details in lastOpenFailure.
    if (kind == DSHTTP_CONN_ERR_PROXY_AUTH) {
        DS_LOG("dsinet", 10, "failed to connect to (%s) proxy credentials needed", host);
        return DSINET_E_PROXY_AUTH;
    }
    DS_LOG("dsinet", DsStopAwareLevel(10), "failed to connect to (%s) error %d", host, code);
    return DSINET_E_CONNECT;
}

int DSInet::close() {
    // Frees the requester, then the connection, then the session the connection used, and finally
    // the retired proxy once nothing points at it; the current proxy is kept for the next open.
    delete m_impl->requester;
    m_impl->requester = nullptr;
    if (m_impl->conn) {
        m_impl->conn->disconnect();
        delete m_impl->conn;
        m_impl->conn = nullptr;
    }
    if (m_impl->session) {
        DSSSL_free(m_impl->session);
        delete m_impl->session;
        m_impl->session = nullptr;
    }
    delete m_impl->retiredProxy;
    m_impl->retiredProxy = nullptr;
    m_impl->jar.reset();
    m_impl->upload = kUploadNone;
    return 0;
}

bool DSInet::isOpen() const { return m_impl->conn != nullptr; }

// -1 when not open; the descriptor can change when a request opens a new connection, which
// httpStartUpload accounts for.
int DSInet::getSocket() const { return m_impl->conn ? m_impl->conn->sock : -1; }

int DSInet::prepareRequest(const char* method, const char* uri, const char* version,
                           const char* referer, const char* accept, const _DSPair* extra,
                           const char* contentLength) {
    if (!m_impl->conn) return DSINET_E_NOT_OPEN;
    if (!method || !uri) return DSINET_E_ARGUMENT;
    if (!connectionReusable()) {
        // What is left of the previous exchange (an unread body, a request
        // half sent, bytes nobody asked for) must never be read as the next
        // response: the request goes out on a new connection.
        DS_LOG("dsinet", 40, "previous exchange unfinished: new connection for the next request");
        m_impl->conn->setKeepAlive(false);
    }
    delete m_impl->requester;
    m_impl->upload = kUploadNone;
    // Each request gets a fresh requester, so the previous request's headers and cookies never
    // carry over.
    DSHTTPRequester* req = new DSHTTPRequester(nullptr);
    m_impl->requester = req;

    char host[kMaxHostLength + 3];
    // The Host header uses the name given to open, not the resolved address.
    DSHTTP_bracket_host(m_impl->host.c_str(), host, static_cast<int>(sizeof(host)));

    // Results are ORed so every header is attempted, and any single failure makes the whole call
    // DSINET_E_ARGUMENT.
    int bad = req->set_method(method) | req->set_uri(uri);
    if (version) bad |= req->set_version(version);
    bad |= req->add_request_header("Host", host);
    bad |= req->add_request_header("Accept", accept ? accept : "*/*");
    bad |= req->add_request_header("Accept-Language", "en-us");
    if (!(m_impl->flags & kFlagNoConnectionHeader))
        bad |= req->add_request_header("Connection", "Keep-Alive");
    bad |= req->add_request_header(
        "User-Agent", m_impl->userAgent.empty() ? kDefaultUserAgent : m_impl->userAgent.c_str());
    if (referer) bad |= req->add_request_header("Referer", referer);
    // extra ends at the first entry with a null name; a null value sends an empty header.
    for (const _DSPair* pair = extra; pair && pair->name; ++pair)
        bad |= req->add_request_header(pair->name, pair->value ? pair->value : "");

    const bool https = m_impl->scheme == DSUrl::kSchemeHttps;
    for (DSInetCookie* c = m_impl->jar.first(); c; c = m_impl->jar.next()) {
        // Only cookies that DSInetCookieJar::matches accepts for this uri and scheme are sent.
        if (!DSInetCookieJar::matches(*c, uri, https)) continue;
        // DSID goes out with "; path=/; secure" appended, so value abc is sent as "abc; path=/;
        // secure"; if the append fails, the request is marked bad.
        if (strcmp(c->name.c_str(), "DSID") == 0) {
            DSStr value(c->value);
            bool ok = appendText(value, "; path=/; secure");
            bad |= ok ? req->add_request_cookie("DSID", value.c_str()) : 1;
        } else {
            bad |= req->add_request_cookie(c->name.c_str(), c->value.c_str());
        }
    }
    if (contentLength) bad |= req->add_request_header("Content-length", contentLength);
    return bad ? DSINET_E_ARGUMENT : 0;
}

bool DSInet::connectionReusable() const {
    const DSHTTPRequester* req = m_impl->requester;
    DSHTTPConnection* conn = m_impl->conn;
    // A response still being read leaves unread bytes on the connection.
    if (req && !req->response_complete()) return false;
    if (conn->state != DSHTTP_STATE_CONNECTED || conn->sock < 0 || !conn->ssl)
        return true;  // the next request connects anew anyway
    // An idle connection has nothing to deliver: decrypted bytes waiting,
    // or a close or failure already seen, end it.
    if (conn->has_pending_data()) return false;
    struct pollfd p = {conn->sock, POLLIN, 0};
    // Nothing readable right away: the idle connection can be reused.
    if (poll(&p, 1, 0) == 0) return true;
    // Readable while idle: TLS housekeeping (a session ticket) is fine;
    // bytes that no request asked for, or the peer's close, are not. One
    // read that never waits tells which.
    int flags = fcntl(conn->sock, F_GETFL);
    bool blocking = flags >= 0 && !(flags & O_NONBLOCK);
    // The socket is non-blocking only for this one read and is restored afterwards, so the check
    // never waits.
    if (blocking) fcntl(conn->sock, F_SETFL, flags | O_NONBLOCK);
    char byte;
    unsigned got = 0;
    int r = DSSSL_recv(conn->ssl, &byte, 1, &got);
    if (blocking) fcntl(conn->sock, F_SETFL, flags);
    // Reusable only for result 11 with no byte read; a byte, a close or any other result ends the
    // connection.
    return r == 11 && got == 0;
}

void DSInet::takeCookies() {
    // At most 10 Set-Cookie values are asked for; any beyond that are not stored.
    char* values[10];
    int n = m_impl->requester->get_all_response_header_values("Set-Cookie", values, 10);
    for (int i = 0; i < n; ++i) m_impl->jar.setFromHeader(values[i]);
}

// The response accessors need an open connection and a requester from an earlier request.
int DSInet::checkResponse() const {
    if (!m_impl->conn) return DSINET_E_NOT_OPEN;
    if (!m_impl->requester) return DSINET_E_REQUEST;
    return 0;
}

int DSInet::httpSendRequest(const char* method, const char* uri, const char* version,
                            const char* referer, unsigned long, const char* accept,
                            const _DSPair* extra, const char* body, int bodyLength) {
    if (!versionSupported(version)) return DSINET_E_UNSUPPORTED;
    if (!m_impl->conn) return DSINET_E_NOT_OPEN;
    // The requester sends the body up to its NUL; take exactly bodyLength
    // bytes so that "Content-length" and the bytes on the wire agree.
    DSStr bodyCopy;
    char lengthText[16];
    if (body) {
        // A NUL among the first bodyLength bytes is refused because the requester would stop
        // there; bodyLength 0 sends "Content-length: 0".
        if (bodyLength < 0 || memchr(body, '\0', static_cast<size_t>(bodyLength)))
            return DSINET_E_ARGUMENT;
        if (!bodyCopy.assign(body, bodyLength)) return DSINET_E_ARGUMENT;
        snprintf(lengthText, sizeof(lengthText), "%d", bodyLength);
    }
    int rc = prepareRequest(method, uri, version, referer, accept, extra,
                            body ? lengthText : nullptr);
    if (rc != 0) return rc;

    DSHTTPRequester* req = m_impl->requester;
    int code = 0;
    // Reset for each request, so lastRequestFailure tells only about this one.
    m_impl->requestFailure = DSRequestFailure();
    int r = req->timed_request(m_impl->conn, body ? bodyCopy.c_str() : nullptr, kRequestSeconds);
    if (r != DSHTTP_COMPLETE) {
        req->get_error(&code);
        DS_LOG("dsinet", DsStopAwareLevel(10), "failed to issue HTTP request. Error %d", code);
        noteRequestFailure(DSRequestStage::kSending, r, code);
        return DSINET_E_REQUEST;
    }
    r = req->get_response_headers(m_impl->conn, kRequestSeconds);
    if (r != DSHTTP_COMPLETE) {
        req->get_error(&code);
        DS_LOG("dsinet", DsStopAwareLevel(10), "failed to get HTTP response headers. Error %d",
               code);
        noteRequestFailure(DSRequestStage::kAwaitingAnswer, r, code);
        return DSINET_E_REQUEST;
    }
    // Cookies are stored once the headers arrive, so the next prepareRequest can send them.
    takeCookies();
    return 0;
}

int DSInet::httpGetResponseCode(int* code) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    if (!code) return DSINET_E_ARGUMENT;
    *code = m_impl->requester->get_status_code();
    return 0;
}

int DSInet::httpGetResponseHeader(const char* name, char* buffer, int size) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    if (!name || !buffer) return DSINET_E_ARGUMENT;
    const char* value = m_impl->requester->get_response_header_value(name);
    if (!value) return DSINET_E_NOT_FOUND;
    size_t len = strlen(value);
    if (size < 0 || static_cast<size_t>(size) < len + 1) return DSINET_E_BUFFER;
    memcpy(buffer, value, len + 1);
    return 0;
}

int DSInet::httpGetResponseHeaders(const char* name, char** values, int& count) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    if (!name || !values || count < 0) return DSINET_E_ARGUMENT;
    count = m_impl->requester->get_all_response_header_values(name, values, count);
    return 0;
}

int DSInet::httpGetContentType(DSStr& out) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    const char* value = m_impl->requester->get_response_header_value("Content-Type");
    if (!value) return DSINET_E_NOT_FOUND;
    if (strlen(value) >= 1024) return DSINET_E_BUFFER;
    out.assign(value);
    return 0;
}

int DSInet::httpGetContentLength(int& length) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    // -1 is what stays when the header is missing, too long or out of range.
    length = -1;
    const char* value = m_impl->requester->get_response_header_value("Content-Length");
    if (!value) return DSINET_E_NOT_FOUND;
    if (strlen(value) >= 32) return DSINET_E_BUFFER;
    errno = 0;
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    // Where long is 64-bit, 3000000000 parses without ERANGE but is refused here by the INT_MAX
    // test.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return DSINET_E_BUFFER;
    length = static_cast<int>(v);
    return 0;
}

int DSInet::httpRecvResponse(DSStr& body) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    int r = m_impl->requester->get_response_body(m_impl->conn, body, kRequestSeconds);
    if (r != DSHTTP_COMPLETE) {
        int code = 0;
        m_impl->requester->get_error(&code);
        DS_LOG("dsinet", 10, "failed to get HTTP response body. Error %d", code);
        noteRequestFailure(DSRequestStage::kReadingBody, r, code);
        return DSINET_E_BODY;
    }
    return 0;
}

int DSInet::httpRecv(char* buffer, int size, int& received) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    if (!buffer || size < 0) return DSINET_E_ARGUMENT;
    int filled = 0;
    int r = m_impl->requester->get_response_body(m_impl->conn, buffer, size, &filled,
                                                 kRequestSeconds);
    // Set even on failure, so the caller learns how many bytes did arrive.
    received = filled;
    if (r == DSHTTP_COMPLETE) return 0;
    // The body did not end within this call: a distinct code, and no request failure is recorded.
    if (r == DSHTTP_IN_PROGRESS) return DSINET_E_BODY_TRUNCATED;
    int code = 0;
    m_impl->requester->get_error(&code);
    DS_LOG("dsinet", 10, "failed to get HTTP response body. Error %d", code);
    noteRequestFailure(DSRequestStage::kReadingBody, r, code);
    return DSINET_E_BODY;
}

int DSInet::httpSetCookies(const char* text, const char* path) {
    if (!text) return DSINET_E_ARGUMENT;
    return m_impl->jar.load(text, path) ? 0 : DSINET_E_ARGUMENT;
}

int DSInet::httpSetCookie(const char* name, const char* path, const char* value) {
    if (!name || !value) return DSINET_E_ARGUMENT;
    return m_impl->jar.set(name, value, path, nullptr, false) ? 0 : DSINET_E_ARGUMENT;
}

int DSInet::httpGetCookie(const char* name, const char*, DSStr& out) {
    if (!m_impl->conn) return DSINET_E_NOT_OPEN;
    // A null name returns the whole jar as text.
    if (!name) return m_impl->jar.text(out) ? 0 : DSINET_E_BUFFER;
    DSInetCookie* cookie = m_impl->jar.find(name);
    if (!cookie) return DSINET_E_NOT_FOUND;
    out = cookie->value;
    return 0;
}

int DSInet::httpStartUpload(const char* uri, const char* version, const char* boundary,
                            int* socket, const char* fileName, const char* referer,
                            unsigned long, const char* accept, const _DSPair* extra,
                            unsigned int dataLength) {
    DSHTTPRequester* req = m_impl->requester;
    // While the head is only partly sent, a call just resumes that send and ignores every other
    // argument.
    if (m_impl->upload == kUploadSendingHead && req && m_impl->conn) {
        int r = req->timed_request(m_impl->conn, nullptr, kRequestSeconds);
        m_impl->upload = r == DSHTTP_COMPLETE      ? kUploadStreaming
                         : r == DSHTTP_IN_PROGRESS ? kUploadSendingHead
                                                   : kUploadNone;
        return r;
    }

    char defaultName[32];
    if (!fileName) {
        // Without a file name a random hex one is made, for example "dsHTTPUpload_1a2b3c4d"; if
        // random bytes fail, the upload is refused.
        unsigned int random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof(random)) != 1)
            return DSINET_E_ARGUMENT;
        snprintf(defaultName, sizeof(defaultName), "dsHTTPUpload_%x", random);
        fileName = defaultName;
    }
    DSStr partHeader, trailer;
    if (!boundary || !safeHeaderText(boundary) || !safeHeaderText(fileName) ||
        !buildPartHeader(partHeader, boundary, fileName) || !buildTrailer(trailer, boundary))
        return DSINET_E_ARGUMENT;
    if (!versionSupported(version)) return DSINET_E_UNSUPPORTED;

    char lengthText[32];
    // Summed in 64 bits so a dataLength near UINT_MAX cannot wrap; with boundary "B" and file "F"
    // the part header is 121 bytes and the trailer 9, so 1000 data bytes give "1130".
    unsigned long long total = static_cast<unsigned long long>(dataLength) +
                               static_cast<unsigned long long>(partHeader.length()) +
                               static_cast<unsigned long long>(trailer.length());
    snprintf(lengthText, sizeof(lengthText), "%llu", total);
    int rc = prepareRequest("POST", uri, version, referer, accept, extra, lengthText);
    if (rc != 0) return rc;
    req = m_impl->requester;
    DSStr contentType;
    if (!appendText(contentType, "multipart/form-data, boundary=") ||
        !appendText(contentType, boundary) ||
        req->add_request_header("Content-type", contentType.c_str()) != 0)
        return DSINET_E_ARGUMENT;

    // The part header is the body of this send; the file data follows through httpContinueUpload.
    int r = req->timed_request(m_impl->conn, partHeader.c_str(), kRequestSeconds);
    // The socket is reported once the request went out: sending may have
    // replaced a connection that the previous response closed.
    if (socket) *socket = m_impl->conn->sock;
    // Complete moves on to streaming, in progress keeps the head to resume, and anything else ends
    // the upload.
    m_impl->upload = r == DSHTTP_COMPLETE      ? kUploadStreaming
                     : r == DSHTTP_IN_PROGRESS ? kUploadSendingHead
                                               : kUploadNone;
    return r;
}

int DSInet::httpContinueUpload(const char* data, unsigned int length, unsigned int* sent) {
    int rc = checkResponse();
    if (rc != 0) return rc;
    if (!data || !sent) return DSINET_E_ARGUMENT;
    // Returns continue_request's result unchanged; httpFinishUpload reads EAGAIN as a partial send
    // with *sent bytes taken.
    return m_impl->requester->continue_request(m_impl->conn, data, length, sent);
}

int DSInet::httpFinishUpload(const char* boundary, int* status, int seconds) {
    if (!m_impl->conn) return DSINET_E_NOT_OPEN;
    DSStr trailer;
    if (!boundary || !safeHeaderText(boundary) || !buildTrailer(trailer, boundary))
        return DSINET_E_ARGUMENT;
    DSHTTPRequester* req = m_impl->requester;
    if (!req) return DSINET_E_REQUEST;
    // Cleared at once, so even a failed finish leaves no head to resume.
    m_impl->upload = kUploadNone;

    // The trailer must go out whole, however often the socket is full.
    const long long deadline = monotonicMs() + (seconds > 0 ? seconds : 0) * 1000LL;
    const char* rest = trailer.c_str();
    unsigned int left = static_cast<unsigned int>(trailer.length());
    for (;;) {
        unsigned int sent = 0;
        int r = req->continue_request(m_impl->conn, rest, left, &sent);
        if (r == 0) break;
        // A partial send advances through the trailer; for example, 4 of 9 bytes sent leaves 5,
        // which go out once POLLOUT is reported.
        if (r == EAGAIN && sent <= left) {
            rest += sent;
            left -= sent;
            DS_LOG("dsinet", 40, "upload trailer waits for room, %u bytes left", left);
            long long wait = deadline - monotonicMs();
            if (wait > 0) {
                struct pollfd pfd = {m_impl->conn->sock, POLLOUT, 0};
                // Readiness is not checked: after a poll time-out the loop sends again, and the
                // next EAGAIN finds the deadline passed.
                if (poll(&pfd, 1, static_cast<int>(wait)) >= 0 || errno == EINTR) continue;
                r = errno;
            } else {
                r = ETIMEDOUT;
            }
        }
        DS_LOG("dsclient", 10, "httpContinueUpload failed with code %d", r);
        return r;
    }

    // Only the headers: the body stays for httpRecvResponse / httpRecv.
    if (req->get_response_headers(m_impl->conn, seconds) != DSHTTP_COMPLETE) {
        int code = 0;
        req->get_error(&code);
        DS_LOG("dsinet", 10, "failed to read HTTP response. Error %d", code);
        return DSINET_E_REQUEST;
    }
    takeCookies();
    if (status) *status = req->get_status_code();
    return 0;
}

const DSConnectFailure& DSInet::lastOpenFailure() const { return m_impl->failure; }

const DSRequestFailure& DSInet::lastRequestFailure() const { return m_impl->requestFailure; }

void DSInet::noteRequestFailure(DSRequestStage stage, int result, int code) {
    DSRequestFailure& f = m_impl->requestFailure;
    f.stage = stage;
    // A step still in progress when its call returns has used up its
    // budget: that is a time-out, whatever the last wait reported.
    f.code = result == DSHTTP_IN_PROGRESS ? 110 : code;
    // The budget recorded is the fixed per-step one, for example 30 when a header wait ran out.
    f.seconds = kRequestSeconds;
}

void* DSInet::getServerCert() const { return m_impl->serverCert; }
