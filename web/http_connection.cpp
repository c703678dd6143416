// DSHTTPConnection: TCP, proxy CONNECT and TLS as one resumable state
// machine (see http_connection.h for the contract).
#include "web/http_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/mempool.h"
#include "foundation/stop_request.h"
#include "foundation/sockaddr_length.h"
#include "foundation/strutil.h"
#include "foundation/user_socket.h"
#include "web/deadline.h"
#include "web/http_requester.h"
#include "web/url.h"

// Tag for every DS_LOG line in this file; messages logged at level 50 are the step-by-step trace.
#define TAG "http_connection"

using dsweb::msLeft;

namespace {

// Port in host byte order for IPv4 and IPv6. Any other family, such as an all-zero storage, gives
// 0. The CONNECT target and the address logs both use this.
int addrPort(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

// Numeric host text of an address, or null.
const char* numericHost(const struct sockaddr_storage& a, char* buf, size_t size) {
    // A zero length means sockaddrLength does not handle the family, so null is returned and
    // callers print "(null)" instead.
    socklen_t len = sockaddrLength(a);
    if (len == 0) return nullptr;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, buf, static_cast<socklen_t>(size),
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return nullptr;
    return buf;
}

void logAddress(const char* what, const struct sockaddr_storage& a) {
    // The level is checked first so that getnameinfo runs only when the line will actually be
    // written.
    if (!DSLogWouldWrite(DSLogGetDefault(), 50)) return;
    char host[NI_MAXHOST];
    const char* h = numericHost(a, host, sizeof(host));
    DS_LOG(TAG, 50, "%s Address: ip=%s, port=%d, familiy=%d", what, h ? h : "(null)",
           addrPort(a), a.ss_family);
}

bool localAddressBinds(const struct sockaddr_storage& a) {
    // An all-zero IPv4 or IPv6 address is the wildcard: open_socket skips bind and the kernel
    // picks the source. Other families never bind.
    static const unsigned char kZero[16] = {};
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr != 0;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, kZero, 16) != 0;
    return false;
}

// The storage is zeroed first, so a null source, a length of zero or below, or a length larger
// than sockaddr_storage leaves an all-zero address. An oversized source is not truncated.
void copyAddr(struct sockaddr_storage* dst, const struct sockaddr* src, int len) {
    memset(dst, 0, sizeof(*dst));
    if (src && len > 0 && len <= static_cast<int>(sizeof(*dst)))
        memcpy(dst, src, static_cast<size_t>(len));
}

// Step results inside the machine: a DSHTTP_ result, or go on with the
// next state.
constexpr int kContinue = -1;

}  // namespace

void DSHTTP_bracket_host(const char* host, char* out, int size) {
    if (!out || size <= 0) return;
    out[0] = '\0';
    if (!host) return;
    if (!strchr(host, ':')) {
        snprintf(out, static_cast<size_t>(size), "%s", host);
        return;
    }
    // Only mixed texts take the numeric round trip; a pure IPv6 text is bracketed exactly as
    // given.
    if (strchr(host, '.')) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_family = AF_UNSPEC;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            char text[NI_MAXHOST];
            int rc = getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof(text), nullptr, 0,
                                 NI_NUMERICHOST);
            freeaddrinfo(res);
            if (rc == 0) {
                snprintf(out, static_cast<size_t>(size), "[%s]", text);
                return;
            }
        }
    }
    snprintf(out, static_cast<size_t>(size), "[%s]", host);
}

