// Sign-out and proxy settings of the programs' sign-in client, and its
// proxy-credentials hook.
#include <gtest/gtest.h>

#include <string>

#include "signin/qxcommon.h"
#include "signin/tests/signin_gateway.h"

// Definitions of these globals at namespace scope, left null; none of the tests here assigns them.
char* g_cookies = nullptr;
char* g_host = nullptr;
char* g_cert_hash = nullptr;

namespace {

// Counts each call of the qx_get_proxy_info hook defined below; it is never reset, so the count
// adds up across every test in this binary.
int g_hookCalls = 0;

// Reads back what the settings stored.
class ProbeClient : public QX_DSClient {
public:
    using QX_DSClient::QX_DSClient;
    // Each accessor copies a protected DSStr field of the client into a std::string through
    // c_str(), so the tests can compare it with plain literals.
    std::string proxyHost() const { return m_proxyHost.c_str(); }
    std::string proxyPort() const { return m_proxyPort.c_str(); }
    std::string proxyUser() const { return m_proxyUser.c_str(); }
    std::string proxyPassword() const { return m_proxyPassword.c_str(); }
};

}  // namespace

// The program's definition of the proxy-credentials hook; the port and password arguments go
// unnamed and unused. It checks the host and user the hook test set up, then sets err to 77 and
// returns false.
bool qx_get_proxy_info(DSStr& host, DSStr&, DSStr& user, DSStr&, int& err) {
    ++g_hookCalls;
    EXPECT_STREQ(host.c_str(), "proxy.test");
    EXPECT_STREQ(user.c_str(), "u");
    err = 77;
    return false;
}

namespace {

// Extra cookies sit around DSID so the request shows that the whole cookie text is forwarded, not
// only DSID.
TEST(SignOut, SendsTheWholeCookieTextToTheGatewaysLogout) {
    signintest::SigninGateway gw("services");
    ASSERT_TRUE(gw.started());
    std::string host = "127.0.0.1:" + std::to_string(gw.port());
    EXPECT_EQ(qx_signout(host.c_str(), gw.md5().c_str(), "a=1; DSID=svc1; b=2", nullptr, -1,
                         nullptr, nullptr, nullptr),
              0);
    std::vector<signintest::Recorded> reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].line(), "GET /tovo-na/auth/logout.cgi");
    EXPECT_EQ(reqs[0].cookie("DSID"), "svc1");
    EXPECT_EQ(reqs[0].cookie("a"), "1");

    // Without a pin or a host nothing is sent; a wrong pin fails.
    EXPECT_EQ(qx_signout(nullptr, gw.md5().c_str(), "DSID=svc1", nullptr, -1, nullptr, nullptr,
                         nullptr),
              -1);
    EXPECT_EQ(qx_signout(host.c_str(), nullptr, "DSID=svc1", nullptr, -1, nullptr, nullptr,
                         nullptr),
              -1);
    EXPECT_EQ(qx_signout(host.c_str(), std::string(32, '0').c_str(), "DSID=svc1", nullptr, -1,
                         nullptr, nullptr, nullptr),
              -1);
    // Still one recorded request: none of the three failing calls reached the gateway's logout.
    EXPECT_EQ(gw.requests().size(), 1u);
}

TEST(ProxySettings, UserTextWithAndWithoutDomain) {
    struct Row {
        const char* domain;
        const char* user;
        const char* expected;
    } const rows[] = {
        {"CORP", "bob", "CORP\\bob"},
        {"", "bob", "bob"},
        {nullptr, "bob", "bob"},
        {"CORP", nullptr, ""},
    };
    for (const Row& r : rows) {
        // A new client for each row, so nothing stored by an earlier row can satisfy these checks.
        ProbeClient client("https://gw.test/", 0, false);
        EXPECT_TRUE(qx_set_proxy(&client, "proxy.test", 3128, r.domain, r.user, "pw"));
        EXPECT_EQ(client.proxyHost(), "proxy.test");
        EXPECT_EQ(client.proxyPort(), "3128");
        // The streamed domain names the failing row, with a null domain printed as "null".
        EXPECT_EQ(client.proxyUser(), r.expected) << (r.domain ? r.domain : "null");
        EXPECT_EQ(client.proxyPassword(), "pw");
    }
    ProbeClient client("https://gw.test/", 0, false);
    // A null host or a null client makes qx_set_proxy return false, and the failed call leaves the
    // host empty.
    EXPECT_FALSE(qx_set_proxy(&client, nullptr, 3128, nullptr, "bob", "pw"));
    EXPECT_FALSE(qx_set_proxy(nullptr, "proxy.test", 3128, nullptr, "bob", "pw"));
    EXPECT_EQ(client.proxyHost(), "");
}

// onProxyAuth is called directly; its false result and err of 77 come from the hook defined above.
TEST(ProxySettings, TheHookIsTheProgramsAndDecliningEndsTheOpen) {
    ProbeClient client("https://gw.test/", 0, false);
    DSStr host("proxy.test"), port("3128"), user("u"), password;
    int err = 0;
    EXPECT_FALSE(client.onProxyAuth(host, port, user, password, err));
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_EQ(err, 77);
}

}  // namespace
