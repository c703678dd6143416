// The command-line client's explanations: after each of its failure
// messages it prints one line that says the cause in words and where the
// log is, so that a wrong pin no longer reads like a wrong password.
//
// The sentences are plain functions of their inputs (tables test them);
// printCause adds the "qxsvc> " prefix and the log's path
// (signin::logHint). No sentence ever holds a secret: host names, ports,
// the pin of the certificate the gateway showed (public), the sign-in code
// and the disconnect reason.
#pragma once

#include <string>

#include "session/reconnect_failure.h"
#include "web/connect_failure.h"

namespace qxsvc {

// Where the pin came from, as the sentence of a certificate that does not
// match it says: "given with -m or -f" or "of the parameter block (-x)".
extern const char kPinOfTheOptions[];
extern const char kPinOfTheBlock[];

// Why a connection to `name` port `port` failed (name: the proxy's when
// the failure lies on the way to a proxy). A TCP failure names the address
// tried when it is not the name itself: "The connection to localhost (::1,
// the first of its 2 addresses) port 443 was refused: nothing listens
// there". `pinOrigin` (kPinOf…) says where the pin that a certificate does
// not match came from.
std::string connectFailureSentence(const DSConnectFailure& failure, const std::string& name,
                                   int port, const char* pinOrigin = kPinOfTheOptions);

// Why the connection to the gateway, lost while the tunnel was up, was not
// back when the reconnect period of `seconds` ran out: the attempts made
// and what the last one that failed met, named as connectFailureSentence
// names it ("The connection to the gateway could not be restored within
// 60 s (29 attempts); at the last attempt the connection to gw.test
// (192.0.2.7) port 443 was refused: nothing listens there").
std::string reconnectFailureSentence(const ReconnectFailure& failure, int seconds,
                                     const std::string& name, int port,
                                     const char* pinOrigin = kPinOfTheOptions);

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

// Why the log upload (-g) ended with `code` (kQxUpload…), as a sentence.
std::string uploadFailureSentence(int code);

// Prints "qxsvc> <sentence><signin::logHint>" and a newline to standard error.
void printCause(const std::string& sentence);

}  // namespace qxsvc