// Both addresses are copied into owned storage, so the caller's sockaddr buffers need not outlive
// the object. drain_bytes starts at -1, meaning unknown.
DSHTTPConnection::DSHTTPConnection(const struct sockaddr* remote, int remoteLength,
                                   const char* host, const struct sockaddr* local,
                                   int localLength)
    : sock(-1),
      ssl(nullptr),
      session(nullptr),
      proxy(nullptr),
      drain_bytes(-1),
      proxy_closes(false),
      auth_step(0),
      auth_scheme(0),
      read_wanted(false),
      write_wanted(false),
      keep_alive(true),
      nonblocking(false),
      handshake_steps(false),
      remote_addr(),
      local_addr(),
      hostname(host ? strdup(host) : nullptr),
      requester(nullptr),
      pool(nullptr),
      error_kind(0),
      error_code(0),
      state(DSHTTP_STATE_START),
      failed_state(DSHTTP_STATE_START),
      presented_pin(),
      peer_not_tls(false) {
    copyAddr(&remote_addr, remote, remoteLength);
    copyAddr(&local_addr, local, localLength);
}

// The port is stored without conversion, so it must already be in network order. The local port
// stays 0, so bind, if it happens, lets the kernel choose one.
DSHTTPConnection::DSHTTPConnection(unsigned int address, unsigned short port, const char* host,
                                   unsigned int localAddress)
    : DSHTTPConnection(nullptr, 0, host, nullptr, 0) {
    sockaddr_in* r = reinterpret_cast<sockaddr_in*>(&remote_addr);
    r->sin_family = AF_INET;
    r->sin_port = port;
    r->sin_addr.s_addr = address;
    sockaddr_in* l = reinterpret_cast<sockaddr_in*>(&local_addr);
    l->sin_family = AF_INET;
    l->sin_addr.s_addr = localAddress;
}

// ssl is not touched here. The requester is deleted before the pool it was built over.
DSHTTPConnection::~DSHTTPConnection() {
    free(hostname);
    if (sock != -1) close(sock);
    delete requester;
    delete pool;
}

// The copy is made before the old name is freed, so an allocation failure keeps the previous name.
// A null host clears the name.
int DSHTTPConnection::set_hostname(const char* host) {
    char* copy = host ? strdup(host) : nullptr;
    if (host && !copy) return DSHTTP_ERROR;
    free(hostname);
    hostname = copy;
    return 0;
}

// The descriptor is changed only when a socket is open and the mode differs. Otherwise only the
// flag is recorded, and open_socket applies it to the next socket.
int DSHTTPConnection::set_nonblocking(bool nb) {
    if (sock >= 0 && nb != nonblocking) {
        int fl = fcntl(sock, F_GETFL);
        if (fl < 0 || fcntl(sock, F_SETFL, nb ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) < 0)
            return fail(DSHTTP_CONN_ERR_SYSTEM, errno);
    }
    nonblocking = nb;
    return 0;
}

