// The session services against the test gateway, and how the client opens
// its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "signin/dsclient.h"
#include "signin/tests/signin_gateway.h"

namespace {

using signintest::Recorded;
using signintest::SigninGateway;

// Each test gets its own gateway running the services scenario. SetUp asserts that it started, so
// a gateway that fails to start fails the test before any client is built.
class Services : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gateway.started()); }
    // A client holding the gateway's session cookie.
    void prepare(DSClient& client, const char* cookies = "DSID=svc1; path=/; secure") {
        // Pins the gateway's certificate by its SHA-256 hash; without this the client cannot
        // connect, as AFailedOpenIsClosed shows.
        client.setCertHash(gateway.sha256().c_str());
        client.setCookies(cookies);
    }
    // requests() re-reads the gateway's record on every call, so this sees requests made up to
    // now. It needs at least one recorded request.
    Recorded last() const { return gateway.requests().back(); }

    SigninGateway gateway{"services"};
};

TEST_F(Services, SignOut) {
    DSClient client(gateway.url().c_str(), 0u, false);
    prepare(client);
    char location[256];
    ASSERT_TRUE(client.logoutVRXSession(location, sizeof(location)));
    EXPECT_STREQ(location, "/tovo-na/auth/url_default/welcome.cgi?p=signed-out");
    EXPECT_EQ(last().line(), "GET /tovo-na/auth/logout.cgi");
    EXPECT_EQ(last().cookie("DSID"), "svc1");
    // Signing out closes the connection afterwards.
    EXPECT_FALSE(client.inet().isOpen());

    // Without reading the answer; with a buffer too small for the Location.
    EXPECT_TRUE(client.logoutVRXSession(nullptr, 0));
    char small[8];
    EXPECT_FALSE(client.logoutVRXSession(small, sizeof(small)));
    // The count of three shows that the call with the 8-byte buffer still sent its request. It
    // fails only because the Location does not fit.
    EXPECT_EQ(gateway.requests().size(), 3u);

    // No cookie, no request.
    DSClient empty(gateway.url().c_str(), 0u, false);
    prepare(empty, "");
    EXPECT_FALSE(empty.logoutVRXSession(nullptr, 0));
    // With true, an empty cookie is refused as a parameter error. The unchanged count shows that
    // neither call reached the gateway.
    EXPECT_EQ(empty.prepareInetAndOpen(true), DSCLIENT_E_PARAMETER);
    EXPECT_EQ(gateway.requests().size(), 3u);
}

TEST_F(Services, SignOutWithTheCookieOfASignIn) {
    // A second gateway with the default scenario supplies a cookie from a real sign-in instead of
    // a hand-written one.
    SigninGateway signin;
    ASSERT_TRUE(signin.started());
    DSClient first(signin.url().c_str(), 0u, false);
    first.setCertHash(signin.sha256().c_str());
    ASSERT_EQ(first.authenticate("alice", "s3cret", "Users", nullptr), 0);
    // copyCookies hands back heap memory that the caller frees.
    char* cookies = first.copyCookies();
    ASSERT_NE(cookies, nullptr);
    DSClient second(signin.url().c_str(), 0u, false);
    second.setCertHash(signin.sha256().c_str());
    second.setCookies(cookies);
    free(cookies);
    char location[256];
    ASSERT_TRUE(second.logoutVRXSession(location, sizeof(location)));
    EXPECT_STREQ(location, "/tovo-na/auth/url_default/welcome.cgi?p=signed-out");
    Recorded out = signin.requests().back();
    EXPECT_EQ(out.line(), "GET /tovo-na/auth/logout.cgi");
    EXPECT_NE(out.cookie("DSID"), "<none>");
    // The Cookie header starts with the DSID pair followed by its path and secure attributes, in
    // the form the sign-in stored them.
    EXPECT_EQ(out.header("Cookie").find("DSID=" + out.cookie("DSID") + "; path=/; secure"), 0u);
}

