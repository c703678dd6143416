// The loopback transport over real 127.0.0.1 sockets: the service side
// (IpcAcceptor and its IpcConnection) with fake sessions, against the
// user-interface side of this tree (DsQxUiApi over an IpcConnection) and
// against tests/e2e/ui_client.py, written from the wire format alone, for
// well-formed and malformed input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "control/sock_owner.h"
#include "ipc_loop_util.h"
#include "ipc_test_util.h"
#include "tcp_states.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/require.h"

using ipctest::FakeSession;
using ipctest::PyPeer;

namespace {

std::string hexOf(Bytes const& b) {
    static char const digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes attachPayload(unsigned int handle) {
    TLVMessage m;
    m.addGroup(kUiGroupHandle);
    m.addInt32(1, handle);
    return bytesOf(m.getPacket());
}

// A handle no fake session can have: the fake ids are drawn at random, and
// no session exists where this is used.
constexpr unsigned int kUnknownHandle = 0x11111111;

// The number in the first log line that starts with `prefix`, or -1.
long numberAfter(LogCapture const& log, std::string const& prefix) {
    for (auto const& l : log.lines) {
        size_t at = l.find(prefix);
        if (at != std::string::npos)
            return std::atol(l.c_str() + at + prefix.size());
    }
    return -1;
}

size_t countLines(LogCapture const& log, std::string const& text) {
    return static_cast<size_t>(std::count_if(log.lines.begin(), log.lines.end(), [&](auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

void shrinkSendBuffer(DsIpcExchange& session) {
    auto* conn = static_cast<IpcConnection*>(session.getConnection());
    int small = 4096;
    setsockopt(conn->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

class IpcTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(acceptor.init());
        port = acceptor.getPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(g_ipc_acceptor, &acceptor);
    }
    void TearDown() override {
        peers.clear();
        // Every served connection ends with its peer.
        EXPECT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }, 15));
    }

    PyPeer& ui(std::vector<std::string> const& steps, std::vector<std::string> const& options = {},
               std::vector<std::string> const& prefix = {}) {
        std::vector<std::string> args = {"--port", std::to_string(port), "--timeout", "10"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), steps.begin(), steps.end());
        peers.emplace_back(new PyPeer(ipctest::uiClientProgram(), args, prefix));
        return *peers.back();
    }
    bool finish(PyPeer& p, int seconds = 60) {
        bool ok = pump.until([&] { return p.done(); }, seconds);
        if (!ok || p.status != 0)
            ADD_FAILURE() << "ui_client output:\n" << p.output;
        return ok;
    }
    std::string runUi(std::vector<std::string> const& steps,
                      std::vector<std::string> const& options = {},
                      std::vector<std::string> const& prefix = {}) {
        PyPeer& p = ui(steps, options, prefix);
        finish(p);
        return p.output;
    }

    // Lines of the transport (tag IpcConn) logged after the first `from`.
    size_t transportLinesSince(size_t from) const {
        return static_cast<size_t>(
            std::count_if(log.lines.begin() + static_cast<long>(from), log.lines.end(),
                          [](std::string const& l) { return l.rfind("IpcConn.", 0) == 0; }));
    }

    LogCapture log;
    DsIoDispatcher loop;
    ipctest::Pump pump{loop};
    ipctest::FakeDirectory dir;
    ipctest::DirectoryScope scope{&dir};
    IpcAcceptor acceptor{0};
    unsigned short port = 0;
    std::vector<std::unique_ptr<PyPeer>> peers;
};

// ---- the message set end to end through the independent client

TEST_F(IpcTransportTest, UiClientOpensClosesAndAttachesAgain) {
    std::string first = runUi({"open", "loglevel:3", "info", "cfg", "close", "closed:5"});
    ASSERT_NE(dir.last(), nullptr);
    unsigned int id = dir.last()->id;
    EXPECT_NE(id, 0u);
    EXPECT_NE(first.find("open status=0 handle=" + std::to_string(id)), std::string::npos)
        << first;
    EXPECT_NE(first.find("loglevel status=0"), std::string::npos) << first;
    EXPECT_NE(first.find("info status=0 1=7"), std::string::npos) << first;
    EXPECT_NE(first.find("cfg status=1"), std::string::npos) << first;
    EXPECT_NE(first.find("close status=0"), std::string::npos) << first;
    EXPECT_NE(first.find("closed value=1"), std::string::npos) << first;
    ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));

    std::string second = runUi({"attach:" + std::to_string(id), "info", "disconnect"});
    EXPECT_NE(second.find("attach status=0 handle=" + std::to_string(id)), std::string::npos)
        << second;
    EXPECT_NE(second.find("info status=0"), std::string::npos) << second;
    EXPECT_NE(second.find("disconnect reason=0"), std::string::npos) << second;
    EXPECT_EQ(dir.sessions.size(), 1u);
    EXPECT_TRUE(log.contains("client attaching to service"));
}

// ---- the message set end to end through this tree's user-interface side

