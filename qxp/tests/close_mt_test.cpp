// Closing, failures and limits of the library against the test gateway.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>

#include "foundation/log.h"
#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"

namespace {

TEST(QxpClose, GatewayCloseCodeEndsSoftAndChannelIsReused) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* c = g.client.open("close:1");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(g.closed(c));
    EXPECT_EQ(g.client.state(c).closeError, 0);
    EXPECT_EQ(g.client.connState(c), QXP_CS_SOFT_CLOSED);
    int upgrades = g.gw.countEvents("\"upgrade\"");
    // Released and reopened for the same service: a new open message on the
    // same TLS channel, no new upgrade.
    _QXPConnection* again = g.client.open("echo");
    ASSERT_EQ(again, c);
    EXPECT_EQ(g.gw.countEvents("\"upgrade\""), upgrades);
    ASSERT_TRUE(g.client.writeAll(c, "after reuse"));
    ASSERT_TRUE(g.client.waitReceived(c, 11));
    EXPECT_EQ(g.client.received(c), "after reuse");
}

TEST(QxpClose, CloseCodeEightIsSessionTimeoutAndHardClose) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* c = g.client.open("close:8");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(g.closed(c));
    EXPECT_EQ(g.client.count(QXP_SESSION_TIMEOUT), 1);
    EXPECT_EQ(g.client.state(c).closeError, 0);
    EXPECT_EQ(g.client.connState(c), QXP_CS_DEAD);
    // Callback 8 came first.
    size_t i8 = 0, i6 = 0;
    for (size_t i = 0; i < g.client.events.size(); i++) {
        if (g.client.events[i].type == QXP_SESSION_TIMEOUT) i8 = i;
        if (g.client.events[i].type == QXP_DISCONNECT_DONE) i6 = i;
    }
    EXPECT_LT(i8, i6);
}

TEST(QxpClose, ForcedCloseAndGracefulCloseAfterPendingBytes) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* forced = g.client.open("echo");
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(qxpForceDisconnect(forced), -2);
    ASSERT_TRUE(g.closed(forced));
    EXPECT_EQ(g.client.state(forced).closeError, ECONNABORTED);
    EXPECT_EQ(g.client.connState(forced), QXP_CS_DEAD);

    _QXPConnection* c = g.client.open("echo");
    ASSERT_NE(c, nullptr);
    int count = 0;
    std::string hundred(100, 'h');
    ASSERT_EQ(qxpWrite(c, hundred.data(), 100, &count), -2);
    EXPECT_EQ(qxpDisconnect(c), -2);
    ASSERT_TRUE(g.closed(c));
    EXPECT_EQ(g.client.state(c).closeError, 0);
    EXPECT_EQ(g.client.connState(c), QXP_CS_SOFT_CLOSED);
    // The gateway had all 100 bytes before the close record.
    EXPECT_EQ(g.gw.countEvents("\"client_close\", \"echoed\": 100"), 1);
    // Closing a soft-closed connection again changes nothing.
    EXPECT_EQ(qxpDisconnect(c), -2);
    EXPECT_EQ(g.client.connState(c), QXP_CS_SOFT_CLOSED);
}

