// QXUI against the control-channel service stub: the poll schedule, the
// connect request, the doorbell, sign-out before the session is open,
// malformed and unrequested replies, a lost connection, signals, the
// service's end, the listener check, and the connect and disconnect scripts
// while the session goes on, ends or is stopped.
#include "controller/qxui.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/tests/ipc_test_util.h"
#include "control/tests/tcp_states.h"
#include "controller/guistate.h"
#include "controller/qxapp.h"
#include "controller/session_values.h"
#include "foundation/tests/log_test_util.h"
#include "stub_process.h"
#include "tests/support/file_text.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/process_end.h"
#include "tests/support/require.h"

namespace {

using qxuitest::StubProcess;

const char kPin[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A loop clock that moves one second per reading: timers fire as soon as
// the loop passes by, which it does whenever a reply arrives.
struct FastClock {
    FastClock() {
        now = 1000;
        DsIoSetClockForTesting(&read);
    }
    ~FastClock() { DsIoSetClockForTesting(nullptr); }
    static DsIoTime read() { return now.fetch_add(1); }
    static std::atomic<DsIoTime> now;
};
std::atomic<DsIoTime> FastClock::now{1000};

// What the script starter was asked to start, and what each path then
// runs: a shell command in a process group of its own ("exit 0" unless
// set; an empty one does not start). Touched by the loop's thread only.
struct Scripts {
    static std::vector<std::string> ran;
    static std::vector<pid_t> pids;
    static std::map<std::string, std::string> commands;
    static pid_t start(const char* path) {
        ran.push_back(path);
        auto it = commands.find(path);
        std::string command = it == commands.end() ? "exit 0" : it->second;
        if (command.empty())
            return -1;
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0)
            return -1;
        pids.push_back(pid);
        return pid;
    }
    // True when every script started has been reaped.
    static bool allReaped() {
        for (pid_t pid : pids)
            if (waitpid(pid, nullptr, WNOHANG) != -1 || errno != ECHILD)
                return false;
        return true;
    }
};
std::vector<std::string> Scripts::ran;
std::vector<pid_t> Scripts::pids;
std::map<std::string, std::string> Scripts::commands;

bool exists(std::string const& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void touch(std::string const& path) { fclose(fopen(path.c_str(), "w")); }

// A command that waits for `path` to appear (a busy machine's margin at
// most), for a script the test ends when it wants.
std::string waitFor(std::string const& path) {
    return "n=0; while [ ! -e " + path + " ] && [ $n -lt " +
           std::to_string(qxtest::kLoadMarginSeconds * 20) + " ]; do sleep 0.05; n=$((n+1)); done";
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Waits (on another thread) until the shared state shows a state.
bool waitForState(int state, int seconds = qxtest::kLoadMarginSeconds) {
    auto start = std::chrono::steady_clock::now();
    while (qxguiSnapshotInfo().tunnelState != state) {
        if (secondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Params {
    const char* host = "gw.example";
    const char* pin = kPin;
    const char* cookies = "DSID=0123456789abcdef; path=/";
    const char* proxy = nullptr;
    int proxyPort = -1;
    const char* proxyUser = nullptr;
    const char* proxyPassword = nullptr;
    const char* proxyDomain = nullptr;
    const char* startScript = nullptr;
    const char* endScript = nullptr;
};

bool initUi(QXUI& ui, Params const& p) {
    return ui.init(p.host, p.pin, p.cookies, p.proxy, p.proxyPort, p.proxyUser,
                   p.proxyPassword, p.proxyDomain, p.startScript, p.endScript);
}

class QxuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SKIP_UNLESS(geteuid() == 0,
                       "the controller talks only to a root-owned service; the stub runs as "
                       "this user, so these tests need root");
        qxuiClearStopRequest();
        qxgui_reset_reported_state();
        qxgui_update_connection_status(0, 0);
        qxgui_reset_reported_state();
        svc_pid = 0;
        g_qxsvc_log_level = 30;
        Scripts::ran.clear();
        Scripts::pids.clear();
        Scripts::commands.clear();
        QxuiSetScriptStarter(&Scripts::start);
    }
    void TearDown() override {
        QxuiSetScriptStarter(nullptr);
        qxuiClearStopRequest();
    }

    // One session against the stub; `during` runs on another thread.
    int runSession(StubProcess& stub, Params const& p = Params(),
                   std::function<void()> during = nullptr, bool fastClock = false,
                   int stopWait = kQxuiStopWaitSeconds) {
        unsigned short port = stub.port();
        EXPECT_NE(port, 0);
        std::unique_ptr<FastClock> clock;
        if (fastClock)
            clock.reset(new FastClock);
        int result;
        {
            QXUI ui;
            ui.setWaits(2000, stopWait);
            ui.setScriptLimits(scriptLimitMs, kScriptGraceMs);
            EXPECT_TRUE(initUi(ui, p));
            std::thread helper;
            if (during)
                helper = std::thread(during);
            result = ui.run(port);
            if (helper.joinable())
                helper.join();
        }
        return result;
    }

    int scriptLimitMs = kScriptLimitMs;
};

// The frames after the connect request, as the types the stub received.
std::vector<int> typesAfterConnect(StubProcess& stub) {
    std::vector<int> types;
    bool connected = false;
    for (auto const& l : stub.lines("RECV ")) {
        int type = std::stoi(l.substr(5));
        if (connected)
            types.push_back(type);
        if (type == kUiMsgConnect)
            connected = true;
    }
    return types;
}

// For each poll tick in order: whether it asked for the configuration.
// The first getCfg is the one sent when the tunnel came up.
std::vector<bool> ticksAskingForCfg(std::vector<int> const& types) {
    std::vector<bool> ticks;
    bool cfg = false;
    for (size_t i = 1; i < types.size(); ++i) {
        if (types[i] == kUiMsgGetCfg) {
            cfg = true;
        } else if (types[i] == kUiMsgGetInfo) {
            ticks.push_back(cfg);
            cfg = false;
        }
    }
    return ticks;
}

TEST_F(QxuiTest, PollsStatisticsEveryTickAndTheConfigurationOnTheFirstNineThenEveryFifth) {
    // The counter is never reset: the second session continues it.
    for (int session = 0; session < 2; ++session) {
        int ticks = session == 0 ? 20 : 7;
        StubProcess stub({"--ticks", std::to_string(ticks), "--reason", "0x0105"});
        int first = QXUI::pollTicks();
        EXPECT_EQ(runSession(stub, Params(), nullptr, true), 0);
        stub.finish();
        std::vector<int> types = typesAfterConnect(stub);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0], kUiMsgGetCfg) << "the configuration once the tunnel is up";
        std::vector<bool> cfg = ticksAskingForCfg(types);
        // Ticks may go on while the stub's disconnect notice is under way.
        int made = QXUI::pollTicks() - first;
        EXPECT_GE(made, ticks);
        ASSERT_EQ(cfg.size(), static_cast<size_t>(made));
        for (int i = 0; i < made; ++i) {
            int c = first + i;
            EXPECT_EQ(cfg[i], c <= 8 || c % 5 == 0) << "tick " << c;
        }

        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.bytesRx, 100);
        EXPECT_EQ(info.bytesTx, 10);
        EXPECT_STREQ(info.encrType, "SSL");
        EXPECT_STREQ(info.comprType, "Deflate");
        EXPECT_STREQ(info.qxMode, "SSL");
        // The session is over: nothing runs, whatever the statistics said.
        EXPECT_EQ(info.tunnelStatus, kGuiTunnelNone);
        EXPECT_EQ(info.tunnelState, kGuiStateDisconnected);
        EXPECT_EQ(info.disconnectReason, 5) << "the low 8 bits of 0x0105";
        EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "10.11.12.13");
    }
}