class RecordingUi : public DsQxUiApi {
public:
    void onOpen(QxStatus status, unsigned int handle) override {
        openStatus = status;
        openHandle = handle;
        ++replies;
    }
    void onClose(QxStatus) override { ++replies; }
    void onConnect(TLVMessage&) override { ++replies; }
    void onDisconnect(TLVMessage&) override { ++replies; }
    void onAttach(TLVMessage& m) override {
        m.getInt32(kUiGroupStatus, 1, attachStatus);
        ++replies;
    }
    void onGetInfo(TLVMessage& m) override {
        m.getInt32(kUiGroupStats, 1, infoValue);
        ++replies;
    }
    void onGetCfg(TLVMessage&) override { ++replies; }
    void onQxModeSwitch(TLVMessage&) override {}
    void onQxModeConnIdle(TLVMessage&) override {}
    void onConfigExchangeComplete(TLVMessage&) override {}

    QxStatus openStatus = 99;
    unsigned int openHandle = 0;
    unsigned int attachStatus = 99;
    unsigned int infoValue = 0;
    int replies = 0;
};

TEST_F(IpcTransportTest, DsQxUiApiOpensAndAttachesOverTheTransport) {
    auto* c = new IpcConnection();
    ASSERT_GE(c->connect(port), 0);
    ASSERT_TRUE(c->registerIo());
    RecordingUi a;
    ASSERT_TRUE(a.setConnection(c));
    ASSERT_EQ(a.open(), 0u);
    ASSERT_TRUE(pump.until([&] { return a.replies == 1; }));
    ASSERT_NE(dir.last(), nullptr);
    EXPECT_EQ(a.openStatus, 0u);
    EXPECT_EQ(a.openHandle, dir.last()->id);
    ASSERT_EQ(a.getInfo(), 0u);
    ASSERT_TRUE(pump.until([&] { return a.replies == 2; }));
    EXPECT_EQ(a.infoValue, 7u);
    c->disconnect();  // the user interface goes away; the session stays
    ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));
    EXPECT_TRUE(dir.last()->closed);

    auto* c2 = new IpcConnection();
    ASSERT_GE(c2->connect(port), 0);
    ASSERT_TRUE(c2->registerIo());
    RecordingUi b;
    ASSERT_TRUE(b.setConnection(c2));
    ASSERT_EQ(b.attach(a.openHandle), 0u);
    ASSERT_TRUE(pump.until([&] { return b.replies == 1; }));
    EXPECT_EQ(b.attachStatus, 0u);
    EXPECT_EQ(b.getHandle(), a.openHandle);
    ASSERT_EQ(b.getInfo(), 0u);
    ASSERT_TRUE(pump.until([&] { return b.replies == 2; }));
    c2->disconnect();
}

// ---- one client at a time

TEST_F(IpcTransportTest, SecondClientIsIgnoredUntilTheFirstLeaves) {
    auto* first = new IpcConnection();
    ASSERT_GE(first->connect(port), 0);
    ASSERT_TRUE(first->registerIo());
    ASSERT_TRUE(pump.until([&] { return acceptor.hasConnection(); }));

    std::string second = runUi({"open"});
    EXPECT_NE(second.find("open closed=1"), std::string::npos) << second;
    EXPECT_TRUE(log.contains("ignoring new IPC request"));

    first->disconnect();
    ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));
    std::string third = runUi({"open"});
    EXPECT_NE(third.find("open status=0"), std::string::npos) << third;
}

TEST_F(IpcTransportTest, AClientRightAfterTheServedOneHungUpIsServedOnceThatOneHasGone) {
    // The served client hangs up, and the next one connects before the loop
    // has read that end (the listener's turn comes first, as it does while
    // another user's storm keeps the loop busy): it waits for the first
    // one's end and is served then, not closed as a second client. A
    // further client meanwhile is closed as usual.
    auto* first = new IpcConnection();
    ASSERT_GE(first->connect(port), 0);
    ASSERT_TRUE(first->registerIo());
    ASSERT_TRUE(pump.until([&] { return acceptor.hasConnection(); }));
    first->disconnect();

    auto* next = new IpcConnection();
    ASSERT_GE(next->connect(port), 0);
    ASSERT_TRUE(next->registerIo());
    RecordingUi ui;
    ASSERT_TRUE(ui.setConnection(next));
    ASSERT_EQ(ui.open(), 0u);
    ASSERT_TRUE(pump.until([&] { return ui.replies == 1; }));
    EXPECT_EQ(ui.openStatus, 0u);
    EXPECT_EQ(countLines(log, "ignoring new IPC request"), 0u);

    std::string third = runUi({"open"});
    EXPECT_NE(third.find("open closed=1"), std::string::npos) << third;
    next->disconnect();
}

TEST_F(IpcTransportTest, OnlyTheAcceptorsOwnConnectionsFreeIt) {
    // A client is served; this process then connects to itself (as the
    // service's command-line mode does) and that connection, ignored by the
    // acceptor, ends. The served client still holds the acceptor.
    auto* served = new IpcConnection();
    ASSERT_GE(served->connect(port), 0);
    ASSERT_TRUE(served->registerIo());
    ASSERT_TRUE(pump.until([&] { return acceptor.hasConnection(); }));
    auto* own = new IpcConnection();
    ASSERT_GE(own->connect(port), 0);
    ASSERT_TRUE(pump.until([&] { return countLines(log, "ignoring new IPC request") == 1; }));
    own->disconnect();
    EXPECT_TRUE(acceptor.hasConnection());

    std::string third = runUi({"open"});
    EXPECT_NE(third.find("open closed=1"), std::string::npos) << third;
    EXPECT_EQ(countLines(log, "ignoring new IPC request"), 2u);
    EXPECT_TRUE(dir.log.empty());
    served->disconnect();
}

