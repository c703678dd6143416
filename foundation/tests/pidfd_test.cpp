// The tree's own calls for process descriptors, against a child of the
// test: the descriptor names that process, and once it has ended a signal
// through it reaches nothing.
#include "foundation/pidfd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

namespace ds {
namespace {

TEST(Pidfd, SignalsTheProcessItNamesUntilThatEnds) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    int fd = pidfdOpen(pid, 0);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(pidfdSendSignal(fd, SIGTERM, nullptr, 0), 0) << errno;
    int status = qxtest::awaitChild(pid, "the pausing child", qxtest::kLoadMarginSeconds);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Reaped: the pid may be anyone's now, the descriptor still names the
    // ended child.
    errno = 0;
    EXPECT_EQ(pidfdSendSignal(fd, SIGTERM, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    close(fd);
}

TEST(Pidfd, NoDescriptorForAProcessThatDoesNotExist) {
    // Above the kernel's largest pid_max (2^22): never a process.
    errno = 0;
    EXPECT_EQ(pidfdOpen(0x7fffffff, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ds
