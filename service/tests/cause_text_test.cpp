// The command-line client's sentences: one per cause, each naming the
// peer, none holding a secret.
#include "service/cause_text.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

#include "control/disconnect_reason.h"
#include "service/tunnel_lines.h"
#include "signin/dsclient_errors.h"
#include "web/connect_failure.h"

namespace qxsvc {
namespace {

DSConnectFailure failure(DSConnectCause cause, int code = 0, bool atProxy = false) {
    DSConnectFailure f;
    f.cause = cause;
    f.code = code;
    f.atProxy = atProxy;
    return f;
}

TEST(CauseText, EveryConnectionFailureInWords) {
    DSConnectFailure pin = failure(DSConnectCause::kPinMismatch, 100005);
    const std::string shown(64, 'e');
    snprintf(pin.presentedPin, sizeof pin.presentedPin, "%s", shown.c_str());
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
        {failure(DSConnectCause::kUnreachable, ENETUNREACH),
         "There is no route from this machine to gw.test port 443"},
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
        {failure(DSConnectCause::kOther, EACCES),
         "The connection to gw.test port 443 failed: Permission denied"},
        {failure(DSConnectCause::kOther, 0, true),
         "The connection to the proxy gw.test port 443 failed: the peer closed it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(connectFailureSentence(c.f, "gw.test", 443), c.sentence);
        // A sign-in that could not connect says the same.
        EXPECT_EQ(signInFailureSentence(DSCLIENT_E_CONNECTION, c.f, "gw.test", 443), c.sentence);
    }
}

TEST(CauseText, SignInCodesAndDisconnectReasonsInWords) {
    const DSConnectFailure none;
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
    for (int reason : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11})
        EXPECT_STRNE(qxDisconnectReasonText(reason), qxDisconnectReasonText(10)) << reason;
}

TEST(TunnelLines, UpMovedAndDown) {
    EXPECT_EQ(tunnelUpLine(transportName("SSL"), dottedAddress(0x0ac80002)),
              "The tunnel is up over TLS; its address is 10.200.0.2");
    EXPECT_EQ(tunnelUpLine(transportName("ESP"), ""), "The tunnel is up over ESP");
    EXPECT_EQ(transportName(nullptr), "");
    EXPECT_EQ(tunnelMovedLine("ESP"), "The tunnel now runs over ESP");
    EXPECT_EQ(tunnelDownLine(kQxDisconnectNormal), "The tunnel is down: ended on request");
    EXPECT_EQ(tunnelDownLine(kQxDisconnectCertRejected),
              "The tunnel is down: the gateway's certificate does not match the pin");
}

}  // namespace
}  // namespace qxsvc