// ---- the service's own client, and bursts of clients

TEST_F(IpcTransportTest, AConnectionInTheProcessIsTheOneServed) {
    IpcAcceptor idle(0);
    EXPECT_EQ(idle.connectInProcess(), nullptr);
    EXPECT_TRUE(log.contains("no connection in this process: not listening"));

    IpcConnection* own = acceptor.connectInProcess();
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(acceptor.hasConnection());
    EXPECT_EQ(own->getState(), IpcConnection::kConnected);
    ASSERT_TRUE(own->registerIo());
    EXPECT_EQ(acceptor.connectInProcess(), nullptr);
    EXPECT_TRUE(log.contains("no connection in this process: a client is served already"));
    RecordingUi a;
    ASSERT_TRUE(a.setConnection(own));
    ASSERT_EQ(a.open(), 0u);
    ASSERT_TRUE(pump.until([&] { return a.replies == 1; }));
    EXPECT_EQ(a.openStatus, 0u);
    ASSERT_NE(dir.last(), nullptr);
    EXPECT_EQ(a.openHandle, dir.last()->id);

    // The listener goes on listening; a client on the port is taken and
    // closed at once while the one in the process is served.
    std::string second = runUi({"open"});
    EXPECT_NE(second.find("open closed=1"), std::string::npos) << second;
    EXPECT_EQ(countLines(log, "ignoring new IPC request"), 1u);

    own->disconnect();
    ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));
    EXPECT_TRUE(dir.last()->closed);
    std::string third = runUi({"open"});
    EXPECT_NE(third.find("open status=0"), std::string::npos) << third;
}

// Clients that arrive while the loop is busy elsewhere wait in the
// listener's queue (a full queue would drop their connection requests),
// and the listener takes them in batches of kIpcAcceptsPerEvent.
TEST_F(IpcTransportTest, ABurstWaitsInTheQueueAndIsTakenInBatches) {
    constexpr int kBurst = 300;
    std::vector<int> clients;
    for (int i = 0; i < kBurst; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // A dropped request would be sent again only a second later.
        timeval wait = {0, 900 * 1000};
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << "client " << i << ": errno " << errno;
    }
    // One readiness event: one batch. The first client is served, the
    // others of the batch are closed at once (one client at a time).
    loop.dispatchEvent();
    EXPECT_TRUE(acceptor.hasConnection());
    EXPECT_EQ(countLines(log, "ignoring new IPC request"),
              static_cast<size_t>(kIpcAcceptsPerEvent - 1));
    ASSERT_TRUE(pump.until(
        [&] { return countLines(log, "ignoring new IPC request") == static_cast<size_t>(kBurst - 1); }));
    for (int fd : clients)
        close(fd);
}

TEST_F(IpcTransportTest, ABoundedConnectEndsWhenTheListenerDropsTheRequest) {
    // A listener whose queue is full: the kernel drops further requests.
    int full = -1;
    unsigned short fullPort = portNobodyListensOn(&full);
    ASSERT_EQ(listen(full, 0), 0);
    int filler = ipctest::connectLoopback(fullPort);
    ASSERT_GE(filler, 0);

    auto* c = new IpcConnection();
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(c->connect(fullPort, 300), -1);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                     static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_GE(seconds, 0.29);
    // The 300 ms and a busy machine's margin; unbounded, the connect would
    // wait for the kernel's retries, minutes with the queue full.
    EXPECT_LT(seconds, 0.3 + qxtest::kLoadMarginSeconds);
    EXPECT_EQ(c->connectError(), ETIMEDOUT);
    EXPECT_EQ(c->getState(), IpcConnection::kConnecting);
    EXPECT_EQ(c->getSocket(), -1);
    EXPECT_TRUE(log.contains("connect to port " + std::to_string(fullPort) +
                             " not answered within 300 ms"));
    EXPECT_FALSE(log.contains("connect failed"));
    c->disconnect();

    // Room in the queue again: the next attempt gets through.
    int taken = accept4(full, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    auto* d = new IpcConnection();
    EXPECT_GE(d->connect(fullPort, 300), 0);
    EXPECT_EQ(d->connectError(), 0);
    d->disconnect();
    for (int fd : {taken, filler, full})
        close(fd);
}

// ---- framing limits and malformed input

TEST_F(IpcTransportTest, HeaderAnnouncingFourGigabytesIsClosedPastTheBufferLimit) {
    std::string out = runUi({"frame:100:1:0::0xffffffff", "zeros:400000", "closed:10"});
    EXPECT_NE(out.find("closed value=1"), std::string::npos) << out;
    long size = numberAfter(log, "IPC buf size exceeded ");
    EXPECT_GT(size, static_cast<long>(kIpcMaxBuffered));
    EXPECT_LE(size, static_cast<long>(kIpcMaxBuffered + kIpcReadChunk));
    EXPECT_TRUE(dir.log.empty());
}

TEST_F(IpcTransportTest, FramesInOneReadAndSplitOverReadsAreDispatchedInOrder) {
    Bytes two = frameBytes(kUiMsgAttach, 7, 0, attachPayload(kUnknownHandle));
    Bytes second = frameBytes(kUiMsgAttach, 8, 0, attachPayload(kUnknownHandle));
    two.insert(two.end(), second.begin(), second.end());
    Bytes split = frameBytes(kUiMsgAttach, 9, 0, attachPayload(kUnknownHandle));
    Bytes head(split.begin(), split.begin() + 23), tail(split.begin() + 23, split.end());

    std::string out = runUi({"raw:" + hexOf(two), "read:1", "raw:" + hexOf(head), "read:0.5",
                             "raw:" + hexOf(tail), "read:1"});
    // Unknown handles are answered outside any exchange (sender 0) to the
    // requester's exchange id, with status 5.
    size_t a = out.find("frame type=111 sender=0 receiver=7 len=16 status=5");
    size_t b = out.find("frame type=111 sender=0 receiver=8 len=16 status=5");
    size_t firstRead = out.find("read frames=2");
    size_t none = out.find("read frames=0");
    size_t c = out.find("frame type=111 sender=0 receiver=9 len=16 status=5");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, firstRead);
    EXPECT_LT(firstRead, none);
    EXPECT_LT(none, c);
    EXPECT_TRUE(log.contains("attaching with invalid handle, session not found"));
}

