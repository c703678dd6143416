// The HTTPS client in a program that turns a signal into its stop request
// (foundation/stop_request.h), as qxsvc does: the signal comes while the
// client waits for a peer that never finishes the TLS handshake or never
// answers the request, and the wait ends at once instead of at its 30 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include "foundation/stop_request.h"
#include "web/dsinet.h"
#include "web/tests/peer_process.h"
#include "web/url.h"

namespace {

const char kLoopback[] = "127.0.0.1";
// Well below the 30 s the waits would last, with room for a loaded machine.
constexpr double kPromptly = 3.0;

// SIGALRM `ms` from now.
void alarmIn(int ms) {
    struct itimerval t = {};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

class DSInetStop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(DsStopRequestArm());
        DsStopRequestResetForTesting();
        const int stopSignals[] = {SIGALRM};
        ASSERT_TRUE(DsStopRequestCatch(stopSignals, 1));
    }
    void TearDown() override {
        alarmIn(0);
        signal(SIGALRM, SIG_DFL);
        DsStopRequestResetForTesting();
    }
};

TEST_F(DSInetStop, AStopEndsTheHandshakeAndTheRequestAtOnce) {
    struct Case {
        const char* what;
        const char* mode;
        bool opens;  // the handshake ends; the request is what waits
        int result;
    } cases[] = {
        {"a handshake that never ends", "silent", false, DSINET_E_CONNECT},
        {"a request that is never answered", "respond", true, DSINET_E_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DsStopRequestResetForTesting();
        PeerProcess peer;
        ASSERT_TRUE(peer.start({"tls_server/tls_server.py", "--mode", c.mode}));
        DSInet inet(false);
        inet.setCertHash(c.opens ? peer.value("SHA256").c_str() : std::string(64, 'a').c_str());
        if (c.opens) {
            ASSERT_EQ(inet.open(kLoopback, peer.port(), DSUrl::kSchemeHttps, 0, 0, 30), 0);
        }
        alarmIn(300);
        auto start = std::chrono::steady_clock::now();
        int r = c.opens ? inet.httpSendRequest("GET", "/", "1.0", nullptr, 0, nullptr, nullptr,
                                               nullptr, 0)
                        : inet.open(kLoopback, peer.port(), DSUrl::kSchemeHttps, 0, 0, 30);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r, c.result);
        EXPECT_TRUE(DsStopRequested());
        EXPECT_EQ(DsStopRequestSignal(), SIGALRM);
        EXPECT_LT(seconds, kPromptly);
        inet.close();
    }
}

TEST_F(DSInetStop, AfterAStopNothingIsOpened) {
    PeerProcess peer;
    ASSERT_TRUE(peer.start({"tls_server/tls_server.py", "--mode", "echo"}));
    DsStopRequestRaise(SIGTERM);
    DSInet inet(false);
    inet.setCertHash(peer.value("SHA256").c_str());
    auto start = std::chrono::steady_clock::now();
    // Even a numeric host: its lookup is given up before it starts.
    EXPECT_EQ(inet.open(kLoopback, peer.port(), DSUrl::kSchemeHttps, 0, 0, 30), DSINET_E_RESOLVE);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              kPromptly);
    inet.close();
}

}  // namespace