// A zero-timeout poll; the socket counts as usable only if POLLOUT is set. keep_alive false or
// state START always report false, which makes do_connect start over.
bool DSHTTPConnection::is_connected() {
    if (!keep_alive || state == DSHTTP_STATE_START || sock < 0) return false;
    struct pollfd p = {sock, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// The TLS layer is shut down only while a socket is open. keep_alive is set back to true so the
// next do_connect may reuse the new connection.
void DSHTTPConnection::disconnect() {
    if (sock >= 0) {
        if (ssl) DSSSL_shutdown(ssl);
        ssl = nullptr;
        close(sock);
        sock = -1;
    }
    state = DSHTTP_STATE_START;
    keep_alive = true;
}

bool DSHTTPConnection::has_pending_data() const { return ssl && DSSSL_has_data_torecv(ssl); }

bool DSHTTPConnection::proxy_in_use() const { return proxy && proxy->has_address(); }

// Records the state in which the failure happened before any later disconnect resets state to
// START. Returns DSHTTP_ERROR so callers can write return fail(...).
int DSHTTPConnection::fail(int kind, int code) {
    error_kind = kind;
    error_code = code;
    failed_state = state;
    return DSHTTP_ERROR;
}

// Wraps the current socket, resuming the stored session. Any nonzero result becomes error kind 5
// with that code.
bool DSHTTPConnection::create_ssl_connection() {
    int r = DSSSL_create(&ssl, session, sock);
    if (r != 0) {
        fail(DSHTTP_CONN_ERR_SSL, r);
        return false;
    }
    return true;
}

// A connection that is not usable is torn down, so step begins at START. The wanted flags are
// cleared so the previous call's flags cannot carry over. On error the socket is closed, except
// after a proxy-credential failure, which leaves the socket and state as they are.
int DSHTTPConnection::do_connect() {
    if (!is_connected()) {
        if (state != DSHTTP_STATE_START) DS_LOG(TAG, 50, "is_connected failed: state %d", state);
        disconnect();
    }
    read_wanted = write_wanted = false;
    int r = step();
    if (r == DSHTTP_ERROR && sock >= 0 && error_kind != DSHTTP_CONN_ERR_PROXY_AUTH) {
        DS_LOG(TAG, 50, "do_connect error: state %d, err %d", state, error_kind);
        disconnect();
    }
    return r;
}

// Each case either returns COMPLETE, IN_PROGRESS or ERROR, or sets the next state and loops. The
// order is START, optionally TCP_CONNECTING, then PROXY_SEND, PROXY_READ, PROXY_HANDLE, then
// SSL_CONNECT and CONNECTED. Without a proxy, after_tcp_connect jumps straight from the TCP states
// to SSL_CONNECT.
int DSHTTPConnection::step() {
    for (;;) {
        int r = kContinue;
        switch (state) {
        case DSHTTP_STATE_START:
            DS_LOG(TAG, 50, "Entering state_start_connection");
            r = open_socket();
            // A non-blocking connect is under way; completion shows up as writability, after which
            // TCP_CONNECTING collects the result.
            if (r == DSHTTP_IN_PROGRESS) {
                state = DSHTTP_STATE_TCP_CONNECTING;
                write_wanted = true;
                return r;
            }
            if (r == DSHTTP_ERROR) return r;
            r = after_tcp_connect();
            break;
        case DSHTTP_STATE_TCP_CONNECTING: {
            DS_LOG(TAG, 50, "Entering state_continue_connection");
            int err = 0;
            socklen_t len = sizeof(err);
            // SO_ERROR holds the outcome of the asynchronous connect. A nonzero value, such as a
            // refused connection, is reported as kind 1 with that code.
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                return fail(DSHTTP_CONN_ERR_SYSTEM, errno);
            if (err != 0) return fail(DSHTTP_CONN_ERR_SYSTEM, err);
            r = after_tcp_connect();
            break;
        }
        case DSHTTP_STATE_PROXY_SEND: {
            DS_LOG(TAG, 50, "Entering state_proxy_connect (requester state = %d)",
                   requester->get_state());
            // In non-blocking mode the requester may need several calls to send CONNECT; its own
            // wanted flags are passed up to the caller.
            int rr = requester->do_request(this, nullptr);
            if (rr == DSHTTP_IN_PROGRESS) {
                read_wanted = requester->read_wanted();
                write_wanted = requester->write_wanted();
                return rr;
            }
            if (rr == DSHTTP_ERROR) {
                int code = 0;
                requester->get_error(&code);
                DS_LOG(TAG, 20, "do_request failed with system error %d", code);
                return fail(DSHTTP_CONN_ERR_REQUEST, code);
            }
            // Reset for each reply, before its headers are read.
            drain_bytes = -1;
            proxy_closes = false;
            state = DSHTTP_STATE_PROXY_READ;
            DS_LOG(TAG, 50, "Entering state_proxy_get_response");
            break;
        }
        case DSHTTP_STATE_PROXY_READ: {
            int rr = requester->get_response_headers(this, 0);
            if (rr == DSHTTP_IN_PROGRESS) {
                read_wanted = true;
                return rr;
            }
            int code = 0;
            requester->get_error(&code);
            if (rr == DSHTTP_ERROR) {
                DS_LOG(TAG, 20, "get_response_headers failed with error %d", code);
                return fail(DSHTTP_CONN_ERR_REQUEST, code);
            }
            // Body bytes the requester has not buffered must be read off the socket before TLS
            // starts on it. Example: Content-Length 120 with 40 bytes already buffered gives
            // drain_bytes 80. Buffering more than announced gives 0. Without a length, drain_bytes
            // stays -1 and nothing is drained by count.
            long long announced = requester->get_content_length();
            if (announced >= 0) {
                long long left = announced - requester->get_buffered_resp_len();
                drain_bytes = left > 0 ? static_cast<int>(left) : 0;
            }
            const char* pc = requester->get_response_header_value("Proxy-Connection");
            const char* c = requester->get_response_header_value("Connection");
            // Either header saying close makes handle_proxy_response read until the proxy closes.
            proxy_closes = (pc && strcasecmp(pc, "close") == 0) || (c && strcasecmp(c, "close") == 0);
            state = DSHTTP_STATE_PROXY_HANDLE;
            break;
        }
        case DSHTTP_STATE_PROXY_HANDLE:
            r = handle_proxy_response();
            break;
        case DSHTTP_STATE_SSL_CONNECT:
            r = ssl_connect();
            break;
        case DSHTTP_STATE_CONNECTED:
            return DSHTTP_COMPLETE;
        default:
            // Any value outside the known states ends with kind 1, EINVAL.
            return fail(DSHTTP_CONN_ERR_SYSTEM, EINVAL);
        }
        if (r != kContinue) return r;
    }
}

// Connects to the proxy when one is in use, otherwise to the remote address. sock is set before
// connect so an in-progress connect keeps the descriptor. On any failure the descriptor is closed.
int DSHTTPConnection::open_socket() {
    const struct sockaddr_storage& target = proxy_in_use() ? proxy->addr : remote_addr;
    logAddress("Remote", remote_addr);
    DS_LOG(TAG, 50, "Remote Server=%s", hostname ? hostname : "(null)");
    logAddress("Local", local_addr);
    if (proxy_in_use()) logAddress("Proxy", proxy->addr);
    socklen_t len = sockaddrLength(target);
    // An address family the length helper does not handle is refused as EAFNOSUPPORT.
    if (len == 0) return fail(DSHTTP_CONN_ERR_SYSTEM, EAFNOSUPPORT);
    // The user's socket: owner-based firewall rules and routing apply to it.
    int fd = DsUserSocket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(DSHTTP_CONN_ERR_SYSTEM, errno);
    if (localAddressBinds(local_addr) &&
        bind(fd, reinterpret_cast<const sockaddr*>(&local_addr), sockaddrLength(local_addr)) < 0) {
        int e = errno;
        close(fd);
        return fail(DSHTTP_CONN_ERR_SYSTEM, e);
    }
    // Non-blocking mode is set before connect so connect returns EINPROGRESS instead of waiting.
    if (nonblocking) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            int e = errno;
            close(fd);
            return fail(DSHTTP_CONN_ERR_SYSTEM, e);
        }
    }
    sock = fd;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), len) == 0) return DSHTTP_COMPLETE;
    // EAGAIN and EINTR are treated like EINPROGRESS: the connect goes on and TCP_CONNECTING reads
    // its result.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) return DSHTTP_IN_PROGRESS;
    int e = errno;
    close(fd);
    sock = -1;
    return fail(DSHTTP_CONN_ERR_SYSTEM, e);
}