TEST_F(IpcTransportTest, InvalidAttachClosesAndTheRestOfThatReadIsDropped) {
    Bytes bytes = frameBytes(kUiMsgAttach, 1, 0, {0x00, 0xCA, 0x00});
    Bytes open = frameBytes(kUiMsgOpen, 2, 0, {});
    bytes.insert(bytes.end(), open.begin(), open.end());
    std::string out = runUi({"raw:" + hexOf(bytes), "closed:5"});
    EXPECT_NE(out.find("closed value=1"), std::string::npos) << out;
    EXPECT_TRUE(log.contains("invalid request"));
    // The open that followed in the same read never reached the sessions.
    EXPECT_TRUE(dir.log.empty());
    EXPECT_FALSE(log.contains("client opening connection to service"));
}

TEST_F(IpcTransportTest, NewExchangesThatAreNotAnsweredLeaveTheConnectionUp) {
    struct Case {
        std::string frame;
        std::string line;
    } cases[] = {
        {"frame:104:3:0", "get firstValue failed, no control handle!"},  // no group 202
        {"frame:104:3:0:00ca000000080001000000020001", "get firstValue failed, no control handle!"},
        {"frame:105:4:0", "Invalid msg: 105"},
        {"frame:101:5:0", "Invalid msg: 101"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frame);
        log.lines.clear();
        std::string out = runUi({c.frame, "read:0.5", "open"});
        EXPECT_NE(out.find("read frames=0"), std::string::npos) << out;
        EXPECT_NE(out.find("open status=0"), std::string::npos) << out;
        EXPECT_TRUE(log.contains(c.line));
        ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));
    }
}

TEST_F(IpcTransportTest, OpenEndsTheExistingSessionFirst) {
    std::string a = runUi({"open", "close"});
    ASSERT_EQ(dir.sessions.size(), 1u);
    unsigned int old = dir.last()->id;
    ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));

    std::string b = runUi({"open"});
    ASSERT_EQ(dir.sessions.size(), 1u);
    unsigned int fresh = dir.last()->id;
    EXPECT_NE(fresh, old);
    EXPECT_NE(b.find("open status=0 handle=" + std::to_string(fresh)), std::string::npos) << b;
    std::vector<std::string> expected = {"disconnectAll", "create " + std::to_string(old),
                                         "disconnectAll", "end " + std::to_string(old),
                                         "create " + std::to_string(fresh)};
    EXPECT_EQ(dir.log, expected);
}

TEST_F(IpcTransportTest, OpenWithoutASessionIsRefusedWithAStatus) {
    dir.refuse = true;
    std::string out = runUi({"open"});
    EXPECT_NE(out.find("open status=1 handle=0"), std::string::npos) << out;
    EXPECT_TRUE(log.contains("no session could be created"));
}

// ---- the client side's connect

TEST_F(IpcTransportTest, ConnectOnlyFromIdleAndReleasesAFailedSocket) {
    auto* c = new IpcConnection();
    EXPECT_EQ(c->getState(), IpcConnection::kIdle);
    int fd = c->connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c->getState(), IpcConnection::kConnected);
    EXPECT_EQ(c->connect(port), -1);
    EXPECT_EQ(c->getSocket(), fd);
    c->disconnect();

    int holder = -1;
    unsigned short unused = portNobodyListensOn(&holder);
    auto* refused = new IpcConnection();
    EXPECT_EQ(refused->connect(unused), -1);
    EXPECT_EQ(refused->getState(), IpcConnection::kConnecting);
    EXPECT_EQ(refused->getSocket(), -1);
    EXPECT_EQ(refused->connect(unused), -1);  // not reused
    EXPECT_TRUE(log.contains("connect failed with error " + std::to_string(ECONNREFUSED)));
    TLVBuffer frame;
    EXPECT_FALSE(refused->send(frame));
    EXPECT_TRUE(log.contains("IPC channel not connected!"));
    refused->disconnect();
    close(holder);
}

