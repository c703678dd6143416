// The command-line client's explanations: after each of its failure
// messages it prints one line that says the cause in words and where the
// log is, so that a wrong pin no longer reads like a wrong password.
//
// The sentences are plain functions of their inputs (tables test them);
// printCause adds the "qxsvc> " prefix and the log's path. No sentence
// ever holds a secret: host names, ports, the pin of the certificate the
// gateway showed (public), the sign-in code and the disconnect reason.
#pragma once

#include <string>

#include "web/connect_failure.h"

namespace qxsvc {

// Why a connection to `name` port `port` failed (name: the proxy's when
// the failure lies on the way to a proxy). A TCP failure names the address
// tried when it is not the name itself: "The connection to localhost (::1,
// the first of its 2 addresses) port 443 was refused: nothing listens
// there".
std::string connectFailureSentence(const DSConnectFailure& failure, const std::string& name,
                                   int port);

// Why the sign-in at `host` port `port` ended with `code`: a request that
// was not answered (or not sent, or not read) within its time when the
// request failure says so, the connection's failure when the code stands
// for one, else the code's meaning.
std::string signInFailureSentence(int code, const DSConnectFailure& failure,
                                  const std::string& host, int port,
                                  const DSRequestFailure& request = DSRequestFailure());

// Why the tunnel ended (QxDisconnectReason), as a sentence; `detail`, when
// not empty, follows after a colon (the refusal of a configuration, say:
// "the client address 198.18.2.2 is the address of the gateway").
std::string disconnectSentence(int reason, const std::string& detail = std::string());

// ". See the log <path>" for the program's open log, "" without one.
std::string logHint();

// Prints "qxsvc> <sentence><logHint>" and a newline to standard error.
void printCause(const std::string& sentence);

}  // namespace qxsvc