TEST_F(Services, RefreshStatusAndReminder) {
    DSClient client(gateway.url().c_str(), 0u, false);
    prepare(client);
    EXPECT_TRUE(client.refreshVRXSession());
    EXPECT_EQ(last().line(), "GET /tovo/home/space.gif");

    EXPECT_TRUE(client.sendSessionStatus(DSClient::kAccessQx, DSClient::kSessionStop));
    EXPECT_EQ(last().line(), "GET /tovo/home/norefr.cgi?type=QX&action=stop");
    EXPECT_TRUE(client.sendSessionStatus(DSClient::kAccessWvoq, DSClient::kSessionStart));
    EXPECT_EQ(last().line(), "GET /tovo/home/norefr.cgi?type=WVOQ&action=start");
    // Values outside both enums are sent as UNKNOWN rather than refused.
    EXPECT_TRUE(client.sendSessionStatus(static_cast<DSClient::AccessMethod>(7),
                                         static_cast<DSClient::SessionStatus>(9)));
    EXPECT_EQ(last().line(), "GET /tovo/home/norefr.cgi?type=UNKNOWN&action=UNKNOWN");

    // 100 s into the session, idle for 10 s: the idle reminder is nearer.
    DSClient::TimeoutReminder reminder;
    int seconds = 0;
    // The status query is a bare GET of norefr.cgi; the client derives the reminder from its
    // answer.
    ASSERT_TRUE(client.getReminderTime(reminder, seconds));
    EXPECT_EQ(last().line(), "GET /tovo/home/norefr.cgi");
    EXPECT_EQ(reminder, DSClient::kReminderNone);
    // The idle reminder is due 600 - 60 - 10 = 530 s from now, allowing 3 s for the test's own
    // delay.
    EXPECT_NEAR(seconds, 600 - 60 - 10, 3);
    // Like sign-out, this query closes its connection.
    EXPECT_FALSE(client.inet().isOpen());

    DSClient none(gateway.url().c_str(), 0u, false);
    prepare(none, "DSID=unknown");
    // For a session the gateway does not know, the call fails and seconds is reset to 0.
    EXPECT_FALSE(none.getReminderTime(reminder, seconds));
    EXPECT_EQ(seconds, 0);
}

TEST(ServicesTimers, MaximumTimeWarning) {
    // This timers setting makes the maximum-time reminder the nearer one.
    SigninGateway gateway("services", {"timers=600.3600.60.now-3520.now-10.0"});
    ASSERT_TRUE(gateway.started());
    DSClient client(gateway.url().c_str(), 0u, false);
    client.setCertHash(gateway.sha256().c_str());
    client.setCookies("DSID=svc1");
    DSClient::TimeoutReminder reminder;
    int seconds = 0;
    ASSERT_TRUE(client.getReminderTime(reminder, seconds));
    EXPECT_EQ(reminder, DSClient::kReminderMaximum);
    // The reminder is due about 80 s away, give or take 3.
    EXPECT_NEAR(seconds, 80, 3);

    // A non-numeric field in the timers answer makes the whole answer unusable, and the call
    // fails.
    SigninGateway broken("services", {"timers=1.2.x.4.5.6"});
    ASSERT_TRUE(broken.started());
    DSClient other(broken.url().c_str(), 0u, false);
    other.setCertHash(broken.sha256().c_str());
    other.setCookies("DSID=svc1");
    EXPECT_FALSE(other.getReminderTime(reminder, seconds));
}

TEST_F(Services, ParametersOfAnAccessMethod) {
    DSClient client(gateway.url().c_str(), 0u, false);
    prepare(client);
    DSHash* params = nullptr;
    // The access-method name is escaped before it goes into the query: & becomes %26 and = becomes
    // %3d, in lowercase hex.
    ASSERT_EQ(client.queryParameters("QX&x=1", &params), 0);
    EXPECT_EQ(last().line(), "GET /tovo/home/am_params.cgi?am=QX%26x%3d1");
    ASSERT_NE(params, nullptr);
    EXPECT_STREQ(static_cast<const char*>(params->get("ServerName")), "gw.test");
    EXPECT_STREQ(static_cast<const char*>(params->get("a")), "1");
    EXPECT_STREQ(static_cast<const char*>(params->get("b")), "2");
    // The values a and b are stored as entries of their own, and no entry named Parameters remains
    // in the hash.
    EXPECT_EQ(params->get("Parameters"), nullptr);
    EXPECT_TRUE(client.inet().isOpen());  // this service leaves it open
    // A null name is refused as a parameter error.
    EXPECT_EQ(client.queryParameters(nullptr, &params), DSCLIENT_E_PARAMETER);
}

