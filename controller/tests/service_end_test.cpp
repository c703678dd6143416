// The end of the controller's service, watched whoever its parent is: a
// process that is not this one's child (as a service an earlier session
// left running), which stays a zombie of its own parent after its end;
// this process's own child, which must be reaped; and one that keeps
// running, which is waited for only as long as asked.
#include "controller/service_end.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "controller/service_process.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// In a child: ends with its parent, so nothing outlives a killed test.
void endWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
}

// A child of the test that waits until it is killed.
pid_t waitingChild() {
    pid_t test = getpid();
    pid_t child = fork();
    if (child == 0) {
        endWithParent(test);
        for (;;) pause();
    }
    return child;
}

// A process that is not the test's child: a grandchild whose parent holds
// it (and reaps it only when released), so after its end it stays a zombie
// of that parent, as a reused service does of whoever started it.
class Grandchild {
public:
    Grandchild() {
        int report[2], hold[2];
        if (pipe(report) != 0 || pipe(hold) != 0) return;
        pid_t test = getpid();
        m_parent = fork();
        if (m_parent == 0) {
            endWithParent(test);
            close(report[0]);
            close(hold[1]);
            pid_t self = getpid();
            pid_t child = fork();
            if (child == 0) {
                endWithParent(self);
                for (;;) pause();
            }
            ssize_t ignored = write(report[1], &child, sizeof child);
            (void)ignored;
            char c;
            while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            qxtest::killChild(child, "the grandchild");
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        m_hold = hold[1];
        if (read(report[0], &m_pid, sizeof m_pid) != sizeof m_pid) m_pid = -1;
        close(report[0]);
    }
    ~Grandchild() {
        if (m_hold >= 0) close(m_hold);  // the parent reaps it and ends
        if (m_parent > 0)
            qxtest::awaitChild(m_parent, "the grandchild's parent", qxtest::kLoadMarginSeconds);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_parent = -1;
    pid_t m_pid = -1;
    int m_hold = -1;
};

TEST(ServiceEnd, AnotherProcesssChildIsSeenToEndAtOnceAlsoAsAZombie) {
    Grandchild service;
    ASSERT_GT(service.pid(), 0);
    qxapp::ServiceEnd end;
    end.watch(service.pid(), qxapp::pinProcess(service.pid()));
    EXPECT_FALSE(end.waitForEnd(0));
    kill(service.pid(), SIGKILL);
    Clock::time_point start = Clock::now();
    // A watch that misses the end waits all of this; half of it tells
    // that from "at once" on a busy machine.
    constexpr int kWaitMs = 20000;
    EXPECT_TRUE(end.waitForEnd(kWaitMs));
    EXPECT_LT(secondsSince(start), kWaitMs / 1000.0 / 2)
        << "waitpid never sees another process's child end";
    EXPECT_EQ(end.pid(), 0) << "the watch is dropped";
    EXPECT_FALSE(end.waitForEnd(0));
}

TEST(ServiceEnd, TheOwnChildIsReapedAtItsEnd) {
    pid_t child = waitingChild();
    ASSERT_GT(child, 0);
    qxapp::ServiceEnd end;
    end.watch(child, qxapp::pinProcess(child));
    kill(child, SIGTERM);
    EXPECT_TRUE(end.waitForEnd(qxtest::kLoadMarginSeconds * 1000));
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "no zombie is left";
    EXPECT_EQ(errno, ECHILD);
}

TEST(ServiceEnd, WithoutAPidfdTheOwnChildIsStillReaped) {
    pid_t child = waitingChild();
    ASSERT_GT(child, 0);
    qxapp::ServiceEnd end;
    end.watch(child, -1);
    kill(child, SIGTERM);
    EXPECT_TRUE(end.waitForEnd(qxtest::kLoadMarginSeconds * 1000));
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ServiceEnd, ARunningServiceIsWaitedForOnlyAsLongAsAsked) {
    Grandchild service;
    ASSERT_GT(service.pid(), 0);
    qxapp::ServiceEnd end;
    end.watch(service.pid(), qxapp::pinProcess(service.pid()));
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(end.waitForEnd(300));
    double waited = secondsSince(start);
    EXPECT_GE(waited, 0.29);
    // Half the 5 s the entry waits after a sign-out: a watch that took its
    // own wait instead of the one asked for would not end before.
    EXPECT_LT(waited, 2.5);
    EXPECT_EQ(end.pid(), service.pid()) << "still watched";
    end.forget();
    EXPECT_EQ(kill(service.pid(), 0), 0) << "forgetting leaves it running";
}

}  // namespace
