// The caller's bound on a connection's set-up (qxpSetConnectBudget) and
// the record of what the set-up met (qxpGetConnectFailure), against the
// test gateway: a gateway that leaves one step unanswered fails the
// connection once the budget is used up, the step and the bound logged.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "foundation/log.h"
#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"

namespace {

// The default log's lines, kept from any thread while the object lives.
class LockedLogCapture {
public:
    LockedLogCapture() {
        DSLog* log = DSLogCreate("Corvane Networks", "Quexa", "qxp_test");
        DSLogSetLevel(log, 50);
        DSLogSetFormatFlags(log, 0);
        DSLogSetUserInfo(log, this);
        DSLogSetCallBack(log, [](DSLog*, int, int, const char* line, void* self) {
            LockedLogCapture* me = static_cast<LockedLogCapture*>(self);
            std::lock_guard<std::mutex> g(me->m_mu);
            me->m_text += line;
            me->m_text += '\n';
            return 0;
        });
        DSLogSetDefault(log);
    }
    ~LockedLogCapture() { DSLogSetDefault(nullptr); }
    std::string text() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_text;
    }

private:
    std::mutex m_mu;
    std::string m_text;
};

// Opens one connection to `host` with the gateway `args` and a connect
// budget of `budget` seconds; returns what its set-up met (read at its
// callback 6, before it is released) and the seconds until it failed.
struct SetupOutcome {
    bool opened = false;
    int error = 0;
    DSConnectFailure failure;
    double seconds = 0;
};
SetupOutcome openWithBudget(const std::vector<std::string>& args, const char* host, int budget) {
    using Clock = std::chrono::steady_clock;
    SetupOutcome out;
    QxpGateway gw;
    if (!gw.start(args)) {
        ADD_FAILURE() << "no gateway";
        return out;
    }
    QxpClient client;
    if (!client.init(gw.port(), gw.pin()) || client.establish() != 0) {
        ADD_FAILURE() << "no handle";
        return out;
    }
    client.hook = [&](int type, _QXPConnection* conn) {
        if (type == QXP_DISCONNECT_DONE) {
            EXPECT_EQ(qxpGetConnectFailure(conn, &out.failure), 0);
        }
    };
    qxpSetConnectBudget(client.vrx, budget);
    const Clock::time_point start = Clock::now();
    out.opened = client.open(host, 4, 30, &out.error) != nullptr;
    out.seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 1000.0;
    client.hook = nullptr;
    return out;
}

// Each step the gateway may leave unanswered ends the connection once the
// caller's 2 s are used up (well before the 30 s the open waits), logged
// with the step and the bound; a refusal ends it at once. What the set-up
// met is kept with the address it went to.
TEST(QxpConnectBudget, EachStalledStepEndsTheConnectionWithTheCallersBudget) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* host;
        DSConnectCause cause;
        const char* logged;  // null: nothing ran out
    } cases[] = {
        {"handshake", {"--stall-handshake-after", "1"}, "echo", DSConnectCause::kHandshakeTimedOut,
         "SSL handshake did not end within its budget (at most 2 s)"},
        {"upgrade", {"--stall-upgrade-after", "1"}, "echo", DSConnectCause::kTunnelRequestTimedOut,
         "connection to 127.0.0.1 did not open within its budget (at most 2 s): the gateway did "
         "not answer the upgrade request"},
        {"open", {}, "silent", DSConnectCause::kTunnelRequestTimedOut,
         "connection to 127.0.0.1 did not open within its budget (at most 2 s): the gateway did "
         "not answer the open request"},
        {"refused open", {}, "status:4", DSConnectCause::kTunnelRequestFailed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LockedLogCapture log;
        const SetupOutcome out = openWithBudget(c.args, c.host, 2);
        EXPECT_FALSE(out.opened);
        EXPECT_EQ(out.failure.cause, c.cause);
        EXPECT_STREQ(out.failure.address, "127.0.0.1");
        if (c.logged) {
            // The budget, and 20 s for a busy machine (the worker looks at
            // a handshake once a second), less than the 30 s the open waits.
            EXPECT_GE(out.seconds, 1.9);
            EXPECT_LT(out.seconds, 22);
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        } else {
            EXPECT_LT(out.seconds, 22);
            EXPECT_EQ(log.text().find("within its budget"), std::string::npos) << log.text();
        }
    }
}

// A connection that opens within the budget has no failure to report; one
// requested after the budget was taken back has no bound but the TLS
// layer's own for its handshake.
TEST(QxpConnectBudget, AnOpenConnectionHasNoFailureAndTheBudgetCanBeTakenBack) {
    const SetupOutcome open = openWithBudget({}, "echo", 2);
    EXPECT_TRUE(open.opened);
    EXPECT_EQ(open.failure.cause, DSConnectCause::kNone);

    LockedLogCapture log;
    DSSSL_set_connect_budget(1);
    const SetupOutcome unbounded = openWithBudget({"--stall-handshake-after", "1"}, "echo", 0);
    DSSSL_set_connect_budget(60);
    EXPECT_FALSE(unbounded.opened);
    EXPECT_EQ(unbounded.failure.cause, DSConnectCause::kHandshakeTimedOut);
    EXPECT_NE(log.text().find("SSL handshake did not end within its budget (at most 1 s)"),
              std::string::npos)
        << log.text();
}

}  // namespace
