/*
 * Turns the failure records kept by the connection layer (DSConnectFailure, DSRequestFailure) and
 * a sign-in code into one readable sentence. signInFailureSentence chooses the source: for read
 * and write codes, a timed-out request sentence when the request record has one; for the
 * connection code, connectFailureSentence when a cause was recorded, else a sentence that the host
 * answered but led to no sign-in page; for any other code, the code's meaning with its number.
 * connectFailureSentence builds the peer text through triedAt and at, then words it by cause.
 * logHint stands apart and reads only the default log.
 */
#include "signin/failure_text.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>

#include "foundation/log.h"
#include "signin/dsclient_errors.h"

namespace signin {

namespace {

// Joins a name and a port, e.g. at("gw", 443) gives "gw port 443"; every sentence in this file
// names its peer through it.
std::string at(const std::string& name, int port) {
    return name + " port " + std::to_string(port);
}

// "NAME (ADDRESS) port P": the address the connection went to, when it is
// known and not the name itself. Only the first address of a name is
// tried, so a name with several says so.
std::string triedAt(const DSConnectFailure& f, const std::string& name, int port) {
    std::string text = name;
    if (f.address[0] && name != f.address) {
        text += std::string(" (") + f.address;
        if (f.addressCount > 1)
            text += ", the first of its " + std::to_string(f.addressCount) + " addresses";
        text += ")";
    }
    return at(text, port);
}

// Why a request on an open connection failed, when its wait ran out; ""
// for every other failure (the sign-in code's meaning then says it).
std::string requestFailureSentence(const DSRequestFailure& r, const std::string& host, int port) {
    // Only this one code yields a sentence; any other code, or stage kNone, returns "" and
    // signInFailureSentence falls back to the code's meaning.
    if (r.code != 110)
        return "";
    // r.seconds is the wait that ran out, e.g. 30 gives " within 30 s".
    const std::string within = " within " + std::to_string(r.seconds) + " s";
    switch (r.stage) {
        case DSRequestStage::kSending:
            return "A request could not be sent to " + at(host, port) + within;
        case DSRequestStage::kAwaitingAnswer:
            return at(host, port) + " did not answer" + within +
                   ": the request was sent and no answer came";
        case DSRequestStage::kReadingBody:
            return at(host, port) + " began an answer but did not finish it" + within;
        case DSRequestStage::kNone:
            break;
    }
    return "";
}

// Takes getaddrinfo's EAI_ codes: no such name or no data says the name has no address, EAI_AGAIN
// blames the name servers, and any other code gets the generic wording.
std::string unresolvedSentence(int code, const std::string& what) {
    if (code == EAI_NONAME || code == EAI_NODATA)
        return "The " + what + " does not resolve to an address";
    if (code == EAI_AGAIN)
        return "The " + what + " did not resolve: no name server answered";
    return "The " + what + " did not resolve to an address";
}

// An unreachable network or host: the same error comes from this
// machine's own routing and from a router on the way that answered with
// an ICMP "unreachable", and the failure record cannot tell them apart.
std::string unreachableWords(int code) {
    if (code == ENETUNREACH)
        return "there is no route to its network (this machine has none, or a router on the way "
               "answered that the network is unreachable)";
    return "the host is unreachable (a router on the way answered so, or this machine found no "
           "way to it)";
}

}  // namespace

std::string connectFailureSentence(const DSConnectFailure& f, const std::string& name, int port,
                                   const char* pinOrigin) {
    // Causes found before any address existed (kUnresolved, kNoIpv4Address) use the bare name, and
    // the TLS and tunnel causes use at(), so only the TCP-level causes show the tried address.
    const std::string peer = (f.atProxy ? "the proxy " : "") + triedAt(f, name, port);
    switch (f.cause) {
        case DSConnectCause::kNone:
            return "The connection to " + peer + " failed";
        case DSConnectCause::kUnresolved:
            return unresolvedSentence(f.code, (f.atProxy ? "proxy name " : "name ") + name);
        case DSConnectCause::kRefused:
            return "The connection to " + peer + " was refused: nothing listens there";
        case DSConnectCause::kNoIpv4Address:
            return std::string(f.atProxy ? "The proxy name " : "The name ") + name +
                   " has no IPv4 address, only IPv6 ones, and this client reaches " +
                   (f.atProxy ? "its proxy" : "gateways") + " over IPv4 only";
        case DSConnectCause::kUnreachable:
            return "The connection to " + peer + " failed: " + unreachableWords(f.code);
        case DSConnectCause::kTimedOut:
            return "The connection to " + peer + " timed out: no answer came";
        case DSConnectCause::kHandshakeTimedOut:
            return at(name, port) +
                   " took the connection but did not finish the TLS handshake in time: it may not "
                   "be a gateway, or something on the way holds the traffic";
        case DSConnectCause::kNotTls:
            return at(name, port) +
                   " does not speak TLS: it is not a gateway (a plain web server, perhaps)";
        case DSConnectCause::kTlsFailed:
            return "The TLS handshake with " + at(name, port) + " failed (error " +
                   std::to_string(f.code) + ")";
        case DSConnectCause::kPinMismatch:
            // pinOrigin is appended as a C string, so it must not be null when the cause is
            // kPinMismatch.
            return "The certificate of " + at(name, port) + " does not match the pin " + pinOrigin +
                   "; the certificate it showed has the SHA-256 pin " + f.presentedPin +
                   ", compare it with the pin your administrator gave";
        case DSConnectCause::kProxyAuth:
            return "The proxy asks for a user name and password (-s, -a, -d)";
        case DSConnectCause::kProxyRefused:
            return "The proxy refused to connect to " + at(name, port);
        case DSConnectCause::kTunnelRequestTimedOut:
            return at(name, port) +
                   " finished the TLS handshake but did not answer the request for the tunnel in "
                   "time";
        case DSConnectCause::kTunnelRequestFailed:
            return at(name, port) +
                   " finished the TLS handshake but did not open the tunnel: it refused the request "
                   "or ended the connection";
        case DSConnectCause::kOther:
            break;
    }
    // kOther and any cause without a case land here: strerror of the recorded code, or "the peer
    // closed it" when the code is 0.
    return "The connection to " + peer +
           " failed: " + (f.code ? strerror(f.code) : "the peer closed it");
}

std::string signInFailureSentence(int code, const DSConnectFailure& f, const std::string& host,
                                  int port, const DSRequestFailure& request,
                                  const char* pinOrigin) {
    // When the request record gives no sentence, control falls through to the generic meaning at
    // the end, not to the connection branch.
    if (code == DSCLIENT_E_WRITE || code == DSCLIENT_E_READ) {
        std::string sentence = requestFailureSentence(request, host, port);
        if (!sentence.empty())
            return sentence;
    }
    if (code == DSCLIENT_E_CONNECTION) {
        // Without a recorded cause the connection itself succeeded, so DSCLIENT_E_CONNECTION here
        // means the first page never led to a sign-in page.
        if (f.cause != DSConnectCause::kNone)
            return connectFailureSentence(f, host, port, pinOrigin);
        return at(host, port) +
               " answered, but its first page led to no sign-in page: it may not be a gateway, "
               "or the sign-in URL may be wrong";
    }
    // E.g. code 119 gives "<meaning of 119> (sign-in code 119)"; dsclientErrorMeaning never
    // returns null, so the concatenation is always valid.
    return std::string(dsclientErrorMeaning(code)) + " (sign-in code " + std::to_string(code) + ")";
}

std::string logHint() {
    const char* path = DSLogGetPath(DSLogGetDefault());
    // Returns "" when the default log has no path or is not open, so callers can append the result
    // unconditionally.
    if (!path || !*path || !DSLogIsOpened(DSLogGetDefault()))
        return "";
    return std::string(". See the log ") + path;
}

}  // namespace signin
