// A server that completes the TLS handshake, reads the request and never
// answers (tests/tls_server in "respond" mode without a response): the
// request ends after the client's 30 seconds, and the client records that
// the request went out and the answer did not come in time, not that the
// connection broke off. Takes 30 s of real time (label "slow").
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/dsinet.h"
#include "web/tests/peer_process.h"
#include "web/url.h"

namespace {

const char kLoopback[] = "127.0.0.1";

int sendGet(DSInet& inet) {
    return inet.httpSendRequest("GET", "/", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
}

TEST(DSInetNoAnswer, ARequestWithoutAnAnswerEndsAfterItsTimeAndSaysSo) {
    PeerProcess mute, answering;
    ASSERT_TRUE(mute.start({"tls_server/tls_server.py", "--mode", "respond"}));
    const std::string page = answering.dir() + "/page";
    FILE* f = fopen(page.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", f);
    fclose(f);
    ASSERT_TRUE(answering.start(
        {"tls_server/tls_server.py", "--mode", "respond", "--response-file", page, "--after",
         "close"}));

    DSInet inet(false);
    inet.setCertHash(mute.value("SHA256").c_str());
    ASSERT_EQ(inet.open(kLoopback, mute.port(), DSUrl::kSchemeHttps, 0, 0, 30), 0);
    EXPECT_EQ(inet.lastRequestFailure().stage, DSRequestStage::kNone);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendGet(inet), DSINET_E_REQUEST);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 29.5);
    // The client's 30 s and 20 s for a busy machine.
    EXPECT_LT(seconds, 50.0);
    DSRequestFailure failed = inet.lastRequestFailure();
    EXPECT_EQ(failed.stage, DSRequestStage::kAwaitingAnswer);
    EXPECT_EQ(failed.code, 110);
    EXPECT_EQ(failed.seconds, 30);
    inet.close();
    // What the request met outlives the connection.
    EXPECT_EQ(inet.lastRequestFailure().stage, DSRequestStage::kAwaitingAnswer);

    // The next request that is answered leaves no failure behind.
    inet.setCertHash(answering.value("SHA256").c_str());
    ASSERT_EQ(inet.open(kLoopback, answering.port(), DSUrl::kSchemeHttps, 0, 0, 30), 0);
    EXPECT_EQ(sendGet(inet), 0);
    EXPECT_EQ(inet.lastRequestFailure().stage, DSRequestStage::kNone);
    DSStr body;
    EXPECT_EQ(inet.httpRecvResponse(body), 0);
    EXPECT_EQ(std::string(body.c_str()), "ok");
    EXPECT_EQ(inet.lastRequestFailure().stage, DSRequestStage::kNone);
    inet.close();
}

}  // namespace
