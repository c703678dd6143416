// DSConnectFailure: why the last DSInet::open failed, in terms a person can
// act on (the name did not resolve, nothing listens, the server is no TLS
// server, the certificate is not the pinned one, ...). The HTTPS client
// fills it on every failed open; the programs turn it into words.
//
// Plain data, copied freely; no secret is ever kept in it (the presented
// pin is the digest of a certificate the peer showed to anyone).
#pragma once

enum class DSConnectCause {
    kNone,               // the last open succeeded, or none was tried
    kUnresolved,         // the name did not resolve; code: getaddrinfo's result
    kRefused,            // nothing listens at that address and port
    kUnreachable,        // no route to the address (code: errno)
    kTimedOut,           // the TCP connection was not made in time
    kHandshakeTimedOut,  // connected, but the TLS handshake did not end in time
    kNotTls,             // the server answered with bytes that are no TLS
    kTlsFailed,          // the TLS handshake failed (code: the TLS layer's result)
    kPinMismatch,        // the certificate is not the pinned one; see presentedPin
    kProxyAuth,          // the proxy wants (other) credentials
    kProxyRefused,       // the proxy refused the tunnel to the gateway
    kOther,              // another system error (code: errno, 0 when unknown)
};

struct DSConnectFailure {
    DSConnectCause cause = DSConnectCause::kNone;
    int code = 0;
    bool atProxy = false;        // the failure lies on the way to the proxy
    char presentedPin[65] = {};  // kPinMismatch: SHA-256 of the certificate shown
};

// The failure of a connection attempt from what the HTTP connection
// recorded: its error kind and code (web/http_connection.h), the state it
// failed in, whether a proxy was in use, and what the TLS layer saw.
DSConnectFailure DSClassifyConnectFailure(int errorKind, int errorCode, int failedState,
                                          bool proxyInUse, const char* presentedPin,
                                          bool peerNotTls);

// The failure of a TCP connect (errno `err`; 110 or ETIMEDOUT for a time-out).
DSConnectFailure DSConnectFailureFromErrno(int err);
