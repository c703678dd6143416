// The test gateway's QXP side, driven by the client's own QXP handler on
// loopback (the gateway's echo service): frames both ways with and without
// compression, its commands (close with a code, drop, upgrade and open
// statuses) and the DSID check, as the client sees them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxp/qxp.h"
#include "session/tests/qxp_owner_util.h"
#include "session/tests/session_test_util.h"
#include "tests/tunnel_gateway/qxgw_process.h"

namespace {

using qxtest::FakeSession;
using qxtest::frame;

// Each test drives one qxgw child running the echo service on loopback, talking to it through
// FakeSession handlers that run on this fixture's own loop.
class QxgwTransport : public ::testing::Test {
protected:
    void start(std::vector<std::string> args) {
        // The fixed arguments go in front of the test's own. Port 0 makes the gateway pick a free
        // port, which port() reads back from its PORT line. The QXGW_LOG environment variable sets
        // the gateway's log level, 20 when unset.
        args.insert(args.begin(), {"--service", "echo", "--listen", "127.0.0.1:0", "--dsid", "0123", "--log-level", getenv("QXGW_LOG") ? getenv("QXGW_LOG") : "20"});
        ASSERT_TRUE(gw.start(QXGW_PATH, args));
    }
    // The default cookie carries the same DSID that start() passes, so the gateway's DSID check
    // lets it through. The server is pinned to the SHA-256 value from the gateway's PIN line.
    bool init(FakeSession& s, const char* cookie = "DSID=0123") {
        sockaddr_storage ss{};
        auto& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(gw.port()));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return s.handler->init("127.0.0.1", cookie, nullptr, nullptr, nullptr, nullptr,
                               gw.pin().c_str(), false, ss);
    }
    bool pump(std::function<bool()> done, int seconds = 20) {
        return qxtest::pumpLoop(loop, done, seconds);
    }
    // This is true only for exactly one connect. A session that went away first, or that connected
    // twice, fails.
    bool connected(FakeSession& s) {
        return init(s) && pump([&] { return s.connects > 0 || s.gone; }) && s.connects == 1;
    }
    bool send(FakeSession& s, const std::vector<uint8_t>& f) {
        TLVBuffer b(f.data(), static_cast<unsigned int>(f.size()));
        return s.handler->send(b);
    }
    // A handler that already lost its handle has nothing left to disconnect, so no wait is needed.
    void finish(FakeSession& s) {
        if (s.handler && s.handler->hasHandle()) {
            s.disconnect(kQxDisconnectNormal);
            pump([&] { return s.gone; });
        }
    }

    // Log lines are captured while the test runs. They are printed in failure messages and
    // searched with contains().
    LogCapture log{40};
    DsIoDispatcher loop;
    QxgwProcess gw;
};

// Each pass stops the previous gateway and starts a new one, so the second pass gets a process
// started with --gzip. The sizes cover empty, small, over 65535 (70000) and tiny frames.
TEST_F(QxgwTransport, FramesGoBothWaysWithAndWithoutCompression) {
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        gw.stop();
        start(gzip ? std::vector<std::string>{"--gzip"} : std::vector<std::string>{});
        FakeSession s;
        ASSERT_TRUE(connected(s)) << log.all();
        std::vector<std::vector<uint8_t>> sent;
        for (unsigned int n : {0u, 1400u, 30000u, 70000u, 3u})
            sent.push_back(frame(302, n, static_cast<uint8_t>(n + 1)));  // 302s are never dropped
        for (auto& f : sent)
            ASSERT_TRUE(send(s, f));
        ASSERT_TRUE(pump([&] { return s.frames.size() >= sent.size(); }))
            << "frames " << s.frames.size() << " backlog " << s.handler->backlogBytes()
            << " buffered " << s.handler->bufferedBytes() << " " << gw.command("stats");
        EXPECT_EQ(sent, s.frames);
        std::string stats = gw.command("stats");
        // The test expects one connect to show up as one probe upgrade plus one service open.
        EXPECT_NE(std::string::npos, stats.find("\"opens\": 1")) << stats;
        EXPECT_NE(std::string::npos, stats.find("\"probes\": 1")) << stats;
        finish(s);
        // The plain run expects the client to log version 3, which is qxgw's default --version.
        EXPECT_TRUE(log.contains(gzip ? "compression is enabled" : "VRX qxp_version = 3"));
    }
}

