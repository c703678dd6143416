// Socket owners through the kernel's socket diagnostics, for sockets in the
// states a loopback connection passes through: a lookup counts only the
// state it names, and what a closed socket leaves behind (which the kernel
// reports with uid 0) never counts as an owner.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "control/sock_owner.h"
#include "tcp_states.h"

namespace {

using ipctest::connectLoopback;
using ipctest::localOf;
using ipctest::tcpStateOf;
using ipctest::waitForTcpState;

constexpr uid_t kUntouched = 12345;

class SockOwnerTest : public ::testing::Test {
protected:
    void SetUp() override { openListener(); }
    void TearDown() override { closeAll(); }

    void openListener() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        listenAddr = localOf(listener);
        port = ntohs(listenAddr.sin_port);
    }
    void closeAll() {
        for (int* fd : {&client, &server, &listener, &taker}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
    // A connection to the listener, accepted or left in its queue.
    void connectClient(bool accepted) {
        client = connectLoopback(port);
        ASSERT_GE(client, 0);
        clientAddr = localOf(client);
        if (accepted) {
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(server, 0);
        }
    }

public:  // for the cases' actions
    // taker: a later socket that connects from the client's port.
    int listener = -1, client = -1, server = -1, taker = -1;
    unsigned short port = 0;
    sockaddr_in listenAddr = {}, clientAddr = {};
};

// The client's end as the server sees it, after the client (and then the
// server) did what each row says: what a lookup by the client's address
// pair finds, and whether the server's accepted socket still has that
// socket as its peer.
TEST_F(SockOwnerTest, AClientCountsOnlyWhileItsSocketIsConnectedAndOpen) {
    struct Case {
        char const* what;
        std::function<void(SockOwnerTest&)> act;
        int clientState;  // as /proc/net/tcp then lists the client's address pair
        bool found;       // a lookup by that pair finds a socket
        bool isPeer;      // ... and it is the server's peer
    } const cases[] = {
        {"connected", [](SockOwnerTest&) {}, TCP_ESTABLISHED, true, true},
        {"half-closed", [](SockOwnerTest& t) { shutdown(t.client, SHUT_WR); }, TCP_FIN_WAIT2,
         false, false},
        {"closed right after writing",
         [](SockOwnerTest& t) {
             int one = 1;
             setsockopt(t.client, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
             ASSERT_EQ(write(t.client, "frames", 6), 6);
             close(t.client);
             t.client = -1;
         },
         TCP_FIN_WAIT2, false, false},
        {"closed, and the server finished too",
         [](SockOwnerTest& t) {
             close(t.client);
             t.client = -1;
             ASSERT_TRUE(waitForTcpState(t.clientAddr, t.listenAddr, TCP_FIN_WAIT2));
             shutdown(t.server, SHUT_WR);
         },
         TCP_TIME_WAIT, false, false},
        // The pair is free once the client has reset: a later socket from
        // the same port is found by it, and is not the server's peer.
        {"reset, and another socket connected from its port",
         [](SockOwnerTest& t) {
             linger reset = {1, 0};
             ASSERT_EQ(setsockopt(t.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
             close(t.client);
             t.client = -1;
             ASSERT_TRUE(waitForTcpState(t.clientAddr, t.listenAddr, -1));
             t.taker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             int one = 1;
             setsockopt(t.taker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
             ASSERT_EQ(bind(t.taker, reinterpret_cast<sockaddr const*>(&t.clientAddr),
                            sizeof t.clientAddr),
                       0);
             ASSERT_EQ(connect(t.taker, reinterpret_cast<sockaddr const*>(&t.listenAddr),
                               sizeof t.listenAddr),
                       0);
         },
         TCP_ESTABLISHED, true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(connectClient(true));
        ASSERT_NO_FATAL_FAILURE(c.act(*this));
        // The kernel still lists the client's end: the lookups below are
        // answered, and must not take the answer for an owner.
        ASSERT_TRUE(waitForTcpState(clientAddr, listenAddr, c.clientState))
            << tcpStateOf(clientAddr, listenAddr);
        uid_t uid = kUntouched;
        int err = DsTcpClientUid(server, &uid);
        if (c.isPeer) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(uid, geteuid());
        } else {
            // ENOENT, or ENOTCONN once the server's own end has closed.
            EXPECT_TRUE(err == ENOENT || err == ENOTCONN) << err;
            EXPECT_EQ(uid, kUntouched);
        }
        EXPECT_EQ(DsTcpStillEstablished(server), c.isPeer ? 0 : ENOTCONN);
        for (DsTcpWanted wanted : {DsTcpWanted::kConnected, DsTcpWanted::kConnectedAndOpen}) {
            uid = kUntouched;
            EXPECT_EQ(DsTcpSocketUid(clientAddr, listenAddr, wanted, &uid), c.found ? 0 : ENOENT);
            EXPECT_EQ(uid, c.found ? geteuid() : kUntouched);
        }
        EXPECT_EQ(DsTcpSocketUid(clientAddr, listenAddr, DsTcpWanted::kListener, &uid), ENOENT);
        closeAll();
        ASSERT_NO_FATAL_FAILURE(openListener());
    }
}

// A client asks about the server's end, which its listener may not have
// handed to a process yet: then it has no inode, and the listener's owner.
TEST_F(SockOwnerTest, TheServersEndCountsBeforeItIsAccepted) {
    ASSERT_NO_FATAL_FAILURE(connectClient(false));
    ASSERT_TRUE(waitForTcpState(listenAddr, clientAddr, TCP_ESTABLISHED));
    uid_t uid = kUntouched;
    EXPECT_EQ(DsTcpServerUid(client, &uid), 0);
    EXPECT_EQ(uid, geteuid());
    uid = kUntouched;
    EXPECT_EQ(DsTcpSocketUid(listenAddr, clientAddr, DsTcpWanted::kConnectedAndOpen, &uid),
              ENOENT);
    EXPECT_EQ(uid, kUntouched);

    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    EXPECT_EQ(DsTcpSocketUid(listenAddr, clientAddr, DsTcpWanted::kConnectedAndOpen, &uid), 0);
    EXPECT_EQ(uid, geteuid());
}

// The listener lookup takes a listening socket and nothing else.
TEST_F(SockOwnerTest, OnlyAListenerCountsAsTheListener) {
    uid_t uid = kUntouched;
    EXPECT_EQ(DsTcpLoopbackListenerUid(port, &uid), 0);
    EXPECT_EQ(uid, geteuid());
    sockaddr_in none = {};
    none.sin_family = AF_INET;
    uid = kUntouched;
    EXPECT_EQ(DsTcpSocketUid(listenAddr, none, DsTcpWanted::kConnected, &uid), ENOENT);
    EXPECT_EQ(uid, kUntouched);

    // A connected socket on a port where nothing listens.
    ASSERT_NO_FATAL_FAILURE(connectClient(true));
    EXPECT_EQ(DsTcpLoopbackListenerUid(ntohs(clientAddr.sin_port), &uid), ENOENT);
    EXPECT_EQ(DsTcpSocketUid(clientAddr, listenAddr, DsTcpWanted::kListener, &uid), ENOENT);
    EXPECT_EQ(uid, kUntouched);

    // Once the listener is gone its port has none, though the connection
    // it made lives on.
    close(listener);
    listener = -1;
    EXPECT_EQ(DsTcpLoopbackListenerUid(port, &uid), ENOENT);
    EXPECT_EQ(uid, kUntouched);
}

// One netlink socket for many lookups, as the listener makes one per
// client: each lookup gets its own answer, found or not, through the same
// socket.
TEST_F(SockOwnerTest, OneLookupSocketAnswersEachLookupInTurn) {
    ASSERT_NO_FATAL_FAILURE(connectClient(true));
    sockaddr_in nobody = clientAddr;
    nobody.sin_port = htons(1);  // no client has a privileged port here
    sockaddr_in none = {};
    none.sin_family = AF_INET;
    DsTcpOwnerLookup lookup;
    EXPECT_FALSE(lookup.isOpen());
    auto descriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    int before = -1;
    for (int i = 0; i < 200; ++i) {
        uid_t uid = kUntouched;
        EXPECT_EQ(lookup.socketUid(clientAddr, listenAddr, DsTcpWanted::kConnectedAndOpen, &uid),
                  0);
        EXPECT_EQ(uid, geteuid());
        uid = kUntouched;
        EXPECT_EQ(lookup.socketUid(nobody, listenAddr, DsTcpWanted::kConnectedAndOpen, &uid),
                  ENOENT);
        EXPECT_EQ(uid, kUntouched);
        EXPECT_EQ(lookup.socketUid(listenAddr, none, DsTcpWanted::kListener, &uid), 0);
        EXPECT_EQ(uid, geteuid());
        if (i == 0)
            before = descriptors();
    }
    EXPECT_TRUE(lookup.isOpen());
    EXPECT_EQ(descriptors(), before);
}

}  // namespace