TEST_F(QxuiTest, ConnectRequestCarriesTheSessionAndTheProxyOnlyWithHostAndPort) {
    struct Row {
        const char* proxy;
        int port;
        std::vector<std::string> proxyAttrs;
    } const rows[] = {
        {"proxy.example", 8080,
         {"ATTR 203 3 i8:1", "ATTR 203 4 proxy.example:8080", "ATTR 203 7 pu",
          "ATTR 203 8 ppw", "ATTR 203 9 DOM"}},
        {"proxy.example", -1, {}},  // no port: no proxy at all
        {nullptr, 8080, {}},
    };
    for (auto const& row : rows) {
        StubProcess stub({"--drop-on", "102"});
        Params p;
        p.proxy = row.proxy;
        p.proxyPort = row.port;
        p.proxyUser = "pu";
        p.proxyPassword = "ppw";
        p.proxyDomain = "DOM";
        EXPECT_EQ(runSession(stub, p), kQxuiLostService);
        stub.finish();
        std::vector<std::string> expected = {"ATTR 0 0 i32:30", "ATTR 203 1 gw.example",
                                             "ATTR 203 2 DSID=0123456789abcdef; path=/"};
        expected.insert(expected.end(), row.proxyAttrs.begin(), row.proxyAttrs.end());
        expected.push_back(std::string("ATTR 203 10 ") + kPin);
        EXPECT_EQ(stub.lines("ATTR "), expected) << (row.proxy ? row.proxy : "no proxy")
                                                 << " port " << row.port;
        EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
        EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, -1) << "the connection was lost";
    }
}

