// DSProxyInfo: an HTTP proxy's address and credentials.
// DSHTTPConnection: one outgoing TCP connection that ends in a TLS
// connection to a gateway, directly or through a proxy's CONNECT tunnel
// (answering Basic or NTLM credential demands).
//
// Contract:
// - do_connect() advances the state machine as far as it can without
//   blocking (except the TLS handshake, which has its own 60-second budget,
//   unless handshake_steps is set: then the handshake too returns in
//   progress whenever it would block) and returns DSHTTP_COMPLETE,
//   DSHTTP_IN_PROGRESS or DSHTTP_ERROR; the read_wanted / write_wanted
//   flags say what to wait for. timed_connect() drives it to the end within
//   a budget that bounds TCP connect, proxy exchange and TLS handshake
//   together (the handshake deadline below).
// - The host name must be a name or an address (DSUrl::validHost): any
//   other text is refused (kind 1, EINVAL) before it reaches a CONNECT
//   request.
// - The object owns its socket, host name, requester and pool, but not the
//   TLS session or the proxy record. The destructor closes the socket but
//   does not free the TLS connection: an owner that takes over socket and
//   TLS connection sets sock to -1 and takes ssl first; every other owner
//   calls disconnect() before deleting.
// - One thread at a time; no locks. No callbacks.
// - Error kinds: 1 system call, time-out (110) or premature proxy close (0);
//   2 CONNECT request/reply failure (requester's code); 3 proxy credentials
//   missing or rejected; 4 proxy status other than 200/407; 5 TLS set-up or
//   handshake (the TLS layer's result, e.g. 100005).
// - The proxy authentication step goes back to 0 only when the proxy
//   answered 200 (or the exchange ended), never on reconnect, so a proxy
//   that keeps refusing ends after two sets of credentials.
#pragma once

#include <sys/socket.h>

#include "web/dssslsock.h"

class DSHTTPRequester;
class DSUtilMemPool;

#ifndef DSHTTP_COMPLETE
#define DSHTTP_COMPLETE 0
#define DSHTTP_IN_PROGRESS 1
#define DSHTTP_ERROR 2
#endif

// Connection error kinds.
enum {
    DSHTTP_CONN_ERR_SYSTEM = 1,
    DSHTTP_CONN_ERR_REQUEST = 2,
    DSHTTP_CONN_ERR_PROXY_AUTH = 3,
    DSHTTP_CONN_ERR_PROXY_STATUS = 4,
    DSHTTP_CONN_ERR_SSL = 5,
};

// States of DSHTTPConnection.
enum {
    DSHTTP_STATE_START = 0,
    DSHTTP_STATE_TCP_CONNECTING = 1,
    DSHTTP_STATE_PROXY_SEND = 2,
    DSHTTP_STATE_PROXY_READ = 3,
    DSHTTP_STATE_PROXY_HANDLE = 4,
    DSHTTP_STATE_SSL_CONNECT = 5,
    DSHTTP_STATE_CONNECTED = 6,
};

// Proxy authentication schemes and steps.
enum { DSHTTP_AUTH_NONE = 0, DSHTTP_AUTH_NTLM = 1, DSHTTP_AUTH_BASIC = 2 };

class DSProxyInfo {
public:
    DSProxyInfo();
    DSProxyInfo(const struct sockaddr* addr, int length, const char* user, const char* password,
                const char* domain);
    // IPv4 address in network order, port in host order.
    DSProxyInfo(unsigned int address, unsigned short port, const char* user,
                const char* password, const char* domain);
    ~DSProxyInfo();
    DSProxyInfo(const DSProxyInfo&) = delete;
    DSProxyInfo& operator=(const DSProxyInfo&) = delete;

    // "DOMAIN\user" is split when no domain is given or the text starts with
    // it; a null password keeps the stored one.
    void set_credentials(const char* user, const char* password, const char* domain);
    const char* get_username() const;  // null when empty
    const char* get_password() const;  // null when empty
    const char* get_domain() const;    // null when empty
    // True for an IPv4/IPv6 address that is not all zero.
    bool has_address() const;

    struct sockaddr_storage addr;  // port in network order; all zero = no proxy
    char* user;
    char* password;  // wiped when replaced or freed
    char* domain;
};

class DSHTTPConnection {
public:
    DSHTTPConnection(const struct sockaddr* remote, int remoteLength, const char* host,
                     const struct sockaddr* local, int localLength);
    // IPv4 form, all values in network order as passed.
    DSHTTPConnection(unsigned int address, unsigned short port, const char* host,
                     unsigned int localAddress);
    ~DSHTTPConnection();
    DSHTTPConnection(const DSHTTPConnection&) = delete;
    DSHTTPConnection& operator=(const DSHTTPConnection&) = delete;

