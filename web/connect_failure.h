// DSConnectFailure: why the last DSInet::open failed, in terms a person can
// act on (the name did not resolve, nothing listens at the address tried,
// the server is no TLS server, the certificate is not the pinned one, ...).
// DSRequestFailure: why a request on the open connection failed (sent but
// not answered in time, say). The HTTPS client fills them on every failed
// open or request; the programs turn them into words.
//
// Plain data, copied freely; no secret is ever kept in it (the presented
// pin is the digest of a certificate the peer showed to anyone).
#pragma once

struct addrinfo;
struct sockaddr;

enum class DSConnectCause {
    kNone,               // the last open succeeded, or none was tried
    kUnresolved,         // the name did not resolve; code: getaddrinfo's result
    kNoIpv4Address,      // an IPv4-only lookup found nothing, but the name has IPv6
                         // addresses (code: the IPv4 lookup's result)
    kRefused,            // nothing listens at that address and port
    kUnreachable,        // no route to the address (code: errno)
    kTimedOut,           // the TCP connection was not made in time
    kHandshakeTimedOut,  // connected, but the TLS handshake did not end in time
    kNotTls,             // the server answered with bytes that are no TLS
    kTlsFailed,          // the TLS handshake failed (code: the TLS layer's result)
    kPinMismatch,        // the certificate is not the pinned one; see presentedPin
    kProxyAuth,          // the proxy wants (other) credentials
    kProxyRefused,       // the proxy refused the tunnel to the gateway
    // The TLS connection stood, but the gateway's tunnel transport did not
    // answer its requests (the upgrade, the open) in time.
    kTunnelRequestTimedOut,
    // The TLS connection stood, but the gateway refused those requests or
    // ended the connection before it answered them.
    kTunnelRequestFailed,
    kOther,              // another system error (code: errno, 0 when unknown)
};

struct DSConnectFailure {
    DSConnectCause cause = DSConnectCause::kNone;
    int code = 0;
    bool atProxy = false;        // the failure lies on the way to the proxy
    char presentedPin[65] = {};  // kPinMismatch: SHA-256 of the certificate shown
    // The numeric address the TCP connection went to ("" when none is
    // known), and how many addresses the name resolved to: only the first
    // is tried, so with several the others were not.
    char address[46] = {};
    int addressCount = 0;
};

// Notes in `f` the address a connection went to, the first of `count`
// that the name resolved to.
void DSConnectFailureNoteAddress(DSConnectFailure* f, const struct sockaddr* address,
                                 unsigned addressLength, int count);

// How many different addresses a getaddrinfo list holds (a hosts file may
// give one address twice, e.g. 127.0.0.1 for both of "localhost"'s lines
// in an IPv4 lookup).
int DSDistinctAddressCount(const struct addrinfo* list);

// Why the last request on an open connection failed: where it stood, the
// transport's error (110 when the wait ran out) and the wait's budget.
enum class DSRequestStage {
    kNone,            // the last request and its answer went through
    kSending,         // the request did not go out whole
    kAwaitingAnswer,  // sent, but the answer's header block did not come
    kReadingBody,     // the answer began, its body did not come whole
};

struct DSRequestFailure {
    DSRequestStage stage = DSRequestStage::kNone;
    int code = 0;
    int seconds = 0;
};

// The failure of a connection attempt from what the HTTP connection
// recorded: its error kind and code (web/http_connection.h), the state it
// failed in, whether a proxy was in use, and what the TLS layer saw.
DSConnectFailure DSClassifyConnectFailure(int errorKind, int errorCode, int failedState,
                                          bool proxyInUse, const char* presentedPin,
                                          bool peerNotTls);

// The failure of a TCP connect (errno `err`; 110 or ETIMEDOUT for a time-out).
DSConnectFailure DSConnectFailureFromErrno(int err);

// The failure of an IPv4-only lookup of `name` that ended with getaddrinfo's
// result `code` (0 with no address counts as EAI_NONAME): kNoIpv4Address
// when a lookup of its IPv6 addresses finds one, else kUnresolved. Blocks
// for that second lookup (files and name servers, as configured) at most
// `limitMs`, and not past a stop request (foundation/name_lookup.h); with
// no time left it is not made.
DSConnectFailure DSIpv4LookupFailure(const char* name, int code, int limitMs);