TEST_F(QxuiTest, EachDoorbellDisconnectByteSendsOneDisconnect) {
    struct Row {
        std::vector<unsigned char> bytes;
        size_t disconnects;
    } const rows[] = {
        {{kDoorbellDisconnect, kDoorbellClose}, 1},
        {{kDoorbellDisconnect, kDoorbellDisconnect}, 2},
    };
    for (auto const& row : rows) {
        StubProcess stub({"--reason", "0"});
        EXPECT_EQ(runSession(stub, Params(), [&] {
                      ASSERT_TRUE(waitForState(kGuiStateConnected));
                      EXPECT_EQ(qxuiDoorbellRing(row.bytes.data(), row.bytes.size()),
                                static_cast<int>(row.bytes.size()));
                  }),
                  0);
        stub.finish();
        EXPECT_EQ(stub.lines("RECV 103 ").size(), row.disconnects);
        EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
        EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 0);
    }
    // Closed with the session: ringing now reaches no descriptor.
    unsigned char bell = kDoorbellDisconnect;
    EXPECT_EQ(qxuiDoorbellRing(&bell, 1), -1);
}

TEST_F(QxuiTest, SignOutBeforeTheOpenReplyDisconnectsInsteadOfConnecting) {
    StubProcess stub({"--open-delay", "0.5"});
    EXPECT_EQ(runSession(stub, Params(), [&] {
                  // The open request is on its way; its answer is not.
                  ASSERT_NE(stub.waitForLine("RECV 100", qxtest::kLoadMarginSeconds), "");
                  qxuiRequestStop();
              }),
              0);
    stub.finish();
    std::vector<std::string> recv = stub.lines("RECV ");
    ASSERT_EQ(recv.size(), 2u);
    EXPECT_EQ(recv[0].substr(0, 8), "RECV 100");
    EXPECT_EQ(recv[1].substr(0, 8), "RECV 103");
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
}

TEST_F(QxuiTest, SignOutBeforeTheSessionBeginsConnectsNowhere) {
    StubProcess stub({});
    unsigned short port = stub.port();
    qxuiRequestStop();  // no doorbell yet: only the request remains
    {
        QXUI ui;
        ASSERT_TRUE(initUi(ui, Params()));
        EXPECT_EQ(ui.run(port), 0);
    }
    EXPECT_EQ(stub.waitForLine("ACCEPT", 1), "");
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
}

double monotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

TEST_F(QxuiTest, ALostConnectionEndsTheSessionAtOnce) {
    // Lost with the tunnel up (on the first getCfg), and before it: never
    // reported as a session that ended well.
    for (const char* type : {"106", "102"}) {
        StubProcess stub({"--drop-on", type});
        EXPECT_EQ(runSession(stub), kQxuiLostService);
        double ended = monotonicSeconds();
        stub.finish();
        std::vector<std::string> closed = stub.lines("CLOSED ");
        ASSERT_EQ(closed.size(), 1u) << "dropped on " << type;
        // Both clocks are CLOCK_MONOTONIC. At once, not after the 10 s a
        // disconnect request may stay unanswered: half of those tells the
        // two apart on a busy machine.
        EXPECT_LT(ended - std::stod(closed[0].substr(7)), kQxuiStopWaitSeconds / 2.0)
            << "dropped on " << type;
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.tunnelState, kGuiStateDisconnected);
        EXPECT_EQ(info.disconnectReason, -1);
        qxgui_reset_reported_state();
    }
}

