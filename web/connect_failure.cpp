/*
 * Turns what a failed open recorded into a DSConnectFailure cause and code: an errno, the HTTP
 * connection's error kind and failed state, or a failed IPv4 lookup. It also notes the address
 * tried and how many distinct addresses the name gave. DSClassifyConnectFailure settles the proxy
 * and TLS kinds itself. It sends system errors and time-outs on to DSConnectFailureFromErrno,
 * which gives a specific cause to only four errno values. The lookup and address helpers fill the
 * remaining fields that the caller reports.
 */
#include "web/connect_failure.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "foundation/name_lookup.h"
#include "foundation/strutil.h"
#include "web/http_connection.h"

DSConnectFailure DSConnectFailureFromErrno(int err) {
    DSConnectFailure f;
    f.code = err;
    // Any errno outside the four listed falls to kOther with its code kept, for example
    // ECONNRESET.
    switch (err) {
        case ECONNREFUSED:
            f.cause = DSConnectCause::kRefused;
            break;
        case ETIMEDOUT:
            f.cause = DSConnectCause::kTimedOut;
            break;
        case ENETUNREACH:
        case EHOSTUNREACH:
            f.cause = DSConnectCause::kUnreachable;
            break;
        default:
            f.cause = DSConnectCause::kOther;
            break;
    }
    return f;
}

DSConnectFailure DSClassifyConnectFailure(int errorKind, int errorCode, int failedState,
                                          bool proxyInUse, const char* presentedPin,
                                          bool peerNotTls) {
    DSConnectFailure f;
    // Whether the attempt failed in the TLS handshake; this decides the handshake time-out cause
    // and whether the failure is charged to the proxy.
    const bool handshake = failedState == DSHTTP_STATE_SSL_CONNECT;
    switch (errorKind) {
        case DSHTTP_CONN_ERR_PROXY_AUTH:
            f.cause = DSConnectCause::kProxyAuth;
            f.atProxy = true;
            return f;
        case DSHTTP_CONN_ERR_PROXY_STATUS:
            f.cause = DSConnectCause::kProxyRefused;
            f.atProxy = true;
            return f;
        case DSHTTP_CONN_ERR_SSL:
            f.code = errorCode;
            // Tested first, so a handshake that timed out is kHandshakeTimedOut even when the peer
            // also looked like no TLS server.
            if (errorCode == 110) {
                f.cause = DSConnectCause::kHandshakeTimedOut;
            } else if (errorCode == DSSSL_E_CERT_REJECTED && presentedPin && *presentedPin) {
                f.cause = DSConnectCause::kPinMismatch;
                ds::strlcpy(f.presentedPin, presentedPin, sizeof f.presentedPin);
            } else if (peerNotTls) {
                f.cause = DSConnectCause::kNotTls;
            } else {
                f.cause = DSConnectCause::kTlsFailed;
            }
            return f;
        default:
            break;
    }
    // A system error or a time-out (an attempt whose budget ran out
    // records no kind at all), on the way to the proxy, in the proxy's
    // exchange or in the handshake.
    int err = errorKind == 0 ? 110 : errorCode;
    if (err == 110 && handshake) {
        f.cause = DSConnectCause::kHandshakeTimedOut;
        f.code = err;
        return f;
    }
    // The time-out value becomes ETIMEDOUT so the errno table gives kTimedOut; for example,
    // errorKind 0 outside the handshake yields kTimedOut with code ETIMEDOUT.
    f = DSConnectFailureFromErrno(err == 110 ? ETIMEDOUT : err);
    // A handshake failure lies with the gateway, even through a proxy tunnel.
    f.atProxy = proxyInUse && !handshake;
    return f;
}

DSConnectFailure DSIpv4LookupFailure(const char* name, int code, int limitMs) {
    DSConnectFailure f;
    f.cause = DSConnectCause::kUnresolved;
    f.code = code != 0 ? code : EAI_NONAME;
    // The name may have only IPv6 addresses (an AAAA record, a hosts line
    // of an IPv6 address): then "does not resolve" would not be true.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // The IPv6 lookup runs only with a name and time left; any failure of it keeps kUnresolved.
    if (name && limitMs > 0 && DsLookUp(name, nullptr, &hints, &found, limitMs) == 0 && found)
        f.cause = DSConnectCause::kNoIpv4Address;
    if (found) freeaddrinfo(found);
    return f;
}

void DSConnectFailureNoteAddress(DSConnectFailure* f, const struct sockaddr* address,
                                 unsigned addressLength, int count) {
    f->address[0] = '\0';
    f->addressCount = 0;
    if (!address || getnameinfo(address, static_cast<socklen_t>(addressLength), f->address,
                                sizeof f->address, nullptr, 0, NI_NUMERICHOST) != 0) {
        // On failure the address stays empty and the count stays 0, so nothing is reported as
        // tried.
        f->address[0] = '\0';
        return;
    }
    f->addressCount = count;
}

int DSDistinctAddressCount(const struct addrinfo* list) {
    int count = 0;
    for (const struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        bool seen = false;
        // Compares each entry only with those before it, so a repeat counts once, at its first
        // occurrence: entries A, B, A give 2.
        for (const struct addrinfo* before = list; before != ai && !seen; before = before->ai_next)
            seen = before->ai_addrlen == ai->ai_addrlen &&
                   memcmp(before->ai_addr, ai->ai_addr, ai->ai_addrlen) == 0;
        if (!seen)
            ++count;
    }
    return count;
}