TEST_F(QxgwTransport, CloseWithCodeEightIsTheSessionTimingOut) {
    start({});
    FakeSession s;
    ASSERT_TRUE(connected(s)) << log.all();
    EXPECT_EQ("OK close", gw.command("close 8"));
    ASSERT_TRUE(pump([&] { return !s.reasons.empty(); })) << log.all();
    EXPECT_EQ(kQxDisconnectSessionTimedOut, s.reasons.front());
    ASSERT_TRUE(pump([&] { return s.gone; }));
}

// Neither a TCP reset nor close code 3 is reported as a disconnect reason. The client reconnects
// each time, counted by connects and reconnects.
TEST_F(QxgwTransport, ADropOrAnotherCloseCodeIsAReconnect) {
    start({});
    FakeSession s;
    ASSERT_TRUE(connected(s)) << log.all();
    EXPECT_EQ("OK drop", gw.command("drop"));
    ASSERT_TRUE(pump([&] { return s.connects == 2; })) << log.all();
    EXPECT_EQ(1, s.reconnects);
    EXPECT_EQ("OK close", gw.command("close 3"));
    ASSERT_TRUE(pump([&] { return s.connects == 3; })) << log.all();
    EXPECT_EQ(2, s.reconnects);
    EXPECT_TRUE(s.reasons.empty());
    // Still carrying.
    ASSERT_TRUE(send(s, frame(301, 100, 7)));
    ASSERT_TRUE(pump([&] { return s.frames.size() == 1; }));
    finish(s);
}

// The three cases share one gateway, so their order matters. open-status goes back to 0 before the
// third case connects.
TEST_F(QxgwTransport, RefusedUpgradesOpensAndCookies) {
    start({});
    {
        // A cookie without the gateway's DSID: "302 Found" at establish.
        FakeSession s;
        // DSID=other differs from the gateway's 0123, so its upgrade gets "302 Found" and the
        // connection is closed.
        ASSERT_TRUE(init(s, "DSID=other"));
        ASSERT_TRUE(pump([&] { return s.gone; }, 40)) << log.all();
        ASSERT_FALSE(s.reasons.empty());
        EXPECT_EQ(kQxDisconnectSessionTimedOut, s.reasons.front());
    }
    {
        // The open is refused with 7: the connection closes with the
        // library's "connect failed".
        EXPECT_EQ("OK open-status", gw.command("open-status 7"));
        FakeSession s;
        s.reconnectAtOnce = false;
        ASSERT_TRUE(init(s));
        ASSERT_TRUE(pump([&] { return s.reconnects == 1; }, 40)) << log.all();
        EXPECT_EQ(0, s.connects);
        EXPECT_TRUE(log.contains("disconnected due to error 20001069")) << log.all();
        EXPECT_EQ("OK open-status", gw.command("open-status 0"));
        finish(s);
    }
    {
        // After an upgrade status of 302 a reconnect hears that the session
        // timed out.
        FakeSession s;
        ASSERT_TRUE(connected(s)) << log.all();
        // The status is set only after the first connect succeeds. That way it is the reconnect
        // after the drop that gets the 302.
        EXPECT_EQ("OK upgrade-status", gw.command("upgrade-status 302"));
        EXPECT_EQ("OK drop", gw.command("drop"));
        ASSERT_TRUE(pump([&] { return !s.reasons.empty(); }, 40)) << log.all();
        EXPECT_EQ(kQxDisconnectSessionTimedOut, s.reasons.front());
        finish(s);
    }
    EXPECT_EQ("ERR unknown command: nonsense", gw.command("nonsense"));
}

}  // namespace