// A listener on 127.0.0.1 that ends its sending side of each connection as
// soon as it has taken it, as the service does to another user's
// controller, and keeps what the controller still sends.
class HangUpServer {
public:
    HangUpServer() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listener, 1) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            int c = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            shutdown(c, SHUT_WR);
            unsigned char buf[4096];
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, 0)) > 0)
                m_received.insert(m_received.end(), buf, buf + n);
            close(c);
        });
    }
    ~HangUpServer() {
        shutdown(m_listener, SHUT_RDWR);  // wakes an accept that got nothing
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
    }
    unsigned short port() const { return m_port; }
    // The message types received; valid once the connection has ended.
    std::vector<unsigned int> types() {
        if (m_thread.joinable())
            m_thread.join();
        std::vector<unsigned int> out;
        for (size_t off = 0; off + kDsIpcFrameHeaderSize <= m_received.size();) {
            unsigned char const* h = m_received.data() + off;
            out.push_back(static_cast<unsigned int>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7]);
            off += kDsIpcFrameHeaderSize +
                   (static_cast<size_t>(h[16]) << 24 | h[17] << 16 | h[18] << 8 | h[19]);
        }
        return out;
    }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::vector<unsigned char> m_received;
};

TEST_F(QxuiTest, AServiceThatHangsUpAtOnceIsALostServiceAndGetsNoRequest) {
    // Whether the controller sees the end before its check of the peer's
    // owner (the kernel no longer names the owner of a closed socket) or
    // after it, the entry ends as for a lost service, never as a failed
    // start, and nothing beyond the open request goes out.
    for (int round = 0; round < 20; ++round) {
        HangUpServer server;
        ASSERT_NE(server.port(), 0);
        int result;
        {
            QXUI ui;
            ui.setWaits(2000, kQxuiStopWaitSeconds);
            ASSERT_TRUE(initUi(ui, Params()));
            result = ui.run(server.port());
        }
        EXPECT_EQ(result, kQxuiLostService) << "round " << round;
        std::vector<unsigned int> types = server.types();
        EXPECT_LE(types.size(), 1u) << "round " << round;
        if (!types.empty()) {
            EXPECT_EQ(types[0], static_cast<unsigned int>(kUiMsgOpen)) << "round " << round;
        }
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.tunnelState, kGuiStateDisconnected) << "round " << round;
        EXPECT_EQ(info.disconnectReason, -1) << "round " << round;
        qxgui_reset_reported_state();
    }
}

TEST_F(QxuiTest, AConnectionLostAfterASignOutIsTheEndAskedFor) {
    // The service may go (its stop signal) before it answers the disconnect.
    StubProcess stub({"--drop-on", "103"});
    EXPECT_EQ(runSession(stub, Params(), [&] {
                  ASSERT_TRUE(waitForState(kGuiStateConnected));
                  qxuiRequestStop();
              }),
              0);
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, -1);
}

TEST_F(QxuiTest, APairTheUserInterfaceSetNeverHidesTheEndOfTheSession) {
    // The user interface puts a pair of its own where its threads read the
    // getters while the tunnel is up (qxuiAPIUpdateConnectionStatus), then
    // signs out. Whatever it set, the getters end with the session's end,
    // as run() returns it: the service's reason, or -1 when the service
    // went before it answered.
    struct Row {
        std::vector<std::string> stub;
        int uiState, uiReason;
        int endReason;
    };
    const Row rows[] = {
        {{"--reason", "3"}, kGuiStateDisconnected, -1, 3},
        {{"--reason", "0"}, kGuiStateDisconnecting, -1, 0},
        {{"--drop-on", "103"}, kGuiStateDisconnected, 0, -1},
        {{"--drop-on", "103"}, kGuiStateError, -1, -1},
    };
    for (Row const& row : rows) {
        StubProcess stub(row.stub);
        EXPECT_EQ(runSession(stub, Params(), [&] {
                      ASSERT_TRUE(waitForState(kGuiStateConnected));
                      qxgui_update_connection_status(row.uiState, row.uiReason);
                      GuiInfo set = qxguiSnapshotInfo();
                      EXPECT_EQ(set.tunnelState, row.uiState);
                      EXPECT_EQ(set.disconnectReason, row.uiReason);
                      qxuiRequestStop();
                  }),
                  0)
            << row.stub[0] << " " << row.stub[1];
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.tunnelState, kGuiStateDisconnected) << row.stub[1] << " " << row.uiState;
        EXPECT_EQ(info.disconnectReason, row.endReason) << row.stub[1] << " " << row.uiState;
        EXPECT_EQ(info.tunnelStatus, kGuiTunnelNone);
        qxuiClearStopRequest();
        qxgui_reset_reported_state();
    }
}