// Direct path: create TLS over the socket and go to the handshake. Proxy path: check the host,
// build the CONNECT request once per connection object, and on later calls only clear the last
// response. Headers set earlier, such as Proxy-Authorization, stay on the reused request.
int DSHTTPConnection::after_tcp_connect() {
    if (!proxy_in_use()) {
        if (!create_ssl_connection()) return DSHTTP_ERROR;
        state = DSHTTP_STATE_SSL_CONNECT;
        return kContinue;
    }
    DS_LOG(TAG, 50, "Starting proxy negotiation");
    if (!DSUrl::validHost(hostname)) {
        // Blanks, '@' and the like would change what the proxy is asked.
        DS_LOG(TAG, 10, "refusing a host name that is neither a name nor an address");
        return fail(DSHTTP_CONN_ERR_SYSTEM, EINVAL);
    }
    if (!requester) {
        pool = new DSUtilMemPool();
        requester = new DSHTTPRequester(pool);
        // Example: host "::1" and port 443 give target "[::1]:443" and the line "Host: [::1]". The
        // Host line carries no port. The extra 20 bytes leave room for ':' and the digits of the
        // port.
        char host[300];
        DSHTTP_bracket_host(hostname ? hostname : "", host, sizeof(host));
        char target[320];
        snprintf(target, sizeof(target), "%s:%d", host, addrPort(remote_addr));
        char hostLine[320];
        snprintf(hostLine, sizeof(hostLine), "Host: %s", host);
        // If any setter fails, requester and pool are both freed, so the next attempt builds them
        // again.
        if (requester->set_method("CONNECT") || requester->set_uri(target) ||
            requester->set_version("1.1") || requester->set_host(hostLine) ||
            requester->set_useragent("User-Agent: Mozilla/4.0")) {
            // A host name that would break the request line is refused.
            delete requester;
            requester = nullptr;
            delete pool;
            pool = nullptr;
            return fail(DSHTTP_CONN_ERR_SYSTEM, EINVAL);
        }
        requester->set_connection_handled(true);
    } else {
        requester->clear_response_state();
    }
    state = DSHTTP_STATE_PROXY_SEND;
    return kContinue;
}

