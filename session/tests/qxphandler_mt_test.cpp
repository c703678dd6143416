// The session's QXP driver against the Python QXP gateway on loopback: the
// establish errors as disconnect reasons, frames across reads, the read
// limit, the write backlog, a drop in the middle of a frame and the
// reconnect after it, and closes while establishing. The library's worker
// thread runs beside the test's loop (hence a threaded test).
#include "session/qxphandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"
#include "session/tests/qxp_owner_util.h"
#include "session/tests/session_test_util.h"

namespace {

using qxtest::FakeSession;
using qxtest::frame;

class QxpHandlerTest : public ::testing::Test {
protected:
    // Starts the gateway with these options.
    void startGateway(std::vector<std::string> args) {
        ASSERT_TRUE(gateway.start(args));
        port = gateway.port();
    }
    sockaddr_storage gatewayAddr(int p) {
        sockaddr_storage ss{};
        auto& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(p));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ss;
    }
    // Starts the establish of the session's handler towards 127.0.0.1:p.
    bool init(FakeSession& fs, const std::string& pin, int p) {
        return fs.handler->init("127.0.0.1", "DSID=0123", nullptr, nullptr, nullptr, nullptr,
                                pin.c_str(), false, gatewayAddr(p));
    }
    bool pump(std::function<bool()> done, int seconds = 20) {
        return qxtest::pumpLoop(loop, done, seconds);
    }
    bool connected() {
        return init(s, gateway.pin(), port) && pump([&] { return s.connects > 0 || s.gone; }) &&
               s.connects == 1;
    }
    bool send(const std::vector<uint8_t>& f) {
        TLVBuffer b(f.data(), static_cast<unsigned int>(f.size()));
        return s.handler->send(b);
    }
    bool queue(const std::vector<uint8_t>& f) {
        TLVBuffer b(f.data(), static_cast<unsigned int>(f.size()));
        return s.handler->queueData(b);
    }
    void TearDown() override {
        if (s.handler && s.handler->hasHandle()) {
            s.handler->disconnect();
            pump([&] { return s.gone; });
        }
    }

    LogCapture log{50};
    DsIoDispatcher loop;
    QxpGateway gateway;
    int port = 0;
    FakeSession s;
};

TEST_F(QxpHandlerTest, EstablishErrorsBecomeDisconnectReasons) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool wrongPin;
        bool refused;
        QxDisconnectReason reason;
    } cases[] = {
        {"a certificate other than the pinned one", {}, true, false, kQxDisconnectCertRejected},
        {"302: the session timed out", {"--status", "302"}, false, false,
         kQxDisconnectSessionTimedOut},
        {"500", {"--status", "500"}, false, false, kQxDisconnectSessionTimedOut},
        {"nothing listening", {}, false, true, kQxDisconnectError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QxpGateway gw;
        ASSERT_TRUE(gw.start(c.args));
        std::string pin = gw.pin();
        if (c.wrongPin)
            pin = std::string(64, '0');
        int p = gw.port();
        if (c.refused)
            gw.stop();  // the port is free now: connecting is refused
        FakeSession fs;
        ASSERT_TRUE(init(fs, pin, p));
        ASSERT_TRUE(pump([&] { return fs.gone; }, 40));
        ASSERT_FALSE(fs.reasons.empty());
        EXPECT_EQ(c.reason, fs.reasons.front());
        EXPECT_EQ(0, fs.connects);
    }
}

TEST_F(QxpHandlerTest, FramesComeBackWholeAcrossReadsAndRecords) {
    startGateway({"--open-mode", "echo"});
    ASSERT_TRUE(connected()) << log.all();
    EXPECT_EQ(AF_INET, s.local.ss_family);
    std::vector<std::vector<uint8_t>> sent;
    for (unsigned int n : {0u, 1400u, 30000u, 70000u, 5u})
        sent.push_back(frame(302, n, static_cast<uint8_t>(n)));
    for (auto& f : sent)
        ASSERT_TRUE(send(f));
    ASSERT_TRUE(pump([&] { return s.frames.size() >= sent.size(); })) << log.all();
    EXPECT_EQ(sent, s.frames);
    EXPECT_EQ(0u, s.handler->bufferedBytes());
    EXPECT_GT(s.handler->getMtu(), 0u);
}

// The packets of a burst go out in one write at its end; a frame sent
// meanwhile (a 303) never overtakes them.
TEST_F(QxpHandlerTest, ABurstOfPacketsGoesOutWholeAndBeforeLaterFrames) {
    startGateway({"--open-mode", "echo"});
    ASSERT_TRUE(connected()) << log.all();
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(frame(300, 1400, static_cast<uint8_t>(i)));
        ASSERT_TRUE(queue(sent.back()));
    }
    sent.push_back(frame(303, 7, 0x33));
    ASSERT_TRUE(send(sent.back()));  // flushes the batch first
    sent.push_back(frame(300, 100, 0x44));
    ASSERT_TRUE(queue(sent.back()));
    ASSERT_TRUE(s.handler->flushBatch());
    ASSERT_TRUE(pump([&] { return s.frames.size() >= sent.size(); })) << log.all();
    EXPECT_EQ(sent, s.frames);
}

