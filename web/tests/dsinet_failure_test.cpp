// Every failed open of the HTTPS client says why, against real peers on
// 127.0.0.1: a certificate that is not the pinned one (with the SHA-256
// pin of the one shown), nothing listening, a server that never finishes
// the handshake, a plain web server, a host text that is no name.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "web/dsinet.h"
#include "web/tests/https_fixture.h"
#include "web/tests/peer_process.h"
#include "web/url.h"

namespace {

const char kLoopback[] = "127.0.0.1";

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

struct Opened {
    int result;
    DSConnectFailure failure;
};

Opened openTo(const char* host, int port, const std::string& pin, unsigned seconds = 20) {
    DSInet inet(false);
    inet.setCertHash(pin.c_str());
    Opened o;
    o.result = inet.open(host, port, DSUrl::kSchemeHttps, 0, 0, seconds);
    inet.close();  // what the open found outlives the connection
    o.failure = inet.lastOpenFailure();
    return o;
}

TEST(DSInetFailure, ACertificateThatIsNotThePinnedOneGivesItsPin) {
    testpeer::HttpsServer server;
    ASSERT_NE(server.port(), 0);
    std::string wrong = server.sha256();
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    for (const std::string& pin : {wrong, std::string(32, 'c'), std::string()}) {
        SCOPED_TRACE(pin);
        Opened o = openTo(kLoopback, server.port(), pin);
        EXPECT_EQ(o.result, DSINET_E_CONNECT);
        EXPECT_EQ(o.failure.cause, DSConnectCause::kPinMismatch);
        EXPECT_EQ(std::string(o.failure.presentedPin), server.sha256());
    }
    Opened o = openTo(kLoopback, server.port(), server.md5());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.failure.cause, DSConnectCause::kNone);
    EXPECT_EQ(std::string(o.failure.presentedPin), "");
}

TEST(DSInetFailure, EachPeerThatIsNoGatewayHasItsCause) {
    PeerProcess silent, web;
    ASSERT_TRUE(silent.start({"tls_server/tls_server.py", "--mode", "silent"}));
    ASSERT_TRUE(web.start({"tls_server/tls_server.py", "--mode", "http"}));
    const std::string pin(64, 'a');

    Opened o = openTo(kLoopback, closedPort(), pin);
    EXPECT_EQ(o.result, DSINET_E_CONNECT);
    EXPECT_EQ(o.failure.cause, DSConnectCause::kRefused);
    EXPECT_FALSE(o.failure.atProxy);
    // The address the connection went to.
    EXPECT_STREQ(o.failure.address, kLoopback);
    EXPECT_EQ(o.failure.addressCount, 1);

    o = openTo(kLoopback, silent.port(), pin, 1);
    EXPECT_EQ(o.result, DSINET_E_CONNECT);
    EXPECT_EQ(o.failure.cause, DSConnectCause::kHandshakeTimedOut);

    o = openTo(kLoopback, web.port(), pin);
    EXPECT_EQ(o.result, DSINET_E_CONNECT);
    EXPECT_EQ(o.failure.cause, DSConnectCause::kNotTls);

    o = openTo("no such host", 443, pin);
    EXPECT_EQ(o.result, DSINET_E_RESOLVE);
    EXPECT_EQ(o.failure.cause, DSConnectCause::kUnresolved);
    EXPECT_EQ(o.failure.code, EAI_NONAME);
    EXPECT_STREQ(o.failure.address, "");
}

}  // namespace