TEST(QxpClose, GatewayCloseWithUnreadBytes) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    g.client.autoReadDefault = false;
    _QXPConnection* c = g.client.open("closeafter:100:1");
    ASSERT_NE(c, nullptr);
    int count = 0;
    std::string data(100, 'u');
    ASSERT_EQ(qxpWrite(c, data.data(), 100, &count), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.connState(c) == QXP_CS_PEER_CLOSED_UNREAD; }, 20));
    char buf[200];
    EXPECT_EQ(qxpRead(c, buf, sizeof(buf)), 0);
    EXPECT_EQ(qxpRead(c, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(g.closed(c));
    EXPECT_EQ(g.client.state(c).closeError, 0);
    EXPECT_EQ(g.client.connState(c), QXP_CS_SOFT_CLOSED);
    ASSERT_TRUE(g.client.find(QXP_READ_DONE, c));
    EXPECT_EQ(g.client.find(QXP_READ_DONE, c)->count, 100);
}

TEST(QxpClose, GatewayCloseBehindBytesOfAParkedRead) {
    // The echo goes straight into the parked read and is handed over before
    // the close. A close record that came in the same read still waits for
    // the caller's next read, as it does behind buffered bytes.
    for (const char* host : {"closewith:100:1", "closeafter:100:1"}) {
        QxpRig g;
        ASSERT_TRUE(g.up({}));
        g.client.autoReadDefault = false;
        _QXPConnection* c = g.client.open(host);
        ASSERT_NE(c, nullptr);
        char buf[200];
        ASSERT_EQ(qxpRead(c, buf, sizeof(buf)), -2);
        int count = 0;
        std::string data(100, 'p');
        ASSERT_EQ(qxpWrite(c, data.data(), 100, &count), -2);
        ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_READ_DONE, c) == 1; }, 20)) << host;
        EXPECT_EQ(g.client.find(QXP_READ_DONE, c)->count, 100);
        EXPECT_EQ(std::string(buf, 100), data);
        ASSERT_TRUE(g.client.waitFor(
            [&] { return g.client.connState(c) == QXP_CS_PEER_CLOSED_UNREAD || g.client.state(c).closed; },
            20));
        if (std::string(host).compare(0, 9, "closewith") == 0) {
            EXPECT_EQ(g.client.connState(c), QXP_CS_PEER_CLOSED_UNREAD) << host;
            EXPECT_FALSE(g.client.state(c).closed);
        }
        if (g.client.connState(c) == QXP_CS_PEER_CLOSED_UNREAD) {
            EXPECT_EQ(qxpRead(c, buf, sizeof(buf)), -1);
            EXPECT_EQ(errno, ENOTCONN);
        }
        ASSERT_TRUE(g.closed(c));
        EXPECT_EQ(g.client.state(c).closeError, 0);
        EXPECT_EQ(g.client.connState(c), QXP_CS_SOFT_CLOSED);
    }
}

TEST(QxpClose, OpenRefusedWithStatusSevenIsReusable) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    int err = 0;
    _QXPConnection* c = g.client.open("status:7", 4, 20, &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, QXP_E_CONNECT_FAILED);
    ASSERT_EQ(g.client.events.back().type, QXP_DISCONNECT_DONE);
    _QXPConnection* refused = g.client.events.back().conn;
    EXPECT_EQ(g.client.connState(refused), QXP_CS_SOFT_CLOSED);
    int upgrades = g.gw.countEvents("\"upgrade\"");
    _QXPConnection* again = g.client.open("echo");
    EXPECT_EQ(again, refused);
    EXPECT_EQ(g.gw.countEvents("\"upgrade\""), upgrades);
}

TEST(QxpClose, HangUpEndsOneConnectionOnly) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* keep = g.client.open("echo");
    _QXPConnection* drop = g.client.open("reset");
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(drop, nullptr);
    ASSERT_TRUE(g.closed(drop));
    EXPECT_NE(g.client.state(drop).closeError, 0);
    ASSERT_TRUE(g.client.writeAll(keep, "still here"));
    ASSERT_TRUE(g.client.waitReceived(keep, 10));
    EXPECT_EQ(g.client.received(keep), "still here");
}

struct EstablishCase {
    std::vector<std::string> args;
    int error;
    int sessionTimeouts;
};

// Test names and their listed parameters are fixed words, never pointers.
void PrintTo(const EstablishCase& c, std::ostream* os) {
    for (size_t i = 0; i < c.args.size(); i++) *os << (i ? " " : "") << c.args[i];
}

class QxpEstablishFailure : public ::testing::TestWithParam<EstablishCase> {};

