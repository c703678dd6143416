// The TLS socket layer: every TLS connection of the system goes through
// these DSSSL_ functions.
//
// Contract:
// - _DSSSLSession is allocated by the caller and zero-filled before the
//   first call; the layer never allocates or frees the record itself.
//   DSSSL_init creates its client context, DSSSL_free releases it.
// - A DSSSL binds one already connected socket to a session; it is created
//   by DSSSL_create and freed by DSSSL_shutdown / DSSSL_shutdown_close.
// - The peer is accepted only by the session's chain function when one is
//   set, otherwise by its certificate pin: 64 hex digits (either case) are
//   the SHA-256, 32 the MD5 of the certificate's DER bytes. Anything else
//   (empty, other length) rejects. The library's own chain verification
//   never decides. The check runs inside the handshake, as soon as the
//   server's certificate arrives, so a refused server never receives our
//   client certificate or anything after it.
// - TLS 1.2 is the lowest version offered, with OpenSSL's default cipher
//   list at its default security level. No server name is sent. A server's
//   request to renegotiate is refused, so the certificate that was checked
//   stays the one behind the connection.
// - A session and its connections are used by one thread at a time; no
//   locks. Every call clears the calling thread's OpenSSL error queue before
//   it talks to the library, so an old entry never turns "would block" into
//   a failure.
// - Writes never raise SIGPIPE (the socket is driven with MSG_NOSIGNAL).
//
// Results: 0 success; system error numbers 11 (would block), 12 (out of
// memory), 22 (invalid argument), 104 (closed or reset, also a TCP close
// without a close alert; DSSSL_end_reason tells which), 110 (timed out), a
// failed poll's errno; an SSL_get_error class where the library failed for
// its own reason (a forged or damaged record gives 1); and the DSSSL_E_
// numbers below.
#pragma once

#include <openssl/ssl.h>

#define DSSSL_E_FAILED 100001
#define DSSSL_E_UNSUPPORTED 100002
#define DSSSL_E_CERT_REJECTED 100005

// One certificate of the peer's chain as a chain function sees it (peer
// certificate first). Bytes belong to the layer, valid during the call only.
struct _cert_chain_entry {
    const unsigned char* data;  // DER bytes
    int length;
};

struct _DSSSLSession;

// Platform-store verification; stored, never called on this platform.
typedef bool (*DSSSLCertVerifyFuncCAPI)(_DSSSLSession* session, void* context, void* chain,
                                        int count, int* error);
// Chain verification: when set it alone decides acceptance (true accepts).
typedef bool (*DSSSLCertVerifyFunc)(_DSSSLSession* session, void* context,
                                    _cert_chain_entry* entries, int count, int* error);

struct _DSSSLSession {
    SSL_CTX* ssl_ctx;                        // owned; null before init and after free
    const char* cipher_list;                 // cipher list in force
    char cert_hash[128];                     // pin, NUL-terminated; empty = none
    bool ignore_cert_check;                  // never switches checking off
    DSSSLCertVerifyFuncCAPI verify_func_capi;
    DSSSLCertVerifyFunc verify_func;
    void* verify_context;                    // second argument of verify_func
    void* login_cert_context;                // SSL* holding a client cert and key; not owned
};

// How the peer ended the stream (DSSSL_end_reason).
enum {
    DSSSL_END_NONE = 0,         // still open, or a read failed for another reason
    DSSSL_END_CLOSE_ALERT = 1,  // the peer sent the TLS close alert: a clean end
    DSSSL_END_NO_ALERT = 2,     // the TCP connection ended without the alert
    DSSSL_END_RESET = 3,        // the TCP connection was reset
};

typedef struct _dsssl {
    SSL* ssl;                 // owned
    char host[128];           // peer name given to DSSSL_connect (recorded only)
    _DSSSLSession* session;   // not owned
    bool peer_closed;         // the peer ended the stream; later reads give 104
    int end_reason;           // DSSSL_END_*
    int read_error;           // a read failure already seen; later reads repeat it
    int cert_result;          // verdict of the certificate check, -1 before it ran
    // The SHA-256 pin (64 lower-case hex digits) of the certificate the
    // peer showed when the pin check refused it; "" otherwise.
    char presented_pin[65];
    // The TLS library's reason code (ERR_GET_REASON) of the error that
    // failed the handshake; 0 when none was queued.
    int handshake_reason;
    long long handshake_deadline;  // the handshake's deadline (monotonic ms); 0 before it began
    long long handshake_start;     // when its first step ran (monotonic ms)
    // The bytes of a write that would block (see DSSSL_send); heap, owned.
    char* retry_copy;
    unsigned retry_len;
} DSSSL;

