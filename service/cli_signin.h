// The command-line client's way to a gateway session: the reachability
// check and the sign-in with the options of the command line.
#pragma once

#include <string>

#include "service/options.h"
#include "web/connect_failure.h"

namespace qxsvc {

// Seconds the reachability check waits for its connection.
constexpr int kConnectivitySeconds = 15;

// One TCP connection to the proxy (when one is set) or to the gateway's
// port 443, closed again at once; nothing is sent. Prints "Connecting to
// <name> : <port>". False (logged) when the name does not resolve (its
// lookups have kDsLookupSeconds together) or the connection fails within
// kConnectivitySeconds; then *why (when given) tells the cause. The stop
// request (foundation/stop_request.h) ends either wait at once: false.
bool checkConnectivity(const ServiceOptions& options, DSConnectFailure* why = nullptr);

// Where the sign-in went, why its connection failed (cause kNone when
// the connection was made) and why its last request failed (stage kNone
// when none did).
struct SignInTarget {
    std::string host;
    int port = 443;
    DSConnectFailure failure;
    DSRequestFailure request;
};

// Signs in with the options' user, password and realm at the -U URL or
// https://<host>/, through the options' proxy, and hands out the session's
// cookie text. Returns the sign-in result (0 = signed in); a failure is
// logged as "Failed to authenticate with VRX. Error <n>", and *target
// (when given) tells where it went and what its connection met.
int signInFromCommandLine(const ServiceOptions& options, std::string* cookies,
                          SignInTarget* target = nullptr);

enum class SignInOutcome { kSignedIn, kFailed, kStopped };

// Both in a row, for a run of the command-line client: when the check
// fails it prints "Unable to connect to <host>", when the sign-in fails
// "qxsvc> Failed to authenticate with VRX. Error <n>" (standard error);
// either is followed by the cause in words and the log's path
// (service/cause_text.h). A step that ends while the stop request is
// raised (a stop cut it short) prints nothing: kStopped.
// On success g_cookies holds a copy of the cookie text of its own and the
// sign-in's copy is wiped.
SignInOutcome signInToGateway(const ServiceOptions& options);

}  // namespace qxsvc