    int set_hostname(const char* host);
    int set_nonblocking(bool nonblocking);
    void setKeepAlive(bool keepAlive) { keep_alive = keepAlive; }
    bool is_connected();
    void disconnect();
    int do_connect();
    int timed_connect(int seconds);
    // 0 done, 1 budget used up (kind 1, code 110), 2 error. Budget 0 means
    // one attempt. An orderly close is reported as code 104.
    int timed_send(const char* data, int length, int* sent, int seconds);
    int timed_recv(char* buffer, int length, int* received, int seconds);
    bool create_ssl_connection();
    // Answers a 407 reply held by the requester; false ends with kind 3.
    bool handle_authentication(DSUtilMemPool* pool);

    // Monotonic time in milliseconds (dsweb::monotonicMs) by which a TLS
    // handshake started by do_connect (in steps or not) must end; 0 = only
    // the TLS layer's own 60 seconds. timed_connect sets it for its run; a caller that drives
    // do_connect within a budget of its own may set it (and clear it).
    void set_handshake_deadline(long long deadlineMs) { m_handshakeDeadline = deadlineMs; }
    long long handshake_deadline() const { return m_handshakeDeadline; }

    int get_error(int* code) const {
        if (code) *code = error_code;
        return error_kind;
    }
    // True when a wait on the socket is pointless because bytes already
    // wait inside the TLS layer.
    bool has_pending_data() const;

    int sock;
    DSSSL* ssl;
    _DSSSLSession* session;
    DSProxyInfo* proxy;
    int drain_bytes;      // proxy reply body still to discard, -1 = unknown
    bool proxy_closes;    // "Proxy-Connection: close"
    int auth_step;        // 0 none, 1 first credentials sent, 2 NTLM answer sent
    int auth_scheme;      // DSHTTP_AUTH_*
    bool read_wanted;
    bool write_wanted;
    bool keep_alive;
    bool nonblocking;
    // The handshake in steps (DSSSL_connect_step) for an owner that waits
    // in its own poll loop and must never block in it (needs nonblocking).
    bool handshake_steps;
    struct sockaddr_storage remote_addr;
    struct sockaddr_storage local_addr;
    char* hostname;
    DSHTTPRequester* requester;
    DSUtilMemPool* pool;
    int error_kind;
    int error_code;
    int state;
    // What the last failure saw (for DSClassifyConnectFailure): the state
    // it happened in, and for a failed handshake the SHA-256 pin of a
    // refused certificate ("" otherwise) and whether the peer spoke no TLS.
    int failed_state;
    char presented_pin[65];
    bool peer_not_tls;

private:
    int step();
    int open_socket();
    int after_tcp_connect();
    int handle_proxy_response();
    int ssl_connect();
    int fail(int kind, int code);
    bool proxy_in_use() const;
    // The budget loop of timed_send (events POLLOUT) and timed_recv
    // (POLLIN): attempt(total) moves what it can without blocking, adds it
    // to total and returns 0 or an error code; *moved follows total.
    template <typename Attempt>
    int timed_transfer(short events, int length, int* moved, int seconds, Attempt attempt);

    long long m_handshakeDeadline = 0;
};

// Sets a connection's handshake deadline for a scope and restores the one
// before (a later deadline never loosens an earlier one).
class DSHTTPHandshakeDeadline {
public:
    DSHTTPHandshakeDeadline(DSHTTPConnection* conn, long long deadlineMs)
        : m_conn(conn), m_saved(conn->handshake_deadline()) {
        if (m_saved == 0 || deadlineMs < m_saved) conn->set_handshake_deadline(deadlineMs);
    }
    ~DSHTTPHandshakeDeadline() { m_conn->set_handshake_deadline(m_saved); }
    DSHTTPHandshakeDeadline(const DSHTTPHandshakeDeadline&) = delete;
    DSHTTPHandshakeDeadline& operator=(const DSHTTPHandshakeDeadline&) = delete;

private:
    DSHTTPConnection* m_conn;
    long long m_saved;
};

// Bracket rule for host names: a name holding ':' is written in square
// brackets (normalised through a numeric parse first when it also holds
// '.'); other names stay as they are. Writes at most size bytes.
void DSHTTP_bracket_host(const char* host, char* out, int size);