TEST_F(QxuiTest, AServiceThatRefusesToOpenIsAFailedStart) {
    StubProcess stub({"--open-status", "3"});
    EXPECT_EQ(runSession(stub), kQxuiErrFork);
    stub.finish();
    EXPECT_TRUE(stub.lines("RECV 102").empty());
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateError);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, kQxuiErrFork);
}

TEST_F(QxuiTest, MalformedRepliesLeaveTheLastGoodValues) {
    // Failed replies that carry values (status 5, no status) come last, so
    // taking any of them would show.
    StubProcess stub({"--ticks", "9", "--info", "ok:100:10:SSL:Deflate:SSL:1", "badtlv",
                      "nostats", "ok:200:20:AES128/SHA1:LZO:ESP:0", "badtlv", "status:5",
                      "nostatus", "--cfg", "badtlv", "ok:10.11.12.13", "noaddr", "shortaddr",
                      "status:1", "nostatus"});
    EXPECT_EQ(runSession(stub, Params(), nullptr, true), 0);
    stub.finish();
    GuiInfo info = qxguiSnapshotInfo();
    EXPECT_EQ(info.bytesRx, 200);
    EXPECT_EQ(info.bytesTx, 20);
    EXPECT_STREQ(info.encrType, "AES128/SHA1");
    EXPECT_STREQ(info.comprType, "LZO");
    EXPECT_STREQ(info.qxMode, "ESP");
    // (The last good reply's status, 4, gave way to the end's.)
    EXPECT_EQ(info.tunnelStatus, kGuiTunnelNone);
    EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "10.11.12.13");
    EXPECT_EQ(info.tunnelState, kGuiStateDisconnected);
}

TEST_F(QxuiTest, TheDisconnectScriptRunsOnlyAfterAConnectScriptThatEndedByItself) {
    struct Row {
        const char* what;
        bool start;
        const char* command;  // what the connect script does
        bool end;
        std::vector<std::string> ran;
        int limitMs = kScriptLimitMs;  // the connect script's
    };
    TempDir dir;
    std::string start = dir / "start", end = dir / "end";
    // The stub ends the session after two polls, which the fast clock
    // makes at once: the connect script of a row may still run then, and
    // the disconnect script waits for its end.
    Row const rows[] = {
        {"both", true, "exit 0", true, {start, end}},
        {"exit status not looked at", true, "exit 1", true, {start, end}},
        {"connect script still running at the end", true, "sleep 0.5", true, {start, end}},
        {"connect script not started", true, "", true, {start}},
        {"connect script past its limit (300 ms here)", true, "sleep 30", true, {start}, 300},
        {"no connect script", false, "", true, {}},
        {"no disconnect script", true, "exit 0", false, {start}},
    };
    for (auto const& row : rows) {
        scriptLimitMs = row.limitMs;
        for (auto const& path : {start, end})
            touch(path);
        Scripts::ran.clear();
        Scripts::commands = {{start, row.command}};
        Params p;
        p.startScript = row.start ? start.c_str() : nullptr;
        p.endScript = row.end ? end.c_str() : nullptr;
        StubProcess stub({"--ticks", "2", "--reason", "0x0105"});
        EXPECT_EQ(runSession(stub, p, nullptr, true), 0) << row.what;
        EXPECT_EQ(Scripts::ran, row.ran) << row.what;
        EXPECT_NE(exists(start), row.start) << row.what << ": the start copy is removed";
        EXPECT_NE(exists(end), row.end) << row.what << ": the end copy is removed";
        EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 5) << row.what;
        EXPECT_TRUE(Scripts::allReaped()) << row.what;
        unlink(start.c_str());
        unlink(end.c_str());
    }
}

TEST_F(QxuiTest, TheEndOfTheSessionIsReportedWhileTheConnectScriptRuns) {
    TempDir dir;
    std::string start = dir / "start", end = dir / "end", release = dir / "release";
    touch(start);
    touch(end);
    Scripts::commands = {{start, waitFor(release)}};
    Params p;
    p.startScript = start.c_str();
    p.endScript = end.c_str();
    // The service ends the session (reason 3) after two polls, which come
    // while the connect script waits: the loop goes on meanwhile.
    StubProcess stub({"--ticks", "2", "--reason", "3"});
    EXPECT_EQ(runSession(stub, p, [&] {
                  ASSERT_TRUE(waitForState(kGuiStateDisconnected));
                  EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 3);
                  EXPECT_TRUE(exists(start)) << "the connect script still runs";
                  EXPECT_TRUE(exists(end)) << "the disconnect script waits for it";
                  touch(release);
              }),
              0);
    stub.finish();
    EXPECT_EQ(Scripts::ran, (std::vector<std::string>{start, end}));
    EXPECT_FALSE(exists(start));
    EXPECT_FALSE(exists(end));
    EXPECT_GE(stub.lines("RECV 105 ").size(), 2u) << "polled while the script ran";
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 3);
}

