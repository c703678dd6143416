// Sockets made for the user by a root process: the kernel records the
// user as their owner, root keeps what it needs to make them (a raw
// socket), and the switch of file-system ids stays inside the call and
// inside the calling thread.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/user_socket.h"
#include "tests/support/require.h"

namespace {

constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

// The calling thread's file-system uid and gid (an invalid id changes
// nothing and returns the current one).
uid_t fsuidNow() {
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}
gid_t fsgidNow() {
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

struct stat statOf(int fd) {
    struct stat st = {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st;
}

class UserSocket : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SKIP_UNLESS(geteuid() == 0, "making sockets for a user needs root");
    }
};

TEST_F(UserSocket, EveryKindBelongsToTheUserAndRootIsBackAfterwards) {
    struct Kind {
        const char* name;
        int type, protocol;
    } kinds[] = {
        {"tcp", SOCK_STREAM | SOCK_CLOEXEC, 0},
        {"udp", SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP},
        {"raw", SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW},  // root's CAP_NET_RAW stays
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        int fd = DsSocketOwnedBy(kUser, kGroup, AF_INET, k.type, k.protocol);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st = statOf(fd);
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_gid, kGroup);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Root's CAP_NET_ADMIN works on it (the ESP socket's receive buffer).
        const int size = 1 << 22;
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
        close(fd);
        EXPECT_EQ(fsuidNow(), 0u);
        EXPECT_EQ(fsgidNow(), 0u);
        // A plain socket() after it is root's again.
        fd = socket(AF_INET, k.type, k.protocol);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(statOf(fd).st_uid, 0u);
        close(fd);
    }
}

TEST_F(UserSocket, AFailedCreationKeepsItsErrnoAndRestoresTheIds) {
    errno = 0;
    EXPECT_EQ(DsSocketOwnedBy(kUser, kGroup, AF_INET, SOCK_STREAM, IPPROTO_UDP), -1);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    EXPECT_EQ(fsuidNow(), 0u);
    EXPECT_EQ(fsgidNow(), 0u);
}

TEST_F(UserSocket, TheSwitchStaysInTheCallingThread) {
    // One thread makes the user's sockets as fast as it can while another
    // makes plain ones: not one of the plain ones may be the user's.
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread userThread([&] {
        while (!stop.load()) {
            int fd = DsSocketOwnedBy(kUser, kGroup, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                made.fetch_add(1);
                close(fd);
            }
        }
    });
    int foreign = 0;
    for (int i = 0; i < 20000; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_uid != 0)
            ++foreign;
        close(fd);
    }
    stop = true;
    userThread.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(foreign, 0);
}

TEST_F(UserSocket, TheRealUserOfARootRunIsRoot) {
    // The test runs as root without a set-uid start: the user is root and
    // the socket stays root's.
    int fd = DsUserSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(statOf(fd).st_uid, getuid());
    close(fd);
}

}  // namespace
