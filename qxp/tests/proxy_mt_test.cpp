// The library through a real HTTP proxy (squid) that demands Basic
// credentials.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"

namespace {

class Squid : public PeerProcess {
public:
    bool start() { return PeerProcess::start({"proxy/proxies.py", "squid", "--basic", "alice:s3cret"}); }
};

TEST(QxpProxy, EchoThroughSquidWithBasicCredentials) {
    Squid squid;
    if (!squid.start()) GTEST_SKIP() << "squid did not start";
    QxpGateway gw;
    ASSERT_TRUE(gw.start({}));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), gw.pin()));
    std::string proxy = "127.0.0.1:" + std::to_string(squid.port());
    ASSERT_EQ(qxpSetProxy(client.vrx, proxy.c_str(), "alice", "s3cret"), 0);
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
    if (!squid.start()) GTEST_SKIP() << "squid did not start";
    QxpGateway gw;
    ASSERT_TRUE(gw.start({}));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), gw.pin()));
    std::string proxy = "127.0.0.1:" + std::to_string(squid.port());
    ASSERT_EQ(qxpSetProxy(client.vrx, proxy.c_str(), "alice", "wrong"), 0);
    EXPECT_EQ(client.establish(), QXP_E_PROXY_AUTH);
}

}  // namespace