TEST_F(Services, RealmCheckAndPlainRequests) {
    DSClient client(gateway.url().c_str(), 0u, false);
    prepare(client);
    int realms = -1;
    ASSERT_EQ(client.checkRealm("https://gw.test/a b", &realms), 0);
    EXPECT_EQ(realms, 2);
    EXPECT_EQ(last().line(),
              "GET /tovo-na/ep/checkrealms.cgi?url=https%3a%2f%2fgw%2etest%2fa%20b");
    EXPECT_EQ(client.checkRealm("", &realms), DSCLIENT_E_PARAMETER);
    // An empty URL and a null URL are both refused as parameter errors.
    EXPECT_EQ(client.checkRealm(nullptr, &realms), DSCLIENT_E_PARAMETER);

    DSStr body;
    EXPECT_EQ(client.getResponse("/tovo/home/space.gif", body), 0);
    EXPECT_STREQ(body.c_str(), "GIF89a");
    // Unlike sign-out and the status query, getResponse leaves its connection open.
    EXPECT_TRUE(client.inet().isOpen());
    // A path the gateway does not serve comes back as FEATURE_DISABLED.
    EXPECT_EQ(client.getResponse("/nowhere", body), DSCLIENT_E_FEATURE_DISABLED);
    EXPECT_EQ(client.getResponse(nullptr, body), DSCLIENT_E_PARAMETER);
    // A space in the path is a parameter error.
    EXPECT_EQ(client.getResponse("/a b", body), DSCLIENT_E_PARAMETER);
}

TEST(ServicesRealmCheck, AnswerThatIsNotANumber) {
    SigninGateway gateway("services", {"checkrealm=12abc"});
    ASSERT_TRUE(gateway.started());
    DSClient client(gateway.url().c_str(), 0u, false);
    client.setCertHash(gateway.sha256().c_str());
    int realms = -1;
    // The answer "12abc" is a number followed by other text. That counts as unexpected, and realms
    // keeps its old value of -1.
    EXPECT_EQ(client.checkRealm("gw", &realms), DSCLIENT_E_UNEXPECTED);
    EXPECT_EQ(realms, -1);
}

TEST_F(Services, AFailedOpenIsClosed) {
    DSClient client(gateway.url().c_str(), 0u, false);
    prepare(client);
    // A hash that is not the gateway's makes the pin check fail. The open reports a connect error
    // and leaves nothing open, and the same client then connects once it has the right hash.
    client.setCertHash(std::string(64, '0').c_str());
    EXPECT_EQ(client.prepareInetAndOpen(false), DSINET_E_CONNECT);
    EXPECT_FALSE(client.inet().isOpen());
    client.setCertHash(gateway.sha256().c_str());
    EXPECT_EQ(client.prepareInetAndOpen(false), 0);
    EXPECT_TRUE(client.inet().isOpen());
}

TEST_F(Services, SetUrlClosesOnlyForAnotherUrl) {
    DSClient client(gateway.url().c_str(), 0u, false);
    prepare(client);
    ASSERT_EQ(client.prepareInetAndOpen(false), 0);
    client.setUrl(gateway.url().c_str());
    // Setting the same URL again keeps the open connection.
    EXPECT_TRUE(client.inet().isOpen());
    client.setUrl(nullptr);
    // A null URL also keeps the open connection.
    EXPECT_TRUE(client.inet().isOpen());
    client.setUrl(gateway.url("/other/").c_str());
    // Only a different URL closes it.
    EXPECT_FALSE(client.inet().isOpen());
}