int DSSSL_init(_DSSSLSession* session, bool fips);
int DSSSL_init_FIPS(_DSSSLSession* session);
int DSSSL_free(_DSSSLSession* session);

int DSSSL_create(DSSSL** out, _DSSSLSession* session, int fd);
// Client handshake (within a 60-second budget, whatever the socket's
// blocking mode) and certificate acceptance.
int DSSSL_connect(DSSSL* ssl, const char* host);
// The same within the caller's budget in milliseconds; the 60 seconds stay
// the upper limit. A budget of 0 or less allows one attempt without waiting.
// A handshake that runs out is logged "SSL handshake did not end within its
// budget (at most N s)", N being the limit that applied, counted from its
// first step.
int DSSSL_connect_within(DSSSL* ssl, const char* host, int milliseconds);
// One step of the same handshake for a caller that waits in its own poll
// loop (the socket must be non-blocking): 0 when done and the peer
// accepted; 11 when it would block, with *events (POLLIN or POLLOUT) to
// wait for before the next step; 110 once the 60-second budget, counted
// from the first step, is used up; otherwise the failure, as DSSSL_connect.
int DSSSL_connect_step(DSSSL* ssl, const char* host, short* events);
// The same step within the caller's budget: the handshake also ends with
// 110 once `milliseconds` from this call have passed (a caller passes what
// is left of one budget at each step). The 60 seconds stay the upper limit.
int DSSSL_connect_step_within(DSSSL* ssl, const char* host, int milliseconds, short* events);
// Writes until all bytes are taken; 0 with *sent == len.
//
// 11 (would block) comes with *sent < len, the count of bytes the peer
// will get. OpenSSL may already hold an encrypted record made of the bytes
// that follow (data + *sent, at most 16 KiB of them). So after 11 the next
// DSSSL_send on this connection must offer those same bytes again, from
// data + *sent on: they may have moved and more may follow them, but
// nothing else may be sent first and they must not change. A call that
// offers other bytes is refused with 22 (nothing is sent; the connection
// cannot go on and should be closed), never written into the stream.
int DSSSL_send(DSSSL* ssl, const void* data, unsigned len, unsigned* sent);
// Reads until the buffer is full or nothing more is available without
// waiting; 11 with *received == 0 when nothing was available. A failure
// after some bytes came gives 0 with those bytes; the next call reports it.
int DSSSL_recv(DSSSL* ssl, void* buf, unsigned cap, unsigned* received);
// After a failed handshake: true when the peer answered with bytes that
// are no TLS record at all (a plain web server, say).
bool DSSSL_peer_spoke_no_tls(const DSSSL* ssl);
// How the peer ended the stream, once a read reported it (DSSSL_END_*).
int DSSSL_end_reason(DSSSL* ssl);
int DSSSL_shutdown(DSSSL* ssl);
int DSSSL_shutdown_close(DSSSL* ssl);

// Always false: the layer keeps no unsent bytes of its own (the copy kept
// after a write that would block is only compared, never sent).
bool DSSSL_has_data_tosend(DSSSL* ssl);
// True when a read returns at once without the socket becoming readable:
// decrypted bytes wait inside the TLS library, or the peer's close or a
// read failure was already seen. A caller must read before it waits on the
// socket.
bool DSSSL_has_data_torecv(DSSSL* ssl);

int DSSSL_set_cert_hash(_DSSSLSession* session, const char* hash);
int DSSSL_set_cert_verify_func(_DSSSLSession* session, DSSSLCertVerifyFunc fn);
int DSSSL_set_cert_verify_context(_DSSSLSession* session, void* context);
int DSSSL_set_cert_verify_funcCAPI(_DSSSLSession* session, DSSSLCertVerifyFuncCAPI fn);
int DSSSL_set_login_cert_context(_DSSSLSession* session, void* sslWithCert);
// Stores the flag and answers DSSSL_E_UNSUPPORTED: checking stays on.
int DSSSL_set_ignore_cert_check(_DSSSLSession* session, bool ignore);

int DSSSL_get_fd(DSSSL* ssl, int* fd);
int DSSSL_set_fd(DSSSL* ssl, int fd);
void DSSSL_use_OSSL();

// Handshake budget in seconds (60). Tests shorten it; nothing else should.
void DSSSL_set_connect_budget(int seconds);