// ---- writing: whole frames, bounded queue, flushed before a disconnect

TEST_F(IpcTransportTest, SlowReaderGetsEveryReplyWhole) {
    unsigned int maxQueued = 0;
    dir.onMessage = [&](FakeSession& s, unsigned int type) {
        if (type != kUiMsgGetInfo)
            return;
        if (s.received.size() == 1)
            shrinkSendBuffer(s);
        EXPECT_TRUE(s.sendMessage(kUiMsgGetInfoReply, FakeSession::status(0, kUiGroupStats, 256)));
        if (auto* c = static_cast<IpcConnection*>(s.getConnection()))
            maxQueued = std::max(maxQueued, c->queuedBytes());
    };
    std::string out = runUi({"open", "flood:2000:105", "sleep:0.5", "slowread:2000"},
                            {"--rcvbuf", "4096"});
    EXPECT_NE(out.find("slowread frames=2000 bad=0 last=112 leftover=0"), std::string::npos)
        << out;
    // The kernel did take frames only in part: the queue carried the rest.
    EXPECT_GT(maxQueued, 0u);
    EXPECT_FALSE(log.contains("IPC output queue exceeded"));
}

TEST_F(IpcTransportTest, PeerThatNeverReadsIsCutOffAtTheQueueBound) {
    dir.onMessage = [&](FakeSession& s, unsigned int type) {
        if (type != kUiMsgGetInfo)
            return;
        if (s.received.size() == 1)
            shrinkSendBuffer(s);
        s.sendMessage(kUiMsgGetInfoReply, FakeSession::status(0, kUiGroupStats, 8000));
    };
    std::string out = runUi({"open", "flood:800:105", "closed:20"}, {"--rcvbuf", "4096"});
    EXPECT_NE(out.find("closed value=1"), std::string::npos) << out;
    EXPECT_TRUE(log.contains("IPC output queue exceeded"));
    ASSERT_NE(dir.last(), nullptr);
    // The requests behind the one that overflowed were not dispatched.
    EXPECT_LT(dir.last()->received.size(), 800u);
    EXPECT_TRUE(dir.last()->closed);
}

TEST_F(IpcTransportTest, FramesSentRightBeforeADisconnectArrive) {
    dir.onMessage = [&](FakeSession& s, unsigned int type) {
        if (type != kUiMsgGetStoredValue)
            return;
        shrinkSendBuffer(s);
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(
                s.sendMessage(kUiMsgGetInfoReply, FakeSession::status(0, kUiGroupStats, 4000)));
        TLVMessage m;
        m.addGroup(kUiGroupStatus);
        m.addInt32(1, 0);
        m.addGroup(kUiGroupConnect);
        m.addInt32(1, 0);
        ASSERT_TRUE(s.sendMessage(kUiMsgDisconnectReply, m.getPacket()));
        s.getConnection()->disconnect();
    };
    std::string out = runUi({"open", "flood:1:117", "slowread:201", "closed:5"},
                            {"--rcvbuf", "4096"});
    EXPECT_NE(out.find("slowread frames=201 bad=0 last=110 leftover=0"), std::string::npos)
        << out;
    EXPECT_NE(out.find("closed value=1"), std::string::npos) << out;
    EXPECT_FALSE(log.contains("unsent bytes"));
}

// ---- who may connect

// The loop's clock, moved forward by hand so that a refusal period ends
// without waiting for it.
class ShiftedClock {
public:
    ShiftedClock() { DsIoSetClockForTesting(&ShiftedClock::read); }
    ~ShiftedClock() {
        DsIoSetClockForTesting(nullptr);
        s_offset = 0;
    }
    void forward(DsIoTime seconds) { s_offset += seconds; }

private:
    static DsIoTime read() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<DsIoTime>(ts.tv_sec) + s_offset;
    }
    static DsIoTime s_offset;
};
DsIoTime ShiftedClock::s_offset = 0;

// A client program for any user: `count` connections one after the other,
// each held until the service ends it. Prints "refused=N": the connections
// the service closed without a byte.
char const kRefusedLoop[] =
    "import socket, sys\n"
    "port, count, refused = int(sys.argv[1]), int(sys.argv[2]), 0\n"
    "for _ in range(count):\n"
    "    s = socket.create_connection(('127.0.0.1', port))\n"
    "    s.settimeout(10)\n"
    "    try:\n"
    "        refused += s.recv(1) == b''\n"
    "    except ConnectionResetError:\n"
    "        refused += 1\n"
    "    s.close()\n"
    "print('refused=%d' % refused, flush=True)\n";