TEST_P(QxpEstablishFailure, ReportsCallbackOneThenTwo) {
    const EstablishCase& p = GetParam();
    QxpGateway gw;
    ASSERT_TRUE(gw.start(p.args));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), gw.pin()));
    client.vrx->probe_budget = 2;
    EXPECT_EQ(client.establish(), p.error);
    ASSERT_TRUE(client.waitFor([&] { return client.count(QXP_TEARDOWN_DONE) == 1; }, 10));
    EXPECT_EQ(client.count(QXP_SESSION_TIMEOUT), p.sessionTimeouts);
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, QxpEstablishFailure,
    ::testing::Values(EstablishCase{{"--status", "302"}, ENOENT, 1},
                      EstablishCase{{"--status", "500"}, ENOENT, 0},
                      EstablishCase{{"--stall-upgrade"}, EAGAIN, 0},
                      EstablishCase{{"--huge-reply"}, EMSGSIZE, 0},
                      EstablishCase{{"--set-cookie", "DSID=nodelimiter"}, EINVAL, 0},
                      EstablishCase{{"--reset-upgrade"}, ECONNRESET, 0}));

TEST(QxpEstablish, WrongPinIsRejected) {
    QxpGateway gw;
    ASSERT_TRUE(gw.start({}));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), std::string(64, '0')));
    EXPECT_EQ(client.establish(), QXP_E_CERT_REJECTED);
}

TEST(QxpEstablish, TearDownDuringProbeGivesNoCallbackOne) {
    QxpGateway gw;
    ASSERT_TRUE(gw.start({"--stall-upgrade"}));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), gw.pin()));
    client.vrx->probe_budget = 2;
    ASSERT_EQ(qxpEstablish(client.vrx, &client), -2);
    EXPECT_EQ(qxpTearDown(client.vrx, 9), -2);
    EXPECT_EQ(qxpTearDown(client.vrx, 9), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_TRUE(client.waitFor([&] { return client.count(QXP_TEARDOWN_DONE) == 1; }, 10));
    EXPECT_EQ(client.count(QXP_ESTABLISH_DONE), 0);
    EXPECT_EQ(client.find(QXP_TEARDOWN_DONE)->value, 9);
}

// A gateway that accepts TCP and never answers the TLS handshake: whether
// the probe or a later connection is stuck in it, qxpTearDown returns at
// once and the worker sees the teardown at once, not when the handshake's
// budget (the probe's 30 s, a connection's 60 s) has run out: the limits
// below, half the shorter budget, tell the two apart on a busy machine.
TEST(QxpTeardown, SeenAtOnceDuringAStalledHandshake) {
    using Clock = std::chrono::steady_clock;
    for (int answered : {0, 1}) {  // handshakes the gateway still answers
        SCOPED_TRACE(answered == 0 ? "probe stalled" : "connection stalled");
        QxpGateway gw;
        ASSERT_TRUE(gw.start({"--stall-handshake-after", std::to_string(answered)}));
        QxpClient client;
        ASSERT_TRUE(client.init(gw.port(), gw.pin()));
        if (answered == 0) {
            ASSERT_EQ(qxpEstablish(client.vrx, &client), -2);
        } else {
            ASSERT_EQ(client.establish(), 0);
            _QXPConnection* c = nullptr;
            ASSERT_EQ(qxpConnect(client.vrx, "echo", 0, 443, 4, &client, &c), -2);
        }
        client.waitFor([] { return false; }, 1);  // the handshake is out, unanswered
        const Clock::time_point start = Clock::now();
        auto ms = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        };
        EXPECT_EQ(qxpTearDown(client.vrx, 0), -2);
        EXPECT_LT(ms(), 15000) << "qxpTearDown waited";
        ASSERT_TRUE(client.waitFor([&] { return client.count(QXP_TEARDOWN_DONE) == 1; }, 70));
        EXPECT_LT(ms(), 15000) << "the worker saw the teardown late";
        EXPECT_EQ(client.count(QXP_ESTABLISH_DONE), answered);
    }
}