// First discards the rest of the reply body, or reads until a closing proxy closes, then acts on
// the status. MSG_DONTWAIT makes even a blocking socket return EAGAIN here. The state stays
// PROXY_HANDLE and draining resumes from the saved drain_bytes.
int DSHTTPConnection::handle_proxy_response() {
    DS_LOG(TAG, 50, "Entering state_proxy_handle_response");
    bool closed = false;
    char scratch[4096];
    // Example: drain_bytes 5000 reads 4096 bytes, then 904. The closed flag is local, so after an
    // in-progress return, a closing proxy is read again from the start of this loop.
    while (drain_bytes > 0 || (proxy_closes && !closed)) {
        size_t want = sizeof(scratch);
        if (drain_bytes > 0 && static_cast<size_t>(drain_bytes) < want)
            want = static_cast<size_t>(drain_bytes);
        ssize_t n = recv(sock, scratch, want, MSG_DONTWAIT);
        // End of stream stops draining even when announced bytes are still missing.
        if (n == 0) {
            closed = true;
            drain_bytes = 0;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                read_wanted = true;
                return DSHTTP_IN_PROGRESS;
            }
            return fail(DSHTTP_CONN_ERR_SYSTEM, errno);
        }
        if (drain_bytes > 0) drain_bytes -= static_cast<int>(n);
    }
    int status = requester->get_status_code();
    if (status == 200) {
        // A 200 reply whose connection is already closed leaves no tunnel; this is reported as
        // kind 1, code 0.
        if (closed) return fail(DSHTTP_CONN_ERR_SYSTEM, 0);
        if (!create_ssl_connection()) return DSHTTP_ERROR;
        DS_LOG(TAG, 30, "CONNECT negotiation complete");
        // Only a tunnel that stands ends an authentication exchange.
        auth_step = 0;
        auth_scheme = DSHTTP_AUTH_NONE;
        state = DSHTTP_STATE_SSL_CONNECT;
        return kContinue;
    }
    // The scratch pool lives only for this answer. After the first credentials (auth_step 1), or
    // when the proxy closed, the exchange restarts on a new TCP connection. After an NTLM answer
    // (step 2), the request is sent again on the same socket, since NTLM binds to one connection.
    if (status == 407) {
        DSUtilMemPool scratchPool;
        if (!handle_authentication(&scratchPool)) {
            // The exchange is over; a later attempt starts it afresh.
            auth_step = 0;
            auth_scheme = DSHTTP_AUTH_NONE;
            requester->delete_request_header("Proxy-Authorization");
            return fail(DSHTTP_CONN_ERR_PROXY_AUTH, 0);
        }
        if (closed || auth_step <= 1) {
            DS_LOG(TAG, 30, "start another connection");
            close(sock);
            sock = -1;
            state = DSHTTP_STATE_START;
            return kContinue;
        }
        DS_LOG(TAG, 30, "continue connection");
        // Clears the response and goes back to PROXY_SEND on the socket that is still open.
        return after_tcp_connect();
    }
    DS_LOG(TAG, 30, "HTTP response code: %d", status);
    // Any status other than 200 or 407 ends with kind 4; the status itself is only logged.
    return fail(DSHTTP_CONN_ERR_PROXY_STATUS, 0);
}

