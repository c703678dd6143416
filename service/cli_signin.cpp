/*
 * Gets the command-line client a gateway session in two steps. checkConnectivity resolves the
 * proxy or gateway name over IPv4 and makes one bounded TCP connection to its first address.
 * signInFromCommandLine then authenticates with QX_DSClient at the sign-in URL. signInToGateway
 * runs them in that order, turns a failure into a printed line plus a cause sentence from
 * cause_text, and on success keeps the cookie text in g_cookies. A failure while the stop request
 * is raised is reported as kStopped with nothing printed.
 */
#include "service/cli_signin.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "foundation/log.h"
#include "foundation/name_lookup.h"
#include "foundation/stop_request.h"
#include "foundation/text_escape.h"
#include "foundation/user_socket.h"
#include "service/cause_text.h"
#include "signin/qxcommon.h"
#include "web/url.h"

namespace qxsvc {

namespace {

constexpr const char kTag[] = "qxsvc";

// A connect bounded by `seconds`; 0 or an errno value (ECANCELED when the
// stop request ended the wait).
int connectWithin(int fd, const struct sockaddr* addr, socklen_t len, int seconds) {
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking so connect returns EINPROGRESS at once and poll can bound the wait; the flag
    // stays set, as the caller closes the socket right after.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (connect(fd, addr, len) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    // EINTR restarts the poll with the full timeout, so interrupts can stretch the total wait
    // beyond `seconds`.
    do r = DsPollUnlessStopped(&p, 1, seconds * 1000);
    while (r < 0 && errno == EINTR);
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    int err = 0;
    socklen_t errLen = sizeof err;
    // Writability only says the connect finished; SO_ERROR gives 0 or the errno it failed with.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
    return err;
}

}  // namespace

bool checkConnectivity(const ServiceOptions& o, DSConnectFailure* why) {
    DSConnectFailure ignored;
    // A null `why` is pointed at a local so the code below can write it without checks.
    if (!why) why = &ignored;
    *why = DSConnectFailure();
    // Set before the lookup; the reassignments of *why below overwrite it, which is why each one
    // saves and restores it.
    why->atProxy = o.proxyHost.has_value();
    // The proxy wins over the host; with neither, *why stays a default failure.
    const std::string* name = o.proxyHost ? &*o.proxyHost : o.host ? &*o.host : nullptr;
    if (!name) {
        DS_LOG(kTag, 10, "host is null");
        return false;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // The name's lookups (IPv4, then IPv6 to tell why there is no IPv4
    // address) share one bound.
    const auto started = std::chrono::steady_clock::now();
    int gai = DsLookUp(name->c_str(), nullptr, &hints, &found);
    if (gai != 0 || !found) {
        DS_LOG(kTag, DsStopAwareLevel(10), "gethostbyname failed for host %s", name->c_str());
        if (found) freeaddrinfo(found);
        const bool atProxy = why->atProxy;
        const long long spentMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();
        *why = DSIpv4LookupFailure(name->c_str(), gai, (int)(kDsLookupSeconds * 1000 - spentMs));
        why->atProxy = atProxy;
        if (why->cause == DSConnectCause::kNoIpv4Address)
            DS_LOG(kTag, 10, "the name has IPv6 addresses only; gateways are reached over IPv4 "
                   "only");
        return false;
    }
    // Through a proxy its own port, otherwise always the gateway's 443.
    int port = o.proxyHost ? o.proxyPort : 443;
    printf("Connecting to %s : %d\n", DSEscaped(*name).c_str(), port);
    fflush(stdout);
    DS_LOG(kTag, 30, "Connecting to %s:%d", name->c_str(), port);
    // The first address is the one tried.
    struct sockaddr_in addr;
    // Copying sockaddr_in's size holds because the hints asked for AF_INET only.
    memcpy(&addr, found->ai_addr, sizeof addr);
    // Counted before freeaddrinfo frees the list; a failure sentence can then say "the first of
    // its 2 addresses".
    const int count = DSDistinctAddressCount(found);
    freeaddrinfo(found);
    // The lookup was given no service, so the port is written here.
    addr.sin_port = htons((uint16_t)port);
    int fd = DsUserSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that could not be made is reported like a connection failure, with its errno.
    int err = fd < 0 ? errno
                     : connectWithin(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr,
                                     kConnectivitySeconds);
    if (err != 0) {
        DS_LOG(kTag, DsStopAwareLevel(10), "Failed to connect to %s . Error %d",
               o.proxyHost ? "Proxy" : "VRX", err);
        if (fd >= 0) close(fd);
        bool atProxy = why->atProxy;
        *why = DSConnectFailureFromErrno(err);
        why->atProxy = atProxy;
        DSConnectFailureNoteAddress(why, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr,
                                    count);
        return false;
    }
    struct sockaddr_in local;
    socklen_t localLen = sizeof local;
    // Success also requires getsockname to succeed; the local address itself is not used.
    bool ok = getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLen) == 0;
    close(fd);
    return ok;
}

int signInFromCommandLine(const ServiceOptions& o, std::string* cookies, SignInTarget* target) {
    std::string url = o.signInUrl ? *o.signInUrl : "https://" + o.host.value_or("") + "/";
    QX_DSClient client(url.c_str(), 0, false);
    // Host and port come from the client's own URL, so a -U URL's host and port are what a failure
    // sentence names.
    if (target) {
        DSUrl& where = client.setUrl(nullptr);
        target->host = where.getHost() ? where.getHost() : "";
        target->port = where.getPort();
    }
    client.setCertHash(o.pin ? o.pin->c_str() : nullptr);
    client.inet().setUserAgent("DSClient; Linux");
    if (o.proxyHost) {
        std::string user;
        if (o.proxyDomain) user = *o.proxyDomain + "\\";
        if (o.proxyUser) user += *o.proxyUser;
        client.setProxy(o.proxyHost->c_str(), o.proxyPort, user.c_str(),
                        o.proxyPassword ? o.proxyPassword->c_str() : nullptr);
    }
    int rc = client.authenticate(o.user ? o.user->c_str() : nullptr,
                                 o.password ? o.password->c_str() : nullptr,
                                 o.realm ? o.realm->c_str() : nullptr, nullptr);
    if (rc != 0) {
        DS_LOG(kTag, DsStopAwareLevel(10), "Failed to authenticate with VRX. Error %d", rc);
        if (target) {
            // Failure details are copied only on failure; on success target keeps its defaults
            // (cause kNone).
            target->failure = client.inet().lastOpenFailure();
            target->request = client.inet().lastRequestFailure();
        }
        return rc;
    }
    *cookies = client.cookies().c_str();
    return 0;
}

SignInOutcome signInToGateway(const ServiceOptions& o) {
    DSConnectFailure unreachable;
    if (!checkConnectivity(o, &unreachable)) {
        // Checked first so a failure caused by a stop prints nothing.
        if (DsStopRequested()) return SignInOutcome::kStopped;
        printf("Unable to connect to %s\n", DSEscaped(o.host.value_or("")).c_str());
        fflush(stdout);
        // The same name and port the check used, so the sentence names what was tried.
        const std::string& name = o.proxyHost ? *o.proxyHost : o.host.value_or("");
        printCause(connectFailureSentence(unreachable, name, o.proxyHost ? o.proxyPort : 443));
        return SignInOutcome::kFailed;
    }
    std::string cookies;
    SignInTarget target;
    int rc = signInFromCommandLine(o, &cookies, &target);
    if (rc != 0 && DsStopRequested()) return SignInOutcome::kStopped;
    if (rc != 0) {
        fprintf(stderr, "qxsvc> Failed to authenticate with VRX. Error %d\n", rc);
        const DSConnectFailure& f = target.failure;
        // The proxy is named only when the failure lay on the way to it and a proxy is set;
        // otherwise the sign-in URL's host and port.
        bool viaProxy = f.atProxy && o.proxyHost;
        printCause(signInFailureSentence(rc, f, viaProxy ? *o.proxyHost : target.host,
                                         viaProxy ? o.proxyPort : target.port, target.request));
        return SignInOutcome::kFailed;
    }
    // A copy of its own: the sign-in client and its buffers are gone.
    g_cookies = strdup(cookies.c_str());
    // The local copy is zeroed right after duplication; if strdup failed, g_cookies is null and
    // the result is kFailed with no message.
    explicit_bzero(&cookies[0], cookies.size());
    return g_cookies ? SignInOutcome::kSignedIn : SignInOutcome::kFailed;
}

}  // namespace qxsvc