// The probe's budget bounds its TLS handshake: a gateway that never answers
// it fails the probe as a connect failure once the budget is used up, not
// after the TLS layer's own 60 s (nor as a plain probe time-out).
TEST(QxpEstablish, StalledHandshakeOfTheProbeEndsWithTheProbeBudget) {
    using Clock = std::chrono::steady_clock;
    QxpGateway gw;
    ASSERT_TRUE(gw.start({"--stall-handshake-after", "0"}));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), gw.pin()));
    client.vrx->probe_budget = 2;
    const Clock::time_point start = Clock::now();
    // Longer than the limit below, far shorter than the TLS layer's 60 s.
    EXPECT_EQ(client.establish(30), QXP_E_CONNECT_FAILED);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 1000.0;
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 22);  // the budget and 20 s for a busy machine
    ASSERT_TRUE(client.waitFor([&] { return client.count(QXP_TEARDOWN_DONE) == 1; }, 10));
}

// The handshake of a connection keeps the TLS layer's budget, although it
// now runs step by step in the worker's loop.
TEST(QxpTeardown, StalledHandshakeOfAConnectionEndsWithItsBudget) {
    QxpGateway gw;
    ASSERT_TRUE(gw.start({"--stall-handshake-after", "1"}));
    QxpClient client;
    ASSERT_TRUE(client.init(gw.port(), gw.pin()));
    ASSERT_EQ(client.establish(), 0);
    DSSSL_set_connect_budget(1);
    int error = 0;
    // The budget and 20 s for a busy machine, far less than the 60 s.
    EXPECT_EQ(client.open("echo", 4, 21, &error), nullptr);
    DSSSL_set_connect_budget(60);
    ASSERT_EQ(client.count(QXP_DISCONNECT_DONE), 1);
    EXPECT_EQ(client.find(QXP_DISCONNECT_DONE)->error, QXP_E_CONNECT_FAILED);
}

// Records queued for a connection (a write completion, its close) are not
// delivered once the caller has released it.
TEST(QxpRelease, NoCallbackNamesAReleasedConnection) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* c = g.client.open("echo");
    ASSERT_NE(c, nullptr);
    int count = 0;
    ASSERT_EQ(qxpWrite(c, "x", 1, &count), -2);  // queues callback 4
    ASSERT_EQ(qxpForceDisconnect(c), -2);
    // Without delivering anything, wait until the worker closed it (and
    // queued callback 6), then release it: at once, 20 s on a busy machine.
    for (int i = 0; i < 2000 && g.client.connState(c) != QXP_CS_DEAD; i++) usleep(10000);
    ASSERT_EQ(g.client.connState(c), QXP_CS_DEAD);
    const int before = static_cast<int>(g.client.events.size());
    qxpCleanupConnection(c);
    g.client.waitFor([] { return false; }, 1);
    int after = 0;
    for (size_t i = static_cast<size_t>(before); i < g.client.events.size(); i++)
        after += g.client.events[i].conn == c;
    EXPECT_EQ(after, 0) << "callbacks named the released connection";
    // The record can be opened again and works.
    _QXPConnection* again = g.client.open("echo");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(g.client.writeAll(again, "after release"));
    ASSERT_TRUE(g.client.waitReceived(again, 13));
}

TEST(QxpLimits, SixtyFifthConnectionRefusedUntilOneIsReleased) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    std::vector<_QXPConnection*> conns;
    for (int i = 0; i < QXP_MAX_CONNS; i++) {
        _QXPConnection* c = g.client.open("echo", 4, 20);
        ASSERT_NE(c, nullptr) << i;
        conns.push_back(c);
    }
    _QXPConnection* extra = nullptr;
    EXPECT_EQ(qxpConnect(g.client.vrx, "echo", 0, 443, 4, &g.client, &extra), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(qxpDisconnect(conns[10]), -2);
    ASSERT_TRUE(g.closed(conns[10]));
    EXPECT_EQ(g.client.open("echo"), conns[10]);
}

TEST(QxpLimits, TeardownClosesOpenConnectionsAndCarriesReason) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    std::vector<_QXPConnection*> conns;
    for (int i = 0; i < 3; i++) conns.push_back(g.client.open("echo"));
    for (auto* c : conns) ASSERT_NE(c, nullptr);
    _QXPConnection* c = nullptr;
    ASSERT_TRUE(g.client.teardown(7));
    for (auto* x : conns) EXPECT_EQ(g.client.count(QXP_DISCONNECT_DONE, x), 1);
    ASSERT_NE(g.client.find(QXP_TEARDOWN_DONE), nullptr);
    EXPECT_EQ(g.client.find(QXP_TEARDOWN_DONE)->value, 7);
    (void)c;
}