TEST_F(QxuiTest, ADisconnectRequestEndsARunningConnectScriptAtOnce) {
    TempDir dir;
    std::string start = dir / "start", end = dir / "end";
    touch(start);
    touch(end);
    // SIGHUP ends the script; its background member, which ignores it,
    // ends with it.
    Scripts::commands = {{start, "(trap '' HUP; exec sleep 30) & echo $! >" + dir / "bg" +
                                     "; exec sleep 30"}};
    Params p;
    p.startScript = start.c_str();
    p.endScript = end.c_str();
    StubProcess stub({"--reason", "0"});
    auto stopped = std::chrono::steady_clock::time_point();
    pid_t bg = 0;
    EXPECT_EQ(runSession(stub, p, [&] {
                  ASSERT_TRUE(waitForState(kGuiStateConnected));
                  bg = qxtest::waitForPidFile(dir / "bg");
                  stopped = std::chrono::steady_clock::now();
                  qxuiRequestStop();
              }),
              0);
    // Ended as at its limit, at once: half the 20 s limit tells that from
    // a wait for the limit on a busy machine.
    EXPECT_LT(secondsSince(stopped), kScriptLimitMs / 1000.0 / 2);
    stub.finish();
    EXPECT_EQ(stub.lines("RECV 103 ").size(), 1u) << "the disconnect went out";
    // It did not end by itself: no disconnect script.
    EXPECT_EQ(Scripts::ran, std::vector<std::string>{start});
    EXPECT_FALSE(exists(start));
    EXPECT_FALSE(exists(end));
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(qxtest::waitForProcessEnd(bg)) << "its group ended";
    EXPECT_TRUE(Scripts::allReaped());
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 0);
}

TEST_F(QxuiTest, HangUpIsIgnoredAndTerminateDisconnects) {
    LogCapture log;
    StubProcess stub({"--reason", "0"});
    EXPECT_EQ(runSession(stub, Params(), [] {
                  ASSERT_TRUE(waitForState(kGuiStateConnected));
                  kill(getpid(), SIGHUP);
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateConnected);
                  kill(getpid(), SIGTERM);
              }),
              0);
    stub.finish();
    EXPECT_TRUE(log.contains("Got signal 1"));
    EXPECT_TRUE(log.contains("Got signal 15"));
    EXPECT_GE(stub.lines("RECV 103 ").size(), 1u);
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 0);
}

pid_t spawnChild(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()),
                    environ) != 0)
        return -1;
    return pid;
}

TEST_F(QxuiTest, TheServiceChildEndingEndsTheSessionButOtherChildrenDoNot) {
    pid_t service = spawnChild({"/bin/sleep", "30"});
    ASSERT_GT(service, 0);
    svc_pid = service;
    StubProcess stub({});
    EXPECT_EQ(runSession(stub, Params(), [&] {
                  ASSERT_TRUE(waitForState(kGuiStateConnected));
                  pid_t other = spawnChild({"/bin/true"});
                  ASSERT_GT(other, 0);
                  qxtest::awaitChild(other, "/bin/true", qxtest::kLoadMarginSeconds);
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateConnected);
                  kill(service, SIGKILL);
              }),
              kQxuiLostService);
    EXPECT_EQ(svc_pid.load(), 0) << "reaped";
    EXPECT_EQ(waitpid(service, nullptr, WNOHANG), -1);
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, -1);
}

TEST_F(QxuiTest, NoConnectScriptStartsAfterADisconnectRequest) {
    // The tunnel comes up after the sign-out: it ends without the scripts.
    TempDir dir;
    std::string start = dir / "start", end = dir / "end";
    touch(start);
    touch(end);
    Params p;
    p.startScript = start.c_str();
    p.endScript = end.c_str();
    StubProcess stub({"--connect-delay", "0.5", "--reason", "0"});
    EXPECT_EQ(runSession(stub, p, [&] {
                  ASSERT_NE(stub.waitForLine("RECV 102", qxtest::kLoadMarginSeconds), "");
                  qxuiRequestStop();
              }),
              0);
    stub.finish();
    EXPECT_EQ(stub.lines("SENT 109").size(), 1u) << "the tunnel came up";
    EXPECT_EQ(stub.lines("RECV 103 ").size(), 1u);
    EXPECT_TRUE(Scripts::ran.empty());
    EXPECT_FALSE(exists(start));
    EXPECT_FALSE(exists(end));
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 0);
}