std::vector<std::string> asUid(uid_t uid) {
    std::string id = std::to_string(uid);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

TEST_F(IpcTransportTest, ClientsOfOtherUsersAreRefused) {
    QX_SKIP_UNLESS(geteuid() == 0, "needs root to run a client as another user");
    std::vector<std::string> nobody = asUid(65534);
    std::string refused = runUi({"open"}, {}, nobody);
    EXPECT_NE(refused.find("open closed=1"), std::string::npos) << refused;
    EXPECT_TRUE(log.contains("refusing an IPC client of uid 65534"));
    EXPECT_TRUE(dir.log.empty());
    EXPECT_FALSE(acceptor.hasConnection());

    // The user the service was started by is served; so is root.
    acceptor.setClientUid(65534);
    std::string served = runUi({"open"}, {}, nobody);
    EXPECT_NE(served.find("open status=0"), std::string::npos) << served;
    ASSERT_TRUE(pump.until([&] { return !acceptor.hasConnection(); }));
    std::string root = runUi({"open"});
    EXPECT_NE(root.find("open status=0"), std::string::npos) << root;
}

// Another user connecting in a loop must not fill the log: each uid gets
// one line per period, the rest is counted and summed up in one line once
// the period has passed. Nothing the clients send is read.
TEST_F(IpcTransportTest, RefusalsAreLoggedOncePerUidAndPeriod) {
    QX_SKIP_UNLESS(geteuid() == 0, "needs root to run clients as other users");
    ShiftedClock clock;
    size_t const before = log.lines.size();
    PyPeer nobody(kRefusedLoop, {std::to_string(port), "300"}, asUid(65534));
    PyPeer other(kRefusedLoop, {std::to_string(port), "100"}, asUid(65533));
    ASSERT_TRUE(pump.until([&] { return nobody.done() && other.done(); }, 60));
    EXPECT_EQ(nobody.output, "refused=300\n");
    EXPECT_EQ(other.output, "refused=100\n");
    EXPECT_EQ(countLines(log, "refusing an IPC client of uid 65534"), 1u);
    EXPECT_EQ(countLines(log, "refusing an IPC client of uid 65533"), 1u);
    EXPECT_EQ(transportLinesSince(before), 2u);
    // Nor does the loop trace the listener's wake-ups (the log is at 50).
    EXPECT_EQ(countLines(log, "IpcAcceptor"), 0u);

    // The period ends with no further client: the loop writes the counts.
    clock.forward(kIpcRefusalLogSeconds);
    ASSERT_TRUE(pump.until([&] { return transportLinesSince(before) == 4; }));
    EXPECT_EQ(countLines(log, "refused 299 more connections from uid 65534"), 1u);
    EXPECT_EQ(countLines(log, "refused 99 more connections from uid 65533"), 1u);

    // A new period: the next refusal is written in full again, and those
    // after it are counted.
    PyPeer again(kRefusedLoop, {std::to_string(port), "5"}, asUid(65534));
    ASSERT_TRUE(pump.until([&] { return again.done(); }, 30));
    EXPECT_EQ(again.output, "refused=5\n");
    EXPECT_EQ(countLines(log, "refusing an IPC client of uid 65534"), 2u);
    EXPECT_EQ(transportLinesSince(before), 5u);
    clock.forward(kIpcRefusalLogSeconds);
    ASSERT_TRUE(pump.until([&] { return transportLinesSince(before) == 6; }));
    EXPECT_EQ(countLines(log, "refused 4 more connections from uid 65534"), 1u);

    // Only refusals and their counts: no frame was read, no session asked.
    EXPECT_TRUE(dir.log.empty());
    EXPECT_FALSE(acceptor.hasConnection());
}

// A client that corks its socket, writes a burst of requests and closes
// before the service takes the connection leaves only the remnant of a
// closed socket, which the kernel reports without its owner: the service
// refuses it and reads none of its frames. The first refusal is logged,
// the others are counted.
TEST_F(IpcTransportTest, ClientsGoneBeforeTheyAreTakenAreRefusedUnread) {
    ShiftedClock clock;
    TLVMessage level;
    level.addGroup(0);
    level.addInt32(0, 50);
    // The session open makes is exchange 1 of the new connection.
    Bytes burst = frameBytes(kUiMsgOpen, 1, 0, {});
    for (Bytes const& more : {frameBytes(kUiMsgSetLogLevel, 1, 1, bytesOf(level.getPacket())),
                              frameBytes(kUiMsgClose, 1, 1, {}), Bytes(1500, 0)})
        burst.insert(burst.end(), more.begin(), more.end());
    sockaddr_in listenAddr = {};
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_port = htons(port);
    listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t const linesBefore = log.lines.size();
    for (size_t i = 1; i <= 20; ++i) {
        int fd = ipctest::connectLoopback(port);
        ASSERT_GE(fd, 0);
        int one = 1;
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one), 0);
        ASSERT_EQ(write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
        sockaddr_in self = ipctest::localOf(fd);
        close(fd);
        // The loop has not run: the connection waits in the listener's
        // queue while its client is closed already.
        ASSERT_TRUE(ipctest::waitForTcpState(self, listenAddr, TCP_FIN_WAIT2));
        // The service has ended it once the remnant has left FIN_WAIT2
        // (reset, as unread bytes were left, or closed).
        ASSERT_TRUE(pump.until(
            [&] { return ipctest::tcpStateOf(self, listenAddr) != TCP_FIN_WAIT2; }))
            << i;
    }
    EXPECT_EQ(countLines(log, "cannot find the owner of an IPC client, error 2; refused"), 1u);
    clock.forward(kIpcRefusalLogSeconds);
    ASSERT_TRUE(pump.until([&] { return transportLinesSince(linesBefore) == 2; }));
    EXPECT_EQ(countLines(log,
                         "refused 19 more connections whose owner could not be found, error 2"),
              1u);
    EXPECT_TRUE(dir.log.empty());
    EXPECT_FALSE(acceptor.hasConnection());
    // The transport logged nothing but the refusal and the count: no frame
    // was read.
    EXPECT_EQ(transportLinesSince(linesBefore), 2u);
}

