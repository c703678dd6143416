// The gateway host a handle is made for: a name, a dotted IPv4 address or
// an IPv6 address without brackets is used; any other text is refused by
// qxpInit2 and qxpEstablish before a connection is tried. A listener on
// 127.0.0.1 that counts connections shows whether one was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tests/dsio_test_util.h"
#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"

namespace {

// Accepts and drops connections on 127.0.0.1, counting them.
class CountingListener {
public:
    CountingListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
            listen(m_fd, 8) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            return;
        m_port = ntohs(sin.sin_port);
    }
    ~CountingListener() {
        if (m_fd >= 0) close(m_fd);
    }
    int port() const { return m_port; }
    sockaddr_in address() const {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(m_port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sin;
    }
    // Connections that arrived within `ms` of the call (accepted, closed).
    int accepted(int ms) {
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0;) {
                close(c);
                ++m_count;
            }
        }
        return m_count;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    int m_count = 0;
};

void ignore(int, _QXPVrx*, _QXPConnection*, _QXPCallbackInfo*, void*) {}

struct HostCase {
    std::string host;
    std::string logged;  // as the refusal logs it
};

const std::vector<HostCase>& refusedHosts() {
    static const std::vector<HostCase> cases = {
        {"[fe80::1]", "[fe80::1]"},
        {"[::1]", "[::1]"},
        {"gw:443", "gw:443"},
        {"127.0.0.1:443", "127.0.0.1:443"},
        {"gw example", "gw example"},
        {"gw/x", "gw/x"},
        {"evil@gw", "evil@gw"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"10.0.0.256", "10.0.0.256"},
        {"gw\r\nX: y", "gw\\x0d\\x0aX: y"},
        {"", ""},
    };
    return cases;
}

class GatewayHost : public ::testing::Test {
protected:
    CountingListener listener;
    void SetUp() override { ASSERT_GT(listener.port(), 0) << "no listener on 127.0.0.1"; }
    _QXPVrx* init(const char* host) {
        const sockaddr_in sin = listener.address();
        return qxpInit2(host, ignore, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
    }
};

TEST_F(GatewayHost, OtherTextIsRefusedBeforeAnyConnection) {
    CapturedLog log;  // no worker thread logs here
    for (const HostCase& c : refusedHosts()) {
        const std::string line = "invalid gateway host \"" + c.logged + "\"";
        errno = 0;
        EXPECT_EQ(init(c.host.c_str()), nullptr) << c.logged;
        EXPECT_EQ(errno, QXP_E_INVALID_HOST) << c.logged;
        EXPECT_EQ(log.count(line), 1) << c.logged;

        // A handle whose host was changed afterwards is refused at qxpEstablish.
        _QXPVrx* v = init("gw.test");
        ASSERT_NE(v, nullptr);
        free(v->host);
        v->host = strdup(c.host.c_str());
        EXPECT_EQ(qxpEstablish(v, nullptr), -1) << c.logged;
        EXPECT_EQ(errno, QXP_E_INVALID_HOST) << c.logged;
        EXPECT_EQ(log.count(line), 2) << c.logged;
        free(v->host);
        v->host = strdup("gw.test");  // as qxpInit2 left it
        qxpCleanup(v);
    }
    for (const std::string& l : log.lines()) {
        EXPECT_EQ(l.find('\r'), std::string::npos) << l;
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    }
    EXPECT_EQ(listener.accepted(300), 0);

    char* words = qxpGetErrorMessage(QXP_E_INVALID_HOST);
    ASSERT_NE(words, nullptr);
    EXPECT_NE(std::string(words).find("invalid gateway host"), std::string::npos) << words;
    qxpFreeErrorMessage(words);
}

// The same listener does see the connection for each accepted form.
TEST_F(GatewayHost, NamesAndAddressesConnect) {
    int connections = 0;
    for (const char* host : {"gw.test", "gw-1", "127.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
        QxpClient client;
        ASSERT_TRUE(client.init(listener.port(), "", false, nullptr, host)) << host;
        ASSERT_EQ(qxpEstablish(client.vrx, &client), -2) << host;
        int seen = connections;
        for (int i = 0; i < 100 && seen == connections; ++i) seen = listener.accepted(100);
        EXPECT_EQ(seen, connections + 1) << host;
        connections = seen;
        // The dropped connection ends the establish with an error.
        EXPECT_TRUE(client.waitFor(
            [&] { return client.count(QXP_ESTABLISH_DONE) > 0 || client.count(QXP_TEARDOWN_DONE) > 0; },
            30))
            << host;
    }
}

}  // namespace
