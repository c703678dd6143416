// The library end to end against the test gateway, through the real
// worker thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"

namespace {

TEST(QxpE2E, OpenMessageBytesAndCookieMerge) {
    QxpRig g;
    ASSERT_TRUE(g.up({"--set-cookie", "DSID=fresh; path=/; Secure"}, false, "DSID=old; lang=en;"));
    _QXPConnection* c = g.client.open("echo");
    ASSERT_NE(c, nullptr);
    // TCP open: type 0, service 4, host length 4, "echo", port 443, extra.
    EXPECT_EQ(g.gw.countEvents("\"hex\": \"00040000000400" "6563686f" "bb01" "44332211\""), 1);
    auto events = g.gw.events();
    // The probe's upgrade carried the caller's cookie; the connection's
    // upgrade carried the merged one.
    ASSERT_GE(events.size(), 2u);
    EXPECT_NE(events[0].find("svc=1 HTTP/1.1"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("Cookie: DSID=old; lang=en;"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find("svc=4 HTTP/1.1"), std::string::npos) << events[1];
    EXPECT_NE(events[1].find("Cookie:  DSID=fresh; lang=en;\\r\\n"), std::string::npos) << events[1];
    EXPECT_NE(events[1].find("Accept-encoding: gzip"), std::string::npos);
    EXPECT_NE(events[1].find("QXP-Version: 3"), std::string::npos);
    // Queries on the open connection.
    sockaddr_in local{};
    EXPECT_EQ(qxpGetLocalAddr(c, &local), 0);
    EXPECT_EQ(local.sin_family, AF_INET);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    char small[4];
    EXPECT_EQ(qxpGetLocalAddr2(c, small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENOMEM);
    int mtu = 0;
    EXPECT_GT(qxpGetMtu(c, &mtu), 0);
    EXPECT_EQ(qxpGetMtu(nullptr, &mtu), 0);
}

// An integer TCP option of a socket; -1 when it cannot be read.
int tcpOption(int sock, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    if (getsockopt(sock, IPPROTO_TCP, name, &value, &size) != 0) return -1;
    return value;
}

// A path that silently stops forwarding ends an open connection within
// about 30 seconds, with data outstanding (the user time-out) and idle
// (keep-alive probes), instead of the kernel's two hours.
TEST(QxpE2E, OpenConnectionBoundsADeadPathToThirtySeconds) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* c = g.client.open("echo");
    ASSERT_NE(c, nullptr);
    pthread_mutex_lock(&c->mutex);
    int sock = c->sock;
    pthread_mutex_unlock(&c->mutex);
    ASSERT_GE(sock, 0);
    int keepalive = -1;
    socklen_t size = sizeof(keepalive);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
    EXPECT_EQ(keepalive, 1);
    int userTimeoutMs = tcpOption(sock, TCP_USER_TIMEOUT);
    EXPECT_GT(userTimeoutMs, 0);
    EXPECT_LE(userTimeoutMs, 30000);
    int idle = tcpOption(sock, TCP_KEEPIDLE);
    int interval = tcpOption(sock, TCP_KEEPINTVL);
    int count = tcpOption(sock, TCP_KEEPCNT);
    ASSERT_GT(idle, 0);
    ASSERT_GT(interval, 0);
    ASSERT_GT(count, 0);
    EXPECT_LE(idle + interval * count, 30) << idle << " + " << interval << " * " << count;
    // The options leave a live connection alone.
    ASSERT_TRUE(g.client.writeAll(c, "still here"));
    ASSERT_TRUE(g.client.waitReceived(c, 10));
    EXPECT_EQ(g.client.received(c), "still here");
}

struct EchoCase {
    int version;
    bool gzip;
};

// Test names and their listed parameters are fixed words, never bytes.
void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << "version " << c.version << (c.gzip ? ", gzip" : ", plain");
}

class QxpEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(QxpEcho, OneMebibyteRandomAndTextByteExact) {
    EchoCase p = GetParam();
    QxpRig g;
    std::vector<std::string> args = {"--version", std::to_string(p.version)};
    if (!p.gzip) args.push_back("--no-gzip");
    ASSERT_TRUE(g.up(args));
    EXPECT_EQ(g.client.vrx->qxp_version, p.version);
    for (int round = 0; round < 2; round++) {
        _QXPConnection* c = g.client.open("echo");
        ASSERT_NE(c, nullptr);
        std::string data = round == 0 ? randomBytes(1 << 20, 99) : textBytes(1 << 20);
        ASSERT_TRUE(g.client.writeAll(c, data));
        ASSERT_TRUE(g.client.waitReceived(c, data.size()));
        EXPECT_TRUE(g.client.received(c) == data) << "payload differs";
        // Version 0 has no extra value in the open message.
        std::string tail = p.version == 0 ? "bb01\"" : "bb0144332211\"";
        EXPECT_GE(g.gw.countEvents(tail), 1);
        EXPECT_EQ(qxpDisconnect(c), -2);
        ASSERT_TRUE(g.client.waitFor([&] { return g.client.state(c).closed; }, 20));
        EXPECT_EQ(g.client.state(c).closeError, 0);
    }
    QXPStatistics st{};
    st.size = sizeof(st);
    ASSERT_EQ(qxpGetStatistics(g.client.vrx, &st), 0);
    // Sent payload counts the two open messages too.
    EXPECT_GE(st.payload_sent, 2u << 20);
    EXPECT_LE(st.payload_sent, (2u << 20) + 40);
    EXPECT_GE(st.payload_received, 2u << 20);
    if (p.gzip || p.version < 2) {
        EXPECT_LT(st.wire_sent, st.payload_sent);  // the text compressed
    } else {
        EXPECT_EQ(st.wire_sent, st.payload_sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, QxpEcho,
                         ::testing::Values(EchoCase{0, false}, EchoCase{0, true}, EchoCase{1, false},
                                           EchoCase{1, true}, EchoCase{2, false}, EchoCase{2, true},
                                           EchoCase{3, false}, EchoCase{3, true}));

}  // namespace