int DSHTTPConnection::ssl_connect() {
    DS_LOG(TAG, 50, "Entering state_ssl_connect");
    // A handshake deadline set by the caller bounds the handshake too; the
    // TLS layer's own 60 seconds stay the upper limit.
    const int budget = m_handshakeDeadline > 0 ? msLeft(m_handshakeDeadline) : INT_MAX;
    int r;
    if (handshake_steps && nonblocking) {
        short events = 0;
        r = DSSSL_connect_step_within(ssl, hostname, budget, &events);
        // Result 11 is this code's in-progress case. events tells which direction the stepwise
        // handshake is waiting for.
        if (r == 11) {
            read_wanted = events == POLLIN;
            write_wanted = events == POLLOUT;
            return DSHTTP_IN_PROGRESS;
        }
    } else {
        r = DSSSL_connect_within(ssl, hostname, budget);
    }
    if (r == 0) {
        state = DSHTTP_STATE_CONNECTED;
        DS_LOG(TAG, 50, "Returning DSHTTP_COMPLETE from state_ssl_connect");
        return DSHTTP_COMPLETE;
    }
    DS_LOG(TAG, 50, "Returning DSHTTP_ERROR from state_ssl_connect");
    // Saved for failure classification. strlcpy keeps at most 64 characters plus the terminator.
    ds::strlcpy(presented_pin, ssl->presented_pin, sizeof presented_pin);
    peer_not_tls = DSSSL_peer_spoke_no_tls(ssl);
    return fail(DSHTTP_CONN_ERR_SSL, r);
}

// Repeats do_connect and polls between steps until the budget runs out. The scope guard restores
// the previous handshake deadline on every return.
int DSHTTPConnection::timed_connect(int seconds) {
    if (DSLogWouldWrite(DSLogGetDefault(), 50)) {
        char host[NI_MAXHOST];
        const char* h = proxy_in_use() ? numericHost(proxy->addr, host, sizeof(host)) : nullptr;
        DS_LOG(TAG, 50, "Starting a timed connect with SSL session %p, proxy %s:%d, and timeout %d",
               static_cast<void*>(session), h ? h : "(null)",
               proxy_in_use() ? addrPort(proxy->addr) : 0, seconds);
    }
    const long long deadline = dsweb::deadlineAfter(seconds);
    // The handshake is one of the steps the budget bounds.
    DSHTTPHandshakeDeadline bound(this, deadline);
    bool ready = true;
    int r = DSHTTP_IN_PROGRESS;
    for (;;) {
        if (ready) r = do_connect();
        if (r != DSHTTP_IN_PROGRESS) return r;
        // When the budget is used up between steps, the call returns DSHTTP_IN_PROGRESS with kind
        // 1, code 110 recorded.
        if (msLeft(deadline) == 0) {
            fail(DSHTTP_CONN_ERR_SYSTEM, 110);
            return r;
        }
        // Decrypted bytes held inside the TLS layer do not wake poll, so the machine steps again
        // at once.
        if (read_wanted && has_pending_data()) {
            ready = true;
            continue;
        }
        // POLLIN is always watched so that a close or reset by the peer ends the wait. POLLOUT is
        // added only when write_wanted is set.
        struct pollfd p = {sock, static_cast<short>(POLLIN | (write_wanted ? POLLOUT : 0)), 0};
        // A stop request ends the connect at once (ECANCELED).
        int n = DsPollUnlessStopped(&p, 1, msLeft(deadline));
        // A poll time-out, unlike the deadline check above, returns DSHTTP_ERROR.
        if (n == 0) return fail(DSHTTP_CONN_ERR_SYSTEM, 110);
        if (n < 0 && errno != EINTR) return fail(DSHTTP_CONN_ERR_SYSTEM, errno);
        // EINTR leaves ready false: the deadline is checked again and poll is repeated without
        // stepping.
        ready = n > 0;
    }
}

