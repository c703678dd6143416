// Why a connection to the gateway or a sign-in failed, in words a person
// can act on: the sentences that the command-line client
// (service/cause_text.h) and the Java library print after their fixed
// failure messages, so that a certificate that does not match its pin no
// longer reads like a gateway that is not there.
//
// Plain functions of their inputs (tables test them, in
// service/tests/cause_text_test.cpp); no sentence ever holds a secret: host
// names, ports, the pin of the certificate the gateway showed (public) and
// the sign-in code.
#pragma once

#include <string>

#include "web/connect_failure.h"

namespace signin {

// Why a connection to `name` port `port` failed (name: the proxy's when
// the failure lies on the way to a proxy). A TCP failure names the address
// tried when it is not the name itself: "The connection to localhost (::1,
// the first of its 2 addresses) port 443 was refused: nothing listens
// there". A certificate that does not match is said to miss "the pin
// PINORIGIN" ("given with -m or -f", say).
std::string connectFailureSentence(const DSConnectFailure& failure, const std::string& name,
                                   int port, const char* pinOrigin);

// Why the sign-in at `host` port `port` ended with `code`: a request that
// was not answered (or not sent, or not read) within its time when the
// request failure says so, the connection's failure when the code stands
// for one, else the code's meaning.
std::string signInFailureSentence(int code, const DSConnectFailure& failure,
                                  const std::string& host, int port,
                                  const DSRequestFailure& request, const char* pinOrigin);

// ". See the log <path>" for the program's open log (the default log),
// "" without one.
std::string logHint();

}  // namespace signin
