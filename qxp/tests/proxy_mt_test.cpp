// The library through a real HTTP proxy (squid) that demands Basic
// credentials.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"
#include "tests/support/require.h"

namespace {

class Squid : public PeerProcess {
public:
    bool start() { return PeerProcess::start({"proxy/proxies.py", "squid", "--basic", "alice:s3cret"}); }
};

// Starts squid and the gateway and makes the client use squid with the
// given password; false when squid is not available (a failure under
// CI=true, a skip elsewhere).
bool throughSquid(Squid& squid, QxpGateway& gw, QxpClient& client, const char* password) {
    if (!squid.start()) return false;
    EXPECT_TRUE(gw.start({}));
    EXPECT_TRUE(client.init(gw.port(), gw.pin()));
    std::string proxy = "127.0.0.1:" + std::to_string(squid.port());
    EXPECT_EQ(qxpSetProxy(client.vrx, proxy.c_str(), "alice", password), 0);
    return true;
}

TEST(QxpProxy, EchoThroughSquidWithBasicCredentials) {
    Squid squid;
    QxpGateway gw;
    QxpClient client;
    QX_SKIP_UNLESS(throughSquid(squid, gw, client, "s3cret"), "squid did not start");
    ASSERT_EQ(client.establish(), 0);
    _QXPConnection* c = client.open("echo");
    ASSERT_NE(c, nullptr);
    std::string data = randomBytes(200000, 17);
    ASSERT_TRUE(client.writeAll(c, data));
    ASSERT_TRUE(client.waitReceived(c, data.size()));
    EXPECT_TRUE(client.received(c) == data);
}

TEST(QxpProxy, WrongCredentialsAreReported) {
    Squid squid;
    QxpGateway gw;
    QxpClient client;
    QX_SKIP_UNLESS(throughSquid(squid, gw, client, "wrong"), "squid did not start");
    EXPECT_EQ(client.establish(), QXP_E_PROXY_AUTH);
}

}  // namespace
