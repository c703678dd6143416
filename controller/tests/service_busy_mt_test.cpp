// Whether the user's own service would serve a session, asked of the real
// listener (IpcAcceptor on a loop thread of its own): busy while another
// user interface is served, free once that one has gone, not known when
// nothing listens, and given up at once on a sign-out.
#include "controller/service_busy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "control/tests/ipc_loop_util.h"
#include "control/tests/ipc_test_util.h"
#include "controller/session_values.h"
#include "foundation/bigendian.h"
#include "foundation/dsio.h"
#include "foundation/stop_request.h"
#include "tests/support/load_margin.h"
#include "tests/support/require.h"

namespace {

using qxui::askServiceAvailability;
using qxui::ServiceAvailability;

constexpr int kAskMs = qxui::kServiceBusyAskMs;

// The service's listener, served by a loop on a thread of its own until
// the object goes.
class Listener {
public:
    Listener() {
        m_thread = std::thread([this] {
            DsIoDispatcher loop;
            IpcAcceptor acceptor(0);
            bool ok = acceptor.init();
            m_port = ok ? acceptor.getPort() : 0;
            m_ready = true;
            if (!ok)
                return;
            ipctest::Pump pump(loop);
            while (!m_stop)
                pump.until([this] { return m_stop.load(); }, 1);
        });
        while (!m_ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Listener() {
        m_stop = true;
        m_thread.join();
    }
    unsigned short port() const { return m_port; }

private:
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned short> m_port{0};
    std::thread m_thread;
};

// A user interface served by the listener: connected, and answered an
// attach (which proves it is the one served). -1 when it was not served.
int servedClient(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    TLVMessage attach;
    attach.addGroup(kUiGroupHandle);
    attach.addInt32(1, 7);  // no session has it: answered with status 5
    Bytes frame = frameBytes(kUiMsgAttach, 1, 0, bytesOf(attach.getPacket()));
    // The whole answer is read, so that anything later shows.
    unsigned char head[kDsIpcFrameHeaderSize];
    unsigned char payload[64];
    pollfd p = {fd, POLLIN, 0};
    bool answered =
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
        poll(&p, 1, qxtest::kLoadMarginSeconds * 1000) == 1 &&
        recv(fd, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head) &&
        DSGetBE32(head + 4) == kUiMsgAttachReply && DSGetBE32(head + 16) <= sizeof payload &&
        recv(fd, payload, DSGetBE32(head + 16), MSG_WAITALL) ==
            static_cast<ssize_t>(DSGetBE32(head + 16));
    if (!answered) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServiceBusyTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SKIP_UNLESS(geteuid() == 0,
                       "the controller talks only to a root-owned listener, so these tests "
                       "need root");
        qxuiClearStopRequest();
    }
    void TearDown() override { qxuiClearStopRequest(); }
};

TEST_F(ServiceBusyTest, BusyWhileAnotherUserInterfaceIsServedAndFreeOnceItHasGone) {
    Listener service;
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(askServiceAvailability(service.port(), kAskMs), ServiceAvailability::kFree);

    int other = servedClient(service.port());
    ASSERT_GE(other, 0);
    // Asked again and again: the served one is never disturbed.
    for (int round = 0; round < 5; ++round)
        EXPECT_EQ(askServiceAvailability(service.port(), kAskMs), ServiceAvailability::kBusy)
            << "round " << round;
    pollfd p = {other, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the served user interface heard something";

    close(other);
    EXPECT_EQ(askServiceAvailability(service.port(), kAskMs), ServiceAvailability::kFree);
    // The question left nothing behind: the next user interface is served.
    int next = servedClient(service.port());
    EXPECT_GE(next, 0);
    if (next >= 0)
        close(next);
}

TEST_F(ServiceBusyTest, NothingListeningIsNotKnownWithinTheWait) {
    int holder = -1;
    unsigned short port = portNobodyListensOn(&holder);
    ASSERT_NE(port, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askServiceAvailability(port, 600), ServiceAvailability::kUnknown);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 0.6 + qxtest::kLoadMarginSeconds);
    close(holder);
}

TEST_F(ServiceBusyTest, ASignOutEndsTheQuestionAtOnce) {
    Listener service;
    ASSERT_NE(service.port(), 0);
    qxuiRequestStop();
    EXPECT_EQ(askServiceAvailability(service.port(), kAskMs), ServiceAvailability::kStopped);
}

TEST_F(ServiceBusyTest, ASignOutEndsTheWaitForAnAnswer) {
    // A listener of root's that takes the connection and never answers, as
    // a service whose loop is stuck; the entry's thread carries the
    // sign-out as its own stop (the doorbell, as the entry's SignInStop).
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int doorbell = -1;
    ASSERT_TRUE(qxuiDoorbellOpen(&doorbell));
    std::thread signOut([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qxuiRequestStop();
    });
    const int waitMs = (30 + qxtest::kLoadMarginSeconds) * 1000;
    auto start = std::chrono::steady_clock::now();
    ServiceAvailability answer;
    {
        DsThreadStop stop(&qxuiStopRequested, doorbell);
        answer = askServiceAvailability(ntohs(addr.sin_port), waitMs);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signOut.join();
    qxuiDoorbellClose();
    close(listener);
    EXPECT_EQ(answer, ServiceAvailability::kStopped);
    EXPECT_LT(took, waitMs / 2000.0) << "the wait ran on after the sign-out";
}

}  // namespace
