// The command-line client's sentences: one per cause, each naming the
// peer, none holding a secret.
#include "service/cause_text.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <set>
#include <string>

#include "control/disconnect_reason.h"
#include "service/tunnel_lines.h"
#include "signin/dsclient_errors.h"
#include "signin/qxcommon.h"
#include "web/connect_failure.h"

namespace qxsvc {
namespace {

// Sets only cause, code and proxy flag; every other field keeps what a default-constructed
// DSConnectFailure holds, so no tried address and no presented pin appear in the sentence.
DSConnectFailure failure(DSConnectCause cause, int code = 0, bool atProxy = false) {
    DSConnectFailure f;
    f.cause = cause;
    f.code = code;
    f.atProxy = atProxy;
    return f;
}

TEST(CauseText, EveryConnectionFailureInWords) {
    // The presented pin is 64 characters, the length of a SHA-256 digest in hex; snprintf bounds
    // the copy by the field's size, so the field must hold all 64 plus the terminator for the
    // expected sentence to match.
    DSConnectFailure pin = failure(DSConnectCause::kPinMismatch, 100005);
    const std::string shown(64, 'e');
    snprintf(pin.presentedPin, sizeof pin.presentedPin, "%s", shown.c_str());
    // Each case pairs a failure with its exact sentence. For kUnresolved and kUnreachable the code
    // picks the wording (EAI_NONAME against EAI_AGAIN, ENETUNREACH against EHOSTUNREACH), and
    // atProxy turns "gw.test" into "the proxy gw.test". For kOther the code becomes its strerror
    // text, e.g. EACCES gives "Permission denied", while code 0 gives "the peer closed it".
    struct Case {
        DSConnectFailure f;
        std::string sentence;
    } cases[] = {
        {failure(DSConnectCause::kUnresolved, EAI_NONAME),
         "The name gw.test does not resolve to an address"},
        {failure(DSConnectCause::kUnresolved, EAI_AGAIN),
         "The name gw.test did not resolve: no name server answered"},
        {failure(DSConnectCause::kUnresolved, EAI_FAIL, true),
         "The proxy name gw.test did not resolve to an address"},
        {failure(DSConnectCause::kRefused, ECONNREFUSED),
         "The connection to gw.test port 443 was refused: nothing listens there"},
        {failure(DSConnectCause::kRefused, ECONNREFUSED, true),
         "The connection to the proxy gw.test port 443 was refused: nothing listens there"},
        {failure(DSConnectCause::kNoIpv4Address, EAI_NONAME),
         "The name gw.test has no IPv4 address, only IPv6 ones, and this client reaches "
         "gateways over IPv4 only"},
        {failure(DSConnectCause::kNoIpv4Address, EAI_AGAIN, true),
         "The proxy name gw.test has no IPv4 address, only IPv6 ones, and this client reaches "
         "its proxy over IPv4 only"},
        // This machine's routing or a router's ICMP answer: one error.
        {failure(DSConnectCause::kUnreachable, ENETUNREACH),
         "The connection to gw.test port 443 failed: there is no route to its network (this "
         "machine has none, or a router on the way answered that the network is unreachable)"},
        {failure(DSConnectCause::kUnreachable, EHOSTUNREACH),
         "The connection to gw.test port 443 failed: the host is unreachable (a router on the "
         "way answered so, or this machine found no way to it)"},
        {failure(DSConnectCause::kUnreachable, EHOSTUNREACH, true),
         "The connection to the proxy gw.test port 443 failed: the host is unreachable (a "
         "router on the way answered so, or this machine found no way to it)"},
        {failure(DSConnectCause::kTimedOut, ETIMEDOUT),
         "The connection to gw.test port 443 timed out: no answer came"},
        {failure(DSConnectCause::kHandshakeTimedOut, 110),
         "gw.test port 443 took the connection but did not finish the TLS handshake in time: it "
         "may not be a gateway, or something on the way holds the traffic"},
        {failure(DSConnectCause::kNotTls, 1),
         "gw.test port 443 does not speak TLS: it is not a gateway (a plain web server, perhaps)"},
        {failure(DSConnectCause::kTlsFailed, 1),
         "The TLS handshake with gw.test port 443 failed (error 1)"},
        {pin,
         "The certificate of gw.test port 443 does not match the pin given with -m or -f; the "
         "certificate it showed has the SHA-256 pin " +
             shown + ", compare it with the pin your administrator gave"},
        {failure(DSConnectCause::kProxyAuth, 0, true),
         "The proxy asks for a user name and password (-s, -a, -d)"},
        {failure(DSConnectCause::kProxyRefused, 0, true),
         "The proxy refused to connect to gw.test port 443"},
        {failure(DSConnectCause::kTunnelRequestTimedOut, 110),
         "gw.test port 443 finished the TLS handshake but did not answer the request for the "
         "tunnel in time"},
        {failure(DSConnectCause::kTunnelRequestFailed, 104),
         "gw.test port 443 finished the TLS handshake but did not open the tunnel: it refused "
         "the request or ended the connection"},
        {failure(DSConnectCause::kOther, EACCES),
         "The connection to gw.test port 443 failed: Permission denied"},
        {failure(DSConnectCause::kOther, 0, true),
         "The connection to the proxy gw.test port 443 failed: the peer closed it"},
    };
    // Each case runs under a trace of its expected sentence, so a mismatch names the case that
    // broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // Host and port are fixed for every case, so each expected sentence carries gw.test and
        // 443 in the places the cause puts them.
        EXPECT_EQ(connectFailureSentence(c.f, "gw.test", 443), c.sentence);
        // A sign-in that could not connect says the same.
        EXPECT_EQ(signInFailureSentence(DSCLIENT_E_CONNECTION, c.f, "gw.test", 443), c.sentence);
    }
}

// A failure of the TCP connection with the address it went to.
DSConnectFailure triedAddress(DSConnectCause cause, const char* address, int count,
                              bool atProxy = false) {
    // The code is 0, so the sentence rests on the cause alone; this test adds only the tried
    // address and how many addresses the name resolved to.
    DSConnectFailure f = failure(cause, 0, atProxy);
    snprintf(f.address, sizeof f.address, "%s", address);
    f.addressCount = count;
    return f;
}

// The tried address goes in parentheses after the name. With a count above 1 the sentence adds
// "the first of its N addresses", e.g. count 2 gives "(::1, the first of its 2 addresses)"; with a
// count of 1 only the address shows; when the name is that address already, nothing is added.
TEST(CauseText, AConnectionFailureNamesTheAddressTried) {
    struct Case {
        DSConnectFailure f;
        std::string name;
        std::string sentence;
    } cases[] = {
        // The name resolved to ::1 and 127.0.0.1; only the first was tried.
        {triedAddress(DSConnectCause::kRefused, "::1", 2), "localhost",
         "The connection to localhost (::1, the first of its 2 addresses) port 443 was refused: "
         "nothing listens there"},
        {triedAddress(DSConnectCause::kTimedOut, "192.0.2.7", 1), "gw.test",
         "The connection to gw.test (192.0.2.7) port 443 timed out: no answer came"},
        {triedAddress(DSConnectCause::kUnreachable, "2001:db8::7", 3), "gw.test",
         "The connection to gw.test (2001:db8::7, the first of its 3 addresses) port 443 "
         "failed: the host is unreachable (a router on the way answered so, or this machine "
         "found no way to it)"},
        {triedAddress(DSConnectCause::kRefused, "192.0.2.9", 1, true), "proxy.test",
         "The connection to the proxy proxy.test (192.0.2.9) port 443 was refused: nothing "
         "listens there"},
        // An address given as the name is not repeated.
        {triedAddress(DSConnectCause::kRefused, "127.0.0.1", 1), "127.0.0.1",
         "The connection to 127.0.0.1 port 443 was refused: nothing listens there"},
        {triedAddress(DSConnectCause::kOther, "::1", 2), "localhost",
         "The connection to localhost (::1, the first of its 2 addresses) port 443 failed: the "
         "peer closed it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // The name varies per case here, since whether the address is repeated depends on
        // comparing it with the name.
        EXPECT_EQ(connectFailureSentence(c.f, c.name, 443), c.sentence);
    }
}

// The end of a reconnect period that ran out: the attempts and what the
// last one met, as the first connection's line names it.
TEST(CauseText, AReconnectThatRanOutNamesItsAttemptsAndTheLastCause) {
    // The base case: the period ran out after 29 attempts, the last refused at one address. The
    // other cases copy it and change one field each.
    ReconnectFailure refused;
    refused.periodEnded = true;
    refused.attempts = 29;
    refused.last = triedAddress(DSConnectCause::kRefused, "198.18.10.2", 1);
    // One attempt, so the sentence uses the singular "attempt".
    ReconnectFailure stalled = refused;
    stalled.attempts = 1;
    stalled.last = failure(DSConnectCause::kHandshakeTimedOut, 110);
    // Keeps 29 attempts but ends on a pin mismatch, checked below with the pin origin of the
    // parameter block.
    ReconnectFailure pin = refused;
    pin.last = failure(DSConnectCause::kPinMismatch, 100005);
    snprintf(pin.last.presentedPin, sizeof pin.last.presentedPin, "%s",
             std::string(64, 'a').c_str());
    // A default failure as the last one: the sentence then stops after the attempt count, with no
    // clause about the last attempt.
    ReconnectFailure unknown = refused;
    unknown.last = DSConnectFailure();
    // The 60 s comes from the period length passed to reconnectFailureSentence below, not from the
    // failure.
    const std::string restored = "The connection to the gateway could not be restored within 60 s";
    struct Case {
        ReconnectFailure r;
        // kPinOfTheBlock makes a pin clause cite the parameter block (-x); the cases that pass
        // kPinOfTheOptions never reach a pin clause.
        const char* pinOrigin;
        std::string sentence;
    } cases[] = {
        {refused, kPinOfTheOptions,
         restored + " (29 attempts); at the last attempt the connection to gw.qx.test "
                    "(198.18.10.2) port 443 was refused: nothing listens there"},
        {stalled, kPinOfTheOptions,
         restored + " (1 attempt); at the last attempt gw.qx.test port 443 took the connection "
                    "but did not finish the TLS handshake in time: it may not be a gateway, or "
                    "something on the way holds the traffic"},
        {pin, kPinOfTheBlock,
         restored + " (29 attempts); at the last attempt the certificate of gw.qx.test port 443 "
                    "does not match the pin of the parameter block (-x); the certificate it "
                    "showed has the SHA-256 pin " +
             std::string(64, 'a') + ", compare it with the pin your administrator gave"},
        {unknown, kPinOfTheOptions, restored + " (29 attempts)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // The last attempt's sentence is joined after "at the last attempt" with its first letter
        // lowered, so "The connection to…" becomes "the connection to…"; one that begins with the
        // host name is joined unchanged.
        EXPECT_EQ(reconnectFailureSentence(c.r, 60, "gw.qx.test", 443, c.pinOrigin), c.sentence);
    }
}

TEST(CauseText, ARequestThatRanOutOfTimeSaysWhichWait) {
    // A default failure: the connection succeeded, so only the code and the request failure shape
    // the sentence.
    const DSConnectFailure connected;
    struct Case {
        int code;
        // The second field chooses the wording. With 110 the sentence names the wait that ran out
        // and the seconds of the third field, e.g. kReadingBody with 12 gives "did not finish it
        // within 12 s". With 104 or a default DSRequestFailure it falls back to the code's own
        // words, which show DSCLIENT_E_WRITE as sign-in code 8 and DSCLIENT_E_READ as 7.
        DSRequestFailure r;
        std::string sentence;
    } cases[] = {
        {DSCLIENT_E_WRITE, DSRequestFailure{DSRequestStage::kAwaitingAnswer, 110, 30},
         "gw.test port 443 did not answer within 30 s: the request was sent and no answer came"},
        {DSCLIENT_E_WRITE, DSRequestFailure{DSRequestStage::kSending, 110, 30},
         "A request could not be sent to gw.test port 443 within 30 s"},
        {DSCLIENT_E_READ, DSRequestFailure{DSRequestStage::kReadingBody, 110, 12},
         "gw.test port 443 began an answer but did not finish it within 12 s"},
        // A connection that broke off is what the code says.
        {DSCLIENT_E_WRITE, DSRequestFailure{DSRequestStage::kAwaitingAnswer, 104, 30},
         "A request could not be sent to the gateway: the connection broke off (sign-in code 8)"},
        {DSCLIENT_E_READ, DSRequestFailure{DSRequestStage::kReadingBody, 104, 30},
         "The gateway's answer could not be read: the connection broke off (sign-in code 7)"},
        {DSCLIENT_E_WRITE, DSRequestFailure(),
         "A request could not be sent to the gateway: the connection broke off (sign-in code 8)"},
        // Only a failed request or read tells of its request.
        {DSAUTH_E_CREDENTIALS, DSRequestFailure{DSRequestStage::kAwaitingAnswer, 110, 30},
         "The gateway refused the user name, password or realm (sign-in code 104)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // With DSAUTH_E_CREDENTIALS the request failure passed in is not used; the code's own
        // words, sign-in code 104, are given.
        EXPECT_EQ(signInFailureSentence(c.code, connected, "gw.test", 443, c.r), c.sentence);
    }
}

TEST(CauseText, SignInCodesAndDisconnectReasonsInWords) {
    // No connection cause, so the sign-in code alone chooses the words.
    const DSConnectFailure none;
    // Code 2 names host and port, as 8443 shows; the other codes here name neither, and 999, which
    // has no words of its own, falls back to "The sign-in failed" with its code.
    EXPECT_EQ(signInFailureSentence(2, none, "gw.test", 8443),
              "gw.test port 8443 answered, but its first page led to no sign-in page: it may "
              "not be a gateway, or the sign-in URL may be wrong");
    EXPECT_EQ(signInFailureSentence(104, none, "gw.test", 443),
              "The gateway refused the user name, password or realm (sign-in code 104)");
    EXPECT_EQ(signInFailureSentence(119, none, "gw.test", 443),
              "The account is locked out (sign-in code 119)");
    EXPECT_EQ(signInFailureSentence(999, none, "gw.test", 443),
              "The sign-in failed (sign-in code 999)");
    // Every code the client raises has words of its own.
    for (int code : {4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  51,  52,  104, 105,
                     106, 107, 108, 109, 110, 111, 112, 114, 115, 116, 117, 118, 119, 120,
                     121, 122, 124, 125, 126, 128, 129, 130, 131, 134, 135, 136, 137, 138})
        EXPECT_STRNE(dsclientErrorMeaning(code), "The sign-in failed") << code;

    EXPECT_EQ(disconnectSentence(kQxDisconnectSessionTimedOut),
              "The gateway session has ended or timed out");
    // A refused configuration names its refusal when the session kept one.
    EXPECT_EQ(disconnectSentence(kQxDisconnectTunnelSetupFailed),
              "The gateway's settings could not be applied to this machine");
    // The second argument is the refusal the session kept; with it the sentence gains ": " and
    // that text, without it the sentence ends after "this machine".
    EXPECT_EQ(disconnectSentence(kQxDisconnectTunnelSetupFailed,
                                 "the client address 198.18.2.2 is the address of the gateway"),
              "The gateway's settings could not be applied to this machine: the client address "
              "198.18.2.2 is the address of the gateway");
    // Reasons 0 to 9 and 11 are each compared with the text of reason 10 and must each read
    // differently from it.
    for (int reason : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11})
        EXPECT_STRNE(qxDisconnectReasonText(reason), qxDisconnectReasonText(10)) << reason;
}

// Every result of the log upload but success has its own words.
TEST(CauseText, EveryLogUploadFailureInWords) {
    // Collects the sentences so that any two codes sharing one make insert fail.
    std::set<std::string> seen;
    // Walks every integer from kQxUploadNoSession to kQxUploadNoHostOrPin, so each value in that
    // range must have words.
    for (int code = kQxUploadNoSession; code <= kQxUploadNoHostOrPin; ++code) {
        std::string sentence = uploadFailureSentence(code);
        // No sentence in the range may contain "error"; that word belongs only to the fallback for
        // an unknown code.
        EXPECT_EQ(sentence.find("error"), std::string::npos) << code << ": " << sentence;
        EXPECT_TRUE(seen.insert(sentence).second) << sentence;
    }
    EXPECT_EQ(uploadFailureSentence(kQxUploadNotPermitted),
              "The gateway takes no log upload (its administrator allows none)");
    // An unknown code such as -1 gives the generic sentence with the code in parentheses.
    EXPECT_EQ(uploadFailureSentence(-1), "The log upload failed (error -1)");
}

TEST(TunnelLines, UpMovedAndDown) {
    EXPECT_EQ(tunnelUpLine(transportName("SSL"), dottedAddress(0x0ac80002)),
              "The tunnel is up over TLS; its address is 10.200.0.2");
    // An empty address drops the whole "; its address is" clause.
    EXPECT_EQ(tunnelUpLine(transportName("ESP"), ""), "The tunnel is up over ESP");
    // A null transport name gives an empty string.
    EXPECT_EQ(transportName(nullptr), "");
    EXPECT_EQ(tunnelMovedLine("ESP"), "The tunnel now runs over ESP");
    // The down line is "The tunnel is down: " followed by the reason's text, e.g.
    // kQxDisconnectNormal gives "ended on request".
    EXPECT_EQ(tunnelDownLine(kQxDisconnectNormal), "The tunnel is down: ended on request");
    EXPECT_EQ(tunnelDownLine(kQxDisconnectCertRejected),
              "The tunnel is down: the gateway's certificate does not match the pin");
}

}  // namespace
}  // namespace qxsvc