// attempt runs only when the socket is ready. The loop ends when total reaches length, on an
// error, or at the deadline. A budget of 0 or less allows one attempt. A read that got some bytes
// within such a budget counts as done; otherwise the deadline returns IN_PROGRESS with code 110.
template <typename Attempt>
int DSHTTPConnection::timed_transfer(short events, int length, int* moved, int seconds,
                                     Attempt attempt) {
    const bool reading = events == POLLIN;
    const long long deadline = dsweb::deadlineAfter(seconds);
    int total = 0;
    bool ready = true;
    for (;;) {
        if (ready) {
            int err = attempt(total);
            if (moved) *moved = total;
            if (err) {
                // Bytes that came before a read failure are delivered
                // first; the next call reports it.
                if (reading && total > 0) return 0;
                return fail(DSHTTP_CONN_ERR_SYSTEM, err);
            }
            if (total == length) return 0;
        }
        int left = msLeft(deadline);
        if (left == 0) {
            if (reading && seconds <= 0 && total > 0) return 0;
            fail(DSHTTP_CONN_ERR_SYSTEM, 110);
            return DSHTTP_IN_PROGRESS;
        }
        if (reading && has_pending_data()) {
            ready = true;
            continue;
        }
        // waitFd sets ready and returns a nonzero error only when the wait itself fails.
        if (int err = dsweb::waitFd(sock, events, left, &ready)) return fail(DSHTTP_CONN_ERR_SYSTEM, err);
    }
}

// Length must be positive and a socket open. The TLS layer is read when present, otherwise the raw
// socket.
int DSHTTPConnection::timed_recv(char* buffer, int length, int* received, int seconds) {
    if (received) *received = 0;
    if (!buffer || length <= 0 || sock < 0) return fail(DSHTTP_CONN_ERR_SYSTEM, EINVAL);
    return timed_transfer(POLLIN, length, received, seconds, [&](int& total) {
        if (ssl) {
            unsigned got = 0;
            int r = DSSSL_recv(ssl, buffer + total, static_cast<unsigned>(length - total), &got);
            total += static_cast<int>(got);
            // Result 11 from the TLS layer counts as "nothing more for now", not as an error.
            return r != 0 && r != 11 ? r : 0;
        }
        ssize_t n = recv(sock, buffer + total, static_cast<size_t>(length - total), MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            return 0;
        }
        // An orderly close is reported as 104 so that it ends the loop like an error.
        if (n == 0) return 104;  // orderly close
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? errno : 0;
    });
}

int DSHTTPConnection::timed_send(const char* data, int length, int* sent, int seconds) {
    if (sent) *sent = 0;
    if ((!data && length > 0) || length < 0 || sock < 0) return fail(DSHTTP_CONN_ERR_SYSTEM, EINVAL);
    // Zero bytes succeed without touching the socket.
    if (length == 0) return 0;
    return timed_transfer(POLLOUT, length, sent, seconds, [&](int& total) {
        if (ssl) {
            unsigned took = 0;
            int r = DSSSL_send(ssl, data + total, static_cast<unsigned>(length - total), &took);
            total += static_cast<int>(took);
            return r != 0 && r != 11 ? r : 0;
        }
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The resulting EPIPE is mapped to
        // 104, the same code timed_recv uses for a close.
        ssize_t n = send(sock, data + total, static_cast<size_t>(length - total),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            return 0;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno == EPIPE ? 104 : errno;
        return 0;
    });
}