TEST_F(QxuiTest, TheEndsOfAScriptAndOfTheServiceChildAreToldApart) {
    // Both are children of this process and end with SIGCHLD: a script's end
    // leaves the session up, the service's ends it as lost at once, while a
    // script still runs (which then ends by itself, without the disconnect
    // script: the service reported no end).
    for (bool serviceFirst : {false, true}) {
        TempDir dir;
        std::string start = dir / "start", end = dir / "end", release = dir / "release";
        touch(start);
        touch(end);
        Scripts::ran.clear();
        Scripts::commands = {{start, waitFor(release)}};
        pid_t service = spawnChild({"/bin/sleep", "30"});
        ASSERT_GT(service, 0);
        svc_pid = service;
        Params p;
        p.startScript = start.c_str();
        p.endScript = end.c_str();
        StubProcess stub({});
        EXPECT_EQ(runSession(stub, p, [&] {
                      ASSERT_TRUE(waitForState(kGuiStateConnected));
                      if (serviceFirst) {
                          kill(service, SIGKILL);
                          ASSERT_TRUE(waitForState(kGuiStateDisconnected));
                          EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, -1);
                          EXPECT_TRUE(exists(start)) << "the connect script still runs";
                          touch(release);
                          return;
                      }
                      touch(release);
                      for (int i = 0; i < qxtest::kLoadMarginSeconds * 100 && exists(start); ++i)
                          usleep(10000);
                      EXPECT_FALSE(exists(start)) << "the connect script has ended";
                      std::this_thread::sleep_for(std::chrono::milliseconds(200));
                      EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateConnected);
                      kill(service, SIGKILL);
                  }),
                  kQxuiLostService)
            << "service first: " << serviceFirst;
        EXPECT_EQ(svc_pid.load(), 0) << "reaped";
        EXPECT_EQ(waitpid(service, nullptr, WNOHANG), -1);
        EXPECT_TRUE(Scripts::allReaped());
        EXPECT_EQ(Scripts::ran, std::vector<std::string>{start});
        EXPECT_FALSE(exists(end));
        EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
        EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, -1);
        qxgui_reset_reported_state();
    }
}

TEST_F(QxuiTest, ATerminateSignalNeverWaitsForTheServiceWithoutBound) {
    // A service that neither ends nor answers the disconnect request.
    pid_t service = spawnChild({"/bin/sleep", "30"});
    ASSERT_GT(service, 0);
    svc_pid = service;
    StubProcess stub({"--ignore-disconnect"});
    auto start = std::chrono::steady_clock::time_point();
    EXPECT_EQ(runSession(
                  stub, Params(),
                  [&] {
                      ASSERT_TRUE(waitForState(kGuiStateConnected));
                      start = std::chrono::steady_clock::now();
                      kill(getpid(), SIGTERM);
                  },
                  false, 1),
              0);
    // The stop wait of 1 s asked for: half the usual 10 s tells it from
    // that, and from a wait for the service (which lives 30 s).
    EXPECT_LT(secondsSince(start), kQxuiStopWaitSeconds / 2.0);
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateDisconnected);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, -1);
    qxtest::killChild(service, "the service stand-in (sleep)");
    svc_pid = 0;
}

TEST_F(QxuiTest, AListenerThatIsNotRootsIsNeverConnectedTo) {
    LogCapture log;
    // The stub drops to the user itself once it has read its code: the user
    // may have no way into the tree it comes from.
    StubProcess stub({"--uid", "65534"});
    EXPECT_EQ(runSession(stub), kQxuiErrFork);
    EXPECT_EQ(stub.waitForLine("ACCEPT", 1), "");
    // Meeting it ends the start: one line in the user's log, however long
    // the other user holds the port.
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](std::string const& l) {
                                return l.find("uid 65534") != std::string::npos;
                            }),
              1);
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateError);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, kQxuiErrFork);
}