// Polls the connection's read buffer while the gateway floods it.
size_t watchReadBuffer(QxpClient& client, _QXPConnection* c, int seconds) {
    size_t most = 0;
    client.waitFor(
        [&] {
            pthread_mutex_lock(&c->mutex);
            size_t n = static_cast<size_t>(bufDataAvailable(&c->read_buf));
            pthread_mutex_unlock(&c->mutex);
            most = std::max(most, n);
            return false;
        },
        seconds);
    return most;
}

TEST(QxpLimits, SlowReaderAndCompressionBombStayBounded) {
    struct Case {
        const char* host;
        size_t bytes;
        bool zeros;
    } cases[] = {{"flood:3000000", 3000000, false}, {"bomb:40000000", 40000000, true}};
    for (const auto& k : cases) {
        QxpRig g;
        ASSERT_TRUE(g.up({}));
        g.client.autoReadDefault = false;
        _QXPConnection* c = g.client.open(k.host);
        ASSERT_NE(c, nullptr);
        size_t most = watchReadBuffer(g.client, c, 2);
        EXPECT_GE(most, static_cast<size_t>(QXP_READ_LIMIT) - 16384) << k.host;
        EXPECT_LE(most, static_cast<size_t>(QXP_READ_LIMIT) + 32768) << k.host;
        // Reading resumes once the caller drains.
        g.client.state(c).autoRead = true;
        char buf[1];
        qxpRead(c, buf, 0);  // refused: capacity 0
        std::vector<char>& b = g.client.state(c).buf;
        ASSERT_EQ(qxpRead(c, b.data(), static_cast<int>(b.size())), 0);
        ASSERT_TRUE(g.client.waitReceived(c, k.bytes, 120)) << g.client.received(c).size();
        std::string got = g.client.received(c);
        ASSERT_EQ(got.size(), k.bytes);
        for (size_t i = 0; i < got.size(); i += 4099) {
            char want = k.zeros ? 0 : static_cast<char>(i % (256 * 64) % 256);
            ASSERT_EQ(got[i], want) << i;
        }
    }
}

TEST(QxpLimits, PendingTlsBytesAreDeliveredWithoutFurtherTraffic) {
    QxpRig g;
    ASSERT_TRUE(g.up({"--no-gzip"}));
    _QXPConnection* c = g.client.open("pending");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(g.client.waitReceived(c, 98 + 16382, 10));
    EXPECT_EQ(g.client.received(c), std::string(98, 's') + std::string(16382, 'L'));
}

TEST(QxpMalformed, BrokenGatewayStreamIsAHardCloseWithError) {
    struct Case {
        std::vector<std::string> args;
        const char* host;
        bool opens;
    } cases[] = {{{"--bad-gzip-header"}, "echo", false}, {{}, "corrupt", true}};
    for (const auto& k : cases) {
        QxpRig g;
        ASSERT_TRUE(g.up(k.args));
        int err = 0;
        _QXPConnection* c = g.client.open(k.host, 4, 20, &err);
        EXPECT_EQ(c != nullptr, k.opens) << k.host;
        if (c) {
            ASSERT_TRUE(g.closed(c));
            err = g.client.state(c).closeError;
        }
        EXPECT_EQ(err, EPROTO) << k.host;
    }
}

TEST(QxpMalformed, OneByteTlsWritesAndSplitReply) {
    for (const char* flag : {"--tiny-writes", "--split-reply"}) {
        QxpRig g;
        ASSERT_TRUE(g.up({flag}));
        _QXPConnection* c = g.client.open("echo");
        ASSERT_NE(c, nullptr) << flag;
        std::string data = textBytes(3000);
        ASSERT_TRUE(g.client.writeAll(c, data));
        ASSERT_TRUE(g.client.waitReceived(c, data.size()));
        EXPECT_EQ(g.client.received(c), data);
    }
}

}  // namespace