TEST_F(Services, LocalAddressFamilyDecidesTheBind) {
    // An IPv6 local address is bound (length 28): it cannot reach an IPv4
    // gateway. Family 0 binds nothing.
    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    DSClient bound(gateway.url().c_str(), reinterpret_cast<sockaddr*>(&v6),
                   static_cast<int>(sizeof(v6)));
    prepare(bound);
    // The client is bound to IPv6 loopback, so it cannot reach the gateway on 127.0.0.1.
    EXPECT_EQ(bound.prepareInetAndOpen(false), DSINET_E_CONNECT);

    sockaddr_storage none = {};
    // An all-zero address of family 0 with any length binds nothing, so the connection succeeds.
    DSClient unbound(gateway.url().c_str(), reinterpret_cast<sockaddr*>(&none), 128);
    prepare(unbound);
    EXPECT_EQ(unbound.prepareInetAndOpen(false), 0);

    // An IPv4 local address in network byte order, here loopback, can reach the gateway.
    DSClient loopback(gateway.url().c_str(), htonl(INADDR_LOOPBACK), false);
    prepare(loopback);
    EXPECT_EQ(loopback.prepareInetAndOpen(false), 0);
}

}  // namespace

namespace {

TEST(RealmQuery, ListsTheRealmsOfTheSigninPage) {
    SigninGateway gateway;
    ASSERT_TRUE(gateway.started());
    DSClient client(gateway.url().c_str(), 0u, false);
    client.setCertHash(gateway.sha256().c_str());
    DSList* realms = nullptr;
    ASSERT_EQ(client.queryRealms(&realms), 0);
    ASSERT_NE(realms, nullptr);
    ASSERT_EQ(realms->count(), 2);
    EXPECT_STREQ(static_cast<const char*>(realms->getValue(realms->getHead())), "Users");
    // Realms are read in two requests: the root, then the welcome page it leads to.
    EXPECT_EQ(gateway.lines(), (std::vector<std::string>{
                                   "GET /", "GET /tovo-na/auth/url_default/welcome.cgi"}));
    // The connection is closed once the realms are read.
    EXPECT_FALSE(client.inet().isOpen());

    SigninGateway none("plain", {"realm_page=none"});
    ASSERT_TRUE(none.started());
    DSClient other(none.url().c_str(), 0u, false);
    other.setCertHash(none.sha256().c_str());
    // Without a realm page the query is denied.
    EXPECT_EQ(other.queryRealms(&realms), DSAUTH_E_ACCESS_DENIED);
    SigninGateway empty("plain", {"realm_page=empty"});
    ASSERT_TRUE(empty.started());
    DSClient third(empty.url().c_str(), 0u, false);
    third.setCertHash(empty.sha256().c_str());
    // An empty realm page is a success that yields an empty list.
    EXPECT_EQ(third.queryRealms(&realms), 0);
    EXPECT_EQ(realms->count(), 0);
}

TEST(Opening, UnusableProxyIsDroppedAndVerifyHookWithoutPinRefused) {
    SigninGateway gateway;
    ASSERT_TRUE(gateway.started());
    DSClient client(gateway.url().c_str(), 0u, false);
    client.setCertHash(gateway.sha256().c_str());
    // Port -1 makes the proxy unusable, so it is dropped and the client connects directly.
    client.setProxy("127.0.0.1", -1, "user", "password");  // cannot be used: goes direct
    EXPECT_EQ(client.prepareInetAndOpen(false), 0);

    // The verify hook is never asked on this platform: without the pin
    // check there is no connection.
    DSClient hooked(gateway.url().c_str(), 0u, false);
    hooked.setCertHash(gateway.sha256().c_str());
    hooked.setCertVerifyMethod(CertVerifyMethodCallback, DSStr());
    // Setting a verify callback means no connection at all, even with the right hash.
    EXPECT_EQ(hooked.prepareInetAndOpen(false), DSINET_E_CONNECT);
    EXPECT_FALSE(hooked.inet().isOpen());
}

}  // namespace