TEST_F(QxpHandlerTest, BytesThatNeverFormAFrameEndTheSession) {
    // The pattern's header announces a payload of hundreds of megabytes.
    startGateway({"--open-mode", "flood:300000"});
    ASSERT_TRUE(connected()) << log.all();
    ASSERT_TRUE(pump([&] { return s.gone; }, 30)) << log.all();
    ASSERT_FALSE(s.reasons.empty());
    EXPECT_EQ(kQxDisconnectError, s.reasons.front());
    EXPECT_TRUE(log.contains("QXP buf size exceeded"));
    EXPECT_TRUE(s.frames.empty());
}

// While the gateway reads nothing the connection's buffer fills: the rest
// of a frame waits in the backlog, packets (300) offered meanwhile are
// dropped, other frames queue behind it, and all of it goes out in order.
TEST_F(QxpHandlerTest, TheBacklogKeepsFramesWholeAndInOrder) {
    startGateway({"--open-mode", "stall:2"});
    ASSERT_TRUE(connected()) << log.all();
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 20000 && s.handler->backlogBytes() == 0; ++i) {
        before.push_back(frame(300, 1400, static_cast<uint8_t>(i)));
        ASSERT_TRUE(send(before.back()));
    }
    ASSERT_GT(s.handler->backlogBytes(), 0u) << "the connection never filled";
    const unsigned int backlog = s.handler->backlogBytes();
    ASSERT_TRUE(send(frame(300, 1400, 0xee)));  // dropped
    EXPECT_EQ(backlog, s.handler->backlogBytes());
    std::vector<uint8_t> info = frame(303, 7, 0x33);
    ASSERT_TRUE(send(info));
    EXPECT_EQ(backlog + info.size(), s.handler->backlogBytes());

    ASSERT_TRUE(pump([&] { return s.frames.size() >= before.size() + 1; }, 40)) << log.all();
    ASSERT_EQ(before.size() + 1, s.frames.size());
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(before[i], s.frames[i]) << i;
    EXPECT_EQ(info, s.frames.back());
    EXPECT_EQ(0u, s.handler->backlogBytes());
}

// The gateway closes in the middle of a frame: the half frame is dropped
// with the connection, and the next connection's first frame is read as
// what it is.
TEST_F(QxpHandlerTest, ADropInTheMiddleOfAFrameLeavesNothingForTheNextConnection) {
    const std::vector<uint8_t> a = frame(301, 1420, 0xa1), b = frame(302, 1420, 0xb2);
    const size_t cut = a.size() + b.size() / 2;
    startGateway({"--open-mode", "closeafter:" + std::to_string(cut) + ":3"});
    ASSERT_TRUE(connected()) << log.all();
    ASSERT_TRUE(send(a));
    ASSERT_TRUE(send(b));
    ASSERT_TRUE(pump([&] { return s.connects == 2; })) << log.all();
    EXPECT_EQ(1, s.reconnects);
    ASSERT_EQ(1u, s.frames.size());
    EXPECT_EQ(a, s.frames[0]);
    EXPECT_EQ(0u, s.handler->bufferedBytes());
    const std::vector<uint8_t> c = frame(301, 600, 0xc3);
    ASSERT_TRUE(send(c));
    ASSERT_TRUE(pump([&] { return s.frames.size() == 2; })) << log.all();
    EXPECT_EQ(c, s.frames[1]);
}

TEST_F(QxpHandlerTest, AClosedConnectionKeepsTheHandleWhenAskedAndReconnectsOtherwise) {
    startGateway({"--open-mode", "closeafter:100000:3"});
    ASSERT_TRUE(connected()) << log.all();
    ASSERT_TRUE(s.handler->disconnectNoTearDown());
    ASSERT_TRUE(pump([&] { return !s.handler->hasConnection(); }));
    EXPECT_TRUE(log.contains("disconnected - not tearing down"));
    EXPECT_TRUE(s.handler->hasHandle());
    EXPECT_EQ(0, s.reconnects);
    ASSERT_TRUE(s.handler->connect());
    ASSERT_TRUE(pump([&] { return s.connects == 2; })) << log.all();
    // Now the gateway closes on its own: a reconnect.
    ASSERT_TRUE(send(frame(300, 60000, 1)));
    ASSERT_TRUE(send(frame(300, 60000, 2)));
    ASSERT_TRUE(pump([&] { return s.reconnects == 1; })) << log.all();
}

TEST_F(QxpHandlerTest, ADisconnectWhileEstablishingTearsTheHandleDown) {
    startGateway({"--open-mode", "echo"});
    ASSERT_TRUE(init(s, gateway.pin(), port));
    ASSERT_TRUE(s.disconnect(kQxDisconnectNormal));
    ASSERT_TRUE(pump([&] { return s.gone; }, 40)) << log.all();
    EXPECT_EQ(0, s.connects);
    EXPECT_TRUE(log.contains("teardown done"));
    // No handle: disconnect says so.
    QxpHandler h(&s);
    EXPECT_FALSE(h.disconnect());
    EXPECT_FALSE(h.disconnectNoTearDown());
}

}  // namespace