// A TCP socket of `uid`'s: the kernel records the file-system uid of its
// maker as its owner. -1 on failure.
int socketOf(uid_t uid) {
    uid_t before = static_cast<uid_t>(setfsuid(uid));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setfsuid(before);
    return fd;
}

// A client of another user's connects, writes an open request and resets
// its connection before the service takes it; then a socket of the
// owner's connects from the same port. The lookup by address pair finds
// the owner's socket, but the reset connection is not its peer: it is
// refused without being read, and the owner's connection after it is
// served.
TEST_F(IpcTransportTest, AClientThatResetIsRefusedWhoeverTookItsPortSince) {
    QX_SKIP_UNLESS(geteuid() == 0, "needs root to make sockets of other users");
    constexpr uid_t kOwner = 65533, kOther = 65534;
    acceptor.setClientUid(kOwner);
    sockaddr_in listenAddr = {};
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_port = htons(port);
    listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // The loop does not run until both connections wait in the queue.
    int other = socketOf(kOther);
    ASSERT_GE(other, 0);
    ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr), 0);
    sockaddr_in from = ipctest::localOf(other);
    Bytes open = frameBytes(kUiMsgOpen, 1, 0, {});
    ASSERT_EQ(write(other, open.data(), open.size()), static_cast<ssize_t>(open.size()));
    linger reset = {1, 0};
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(other);
    ASSERT_TRUE(ipctest::waitForTcpState(from, listenAddr, -1)) << "the reset client's end stays";

    int owner = socketOf(kOwner);
    ASSERT_GE(owner, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(owner, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(bind(owner, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(owner, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr), 0);
    uid_t found = 0;
    ASSERT_EQ(DsTcpSocketUid(from, listenAddr, DsTcpWanted::kConnectedAndOpen, &found), 0);
    ASSERT_EQ(found, kOwner);

    // The reset connection comes first in the queue: refused, unread.
    ASSERT_TRUE(pump.until(
        [&] {
            return countLines(log, "cannot find the owner of an IPC client, error " +
                                       std::to_string(ENOTCONN) + "; refused") == 1;
        },
        qxtest::kLoadMarginSeconds))
        << "no refusal of the reset client";
    ASSERT_TRUE(pump.until([&] { return acceptor.hasConnection(); }, qxtest::kLoadMarginSeconds))
        << "the owner's connection was not served";
    EXPECT_TRUE(dir.log.empty()) << dir.log.front();
    EXPECT_FALSE(log.contains("received 100 msg from UI"));

    // The connection served is the owner's.
    auto* c = new IpcConnection(owner);
    ASSERT_TRUE(c->registerIo());
    RecordingUi ui;
    ASSERT_TRUE(ui.setConnection(c));
    ASSERT_EQ(ui.open(), 0u);
    ASSERT_TRUE(pump.until([&] { return ui.replies == 1; }, qxtest::kLoadMarginSeconds))
        << "no open reply to the owner";
    EXPECT_EQ(ui.openStatus, 0u);
    ASSERT_NE(dir.last(), nullptr);
    std::string const created = "create " + std::to_string(dir.last()->id);
    EXPECT_EQ(dir.log, (std::vector<std::string>{"disconnectAll", created}));
    c->disconnect();
}

TEST_F(IpcTransportTest, ListenerAndPeerOwnersAreLookedUp) {
    EXPECT_EQ(IpcListenerOwnedByRoot(port), geteuid() == 0);
    uid_t uid = 12345;
    EXPECT_EQ(DsTcpLoopbackListenerUid(port, &uid), 0);
    EXPECT_EQ(uid, geteuid());

    auto* c = new IpcConnection();
    ASSERT_GE(c->connect(port), 0);
    ASSERT_TRUE(c->registerIo());
    ASSERT_TRUE(pump.until([&] { return acceptor.hasConnection(); }));
    uid = 12345;
    EXPECT_EQ(c->serverUid(&uid), 0);
    EXPECT_EQ(uid, geteuid());
    c->disconnect();

    int holder = -1;
    unsigned short unused = portNobodyListensOn(&holder);
    EXPECT_EQ(DsTcpLoopbackListenerUid(unused, &uid), ENOENT);
    EXPECT_FALSE(IpcListenerOwnedByRoot(unused));
    close(holder);

    QX_SKIP_UNLESS(geteuid() == 0, "needs root to listen as another user");
    PyPeer foreign(
        "import socket\n"
        "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)\n"
        "print(l.getsockname()[1], flush=True)\n"
        "a, _ = l.accept(); a.recv(1)\n",
        {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(pump.until([&] { return foreign.output.find('\n') != std::string::npos; }));
    unsigned short foreignPort = static_cast<unsigned short>(std::stoi(foreign.output));
    EXPECT_FALSE(IpcListenerOwnedByRoot(foreignPort));
    EXPECT_TRUE(log.contains("belongs to uid 65534, not root"));
    auto* toForeign = new IpcConnection();
    ASSERT_GE(toForeign->connect(foreignPort), 0);
    EXPECT_EQ(toForeign->serverUid(&uid), 0);
    EXPECT_EQ(uid, 65534u);
    toForeign->disconnect();
    ASSERT_TRUE(pump.until([&] { return foreign.done(); }));
}

// ---- accept errors

TEST(IpcAcceptErrors, TransientErrorsKeepTheListener) {
    struct {
        int err;
        IpcAcceptErrorAction action;
    } const cases[] = {
        {EINTR, kIpcAcceptIgnore},        {EAGAIN, kIpcAcceptIgnore},
        {ECONNABORTED, kIpcAcceptRetry},  {EPROTO, kIpcAcceptRetry},
        {EPERM, kIpcAcceptRetry},         {ENETDOWN, kIpcAcceptRetry},
        {EHOSTUNREACH, kIpcAcceptRetry},  {ETIMEDOUT, kIpcAcceptRetry},
        {EMFILE, kIpcAcceptBackOff},      {ENFILE, kIpcAcceptBackOff},
        {ENOBUFS, kIpcAcceptBackOff},     {ENOMEM, kIpcAcceptBackOff},
        {EBADF, kIpcAcceptStop},          {EINVAL, kIpcAcceptStop},
        {ENOTSOCK, kIpcAcceptStop},
    };
    for (auto const& c : cases)
        EXPECT_EQ(IpcClassifyAcceptError(c.err), c.action) << "errno " << c.err;
}

// The child process: a client waits in the backlog while every descriptor
// is taken; the acceptor backs off, and serves the client once descriptors
// are free again. Exit status 0 on success, else the failed step.
int acceptUnderExhaustion(ipctest::Pump& pump, LogCapture& log, IpcAcceptor& acceptor,
                          unsigned short port) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 10;
    // The sanitizers' check of a virtual call's target needs a descriptor
    // the first time it meets a type; meet the acceptor's before they run out.
    static_cast<DsIoHandler&>(acceptor).getName();
    int probe = dup(client);
    close(probe);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(probe + 16);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 11;
    std::vector<int> fillers;
    for (;;) {
        int fd = dup(client);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    if (errno != EMFILE)
        return 12;
    std::string emfile = "accept failed with errno " + std::to_string(EMFILE);
    if (!pump.until([&] { return log.contains(emfile); }))
        return 13;
    // Descriptors stay out for two seconds more: a listener that did not
    // back off would fail thousands of times meanwhile. (Measured here, not
    // by the pump's time-out: its handler must not be met for the first
    // time while no descriptor is left.)
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pump.until([&] {
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec - start.tv_sec >= 2;
    }, 10);
    for (int fd : fillers)
        close(fd);
    if (!pump.until([&] { return acceptor.hasConnection(); }))
        return 14;
    // Backed off: about one attempt a second, not a busy loop. The first
    // failure is logged, the others are counted; the count is written once
    // the minute has passed (none when there was no other).
    ShiftedClock clock;
    clock.forward(kIpcRefusalLogSeconds);
    std::string const more = "more times with errno " + std::to_string(EMFILE);
    pump.until([&] { return log.contains(more); }, 2);
    long counted = 0;
    for (auto const& l : log.lines) {
        size_t at = l.find("accept failed ");
        if (at != std::string::npos && l.find(more) != std::string::npos)
            counted += std::atol(l.c_str() + at + 14);
    }
    if (countLines(log, emfile) != 1 || counted > 3)
        return 15;
    Bytes open = frameBytes(kUiMsgOpen, 1, 0, {});
    if (write(client, open.data(), open.size()) != static_cast<ssize_t>(open.size()))
        return 16;
    auto readable = [&] {
        pollfd p = {client, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    if (!pump.until(readable))
        return 17;
    unsigned char reply[64];
    if (read(client, reply, sizeof reply) < 20 || reply[7] != kUiMsgOpenReply)
        return 18;
    return 0;
}

TEST_F(IpcTransportTest, AcceptSurvivesRunningOutOfDescriptors) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(acceptUnderExhaustion(pump, log, acceptor, port));
    // Its steps' own bounds (the pumps: 30 + 10 + 30 + 2 + 30 s), plus the margin.
    const int status = qxtest::awaitChild(pid, "the forked acceptor under descriptor exhaustion",
                                          102 + qxtest::kLoadMarginSeconds);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see acceptUnderExhaustion)";
}

// ---- the acceptor's own life

TEST_F(IpcTransportTest, OnlyOneAcceptorAtATime) {
    IpcAcceptor second(0);
    EXPECT_FALSE(second.init());
    EXPECT_TRUE(log.contains("g_ipc_acceptor alread exists"));
    EXPECT_EQ(g_ipc_acceptor, &acceptor);
}

TEST(IpcAcceptorLife, BindFailureIsReportedAndTheGlobalStaysEmpty) {
    LogCapture log;
    DsIoDispatcher loop;
    // Another socket of this process listens on the port.
    int other = -1;
    unsigned short taken = portNobodyListensOn(&other);
    ASSERT_EQ(listen(other, 1), 0);
    {
        IpcAcceptor clash(taken);
        EXPECT_FALSE(clash.init());
        EXPECT_EQ(g_ipc_acceptor, nullptr);
    }
    EXPECT_TRUE(log.contains("bind failed to port " + std::to_string(taken)));
    close(other);
}

}  // namespace