// A listener of root's (this process) whose queue is full: the kernel drops
// every connection request until it takes a client. The controller does not
// wait for the kernel's next try (1, 3, 7 ... s later): it makes a fresh
// attempt every few hundred milliseconds and reaches the listener as soon
// as the queue has room.
TEST_F(QxuiTest, ADroppedConnectRequestIsMadeAfreshPromptly) {
    LogCapture log;
    int listener = -1;
    unsigned short port = portNobodyListensOn(&listener);
    ASSERT_EQ(listen(listener, 0), 0);
    int filler = ipctest::connectLoopback(port);
    ASSERT_GE(filler, 0);
    // Takes a client, waiting 15 s at most; -1 when none came.
    auto take = [&] {
        pollfd p = {listener, POLLIN, 0};
        return poll(&p, 1, 15000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    };
    double freedAt = 0, takenAt = 0;
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        int first = take();  // the filler: the queue has room again
        freedAt = monotonicSeconds();
        if (first >= 0)
            close(first);
        int controller = take();
        takenAt = monotonicSeconds();
        if (controller < 0)
            return;
        // Hangs up, as a service that goes away.
        shutdown(controller, SHUT_WR);
        char buf[256];
        while (recv(controller, buf, sizeof buf, 0) > 0) {
        }
        close(controller);
    });
    int result;
    {
        QXUI ui;
        ui.setWaits(kQxuiConnectWaitMs, 1);
        EXPECT_TRUE(initUi(ui, Params()));
        result = ui.run(port);
    }
    server.join();
    EXPECT_EQ(result, kQxuiLostService);
    size_t attempts = static_cast<size_t>(std::count_if(
        log.lines.begin(), log.lines.end(), [&](std::string const& l) {
            return l.find("connect to port " + std::to_string(port) +
                          " not answered within 300 ms") != std::string::npos;
        }));
    EXPECT_GE(attempts, 3u);
    EXPECT_LT(takenAt - freedAt, 1.0);
    close(filler);
    close(listener);
    qxgui_reset_reported_state();
}

TEST_F(QxuiTest, NoServiceOnThePortIsAFailedStartAfterTheConnectWait) {
    int holder = -1;
    unsigned short port = portNobodyListensOn(&holder);
    QXUI ui;
    ui.setWaits(600, 1);
    ASSERT_TRUE(initUi(ui, Params()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ui.run(port), kQxuiErrFork);
    EXPECT_GE(secondsSince(start), 0.5);
    // The 600 ms asked for; half the usual wait of 10 s tells them apart.
    EXPECT_LT(secondsSince(start), kQxuiConnectWaitMs / 1000.0 / 2);
    EXPECT_EQ(qxguiSnapshotInfo().tunnelState, kGuiStateError);
    close(holder);
}

TEST(Qxui, InitRefusesMissingOrInvalidParameters) {
    std::string big(kQxuiMaxCookieBytes + 1, 'c');
    std::string largest(kQxuiMaxCookieBytes, 'c');
    struct Row {
        const char* what;
        Params p;
        bool ok;
    };
    std::vector<Row> rows;
    auto row = [&](const char* what, std::function<void(Params&)> change, bool ok) {
        Params p;
        change(p);
        rows.push_back({what, p, ok});
    };
    row("complete", [](Params&) {}, true);
    row("no host", [](Params& p) { p.host = nullptr; }, false);
    row("no pin", [](Params& p) { p.pin = nullptr; }, false);
    row("no cookie", [](Params& p) { p.cookies = nullptr; }, false);
    row("cookie of 64 KiB", [&](Params& p) { p.cookies = largest.c_str(); }, true);
    row("cookie over 64 KiB", [&](Params& p) { p.cookies = big.c_str(); }, false);
    row("proxy port 0", [](Params& p) { p.proxyPort = 0; }, false);
    row("proxy port 65536", [](Params& p) { p.proxyPort = 65536; }, false);
    row("proxy port -2", [](Params& p) { p.proxyPort = -2; }, false);
    row("proxy port 65535", [](Params& p) { p.proxyPort = 65535; }, true);
    for (auto const& r : rows) {
        qxgui_reset_reported_state();
        qxgui_update_connection_status(0, 0);
        QXUI ui;
        EXPECT_EQ(initUi(ui, r.p), r.ok) << r.what;
        GuiInfo info = qxguiSnapshotInfo();
        if (!r.ok) {
            EXPECT_EQ(info.tunnelState, kGuiStateError) << r.what;
            EXPECT_EQ(info.disconnectReason, kQxuiErrUsage) << r.what;
        }
    }
    QXUI ui;
    EXPECT_EQ(ui.run(1), kQxuiErrUsage) << "run without init";
}

}  // namespace
