// The loop's signal claims when the signal is caught on another thread, as
// inside a JVM: the catcher must wake a loop that is blocked in poll().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/dsio.h"

namespace {

// True once `tid` sleeps in the kernel (the loop's poll()).
bool isSleeping(pid_t tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", (int)tid);
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* paren = strrchr(buf, ')');
    return paren && paren[1] == ' ' && paren[2] == 'S';
}

class Waker : public DsIoHandler {
public:
    DsIoHandle idle{this};
    DsSigHandle claim{this};
    std::atomic<int> signals{0};
    std::atomic<bool> watchdogWoke{false};

    bool handleSignal(DsSigHandle*, int) override {
        ++signals;
        idle.unregister();  // nothing left: dispatchEvents() returns
        return true;
    }
    bool handleIo(DsIoHandle*) override {
        watchdogWoke = true;
        return false;
    }
};

class SignalOnOtherThread : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        // The loop's thread never receives SIGUSR1 itself.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &saved), 0);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
    sigset_t saved;
};

TEST_F(SignalOnOtherThread, WakesALoopBlockedInPoll) {
    DsIoDispatcher loop;
    Waker waker;
    ASSERT_TRUE(waker.idle.registerFd(fds[0]));
    ASSERT_TRUE(waker.claim.addSignal(SIGUSR1));

    pid_t loopTid = gettid();
    std::mutex m;
    std::condition_variable cv;
    bool loopDone = false;
    std::thread catcher([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        while (!isSleeping(loopTid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        raise(SIGUSR1);  // caught on this thread, not the loop's
        // Backstop only: a loop that is never woken would hang the test.
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return loopDone; })) {
            char byte = 0;
            ssize_t ignored = write(fds[1], &byte, 1);
            (void)ignored;
        }
    });
    loop.dispatchEvents();
    {
        std::lock_guard<std::mutex> lock(m);
        loopDone = true;
    }
    cv.notify_all();
    catcher.join();
    EXPECT_EQ(waker.signals.load(), 1);
    EXPECT_FALSE(waker.watchdogWoke.load());
}

// Several threads raise signals at once; each claimed signal reaches the
// loop, none is lost between marking and taking the mark off.
TEST_F(SignalOnOtherThread, ConcurrentSignalsAreAllSeen) {
    DsIoDispatcher loop;
    struct Counter : public DsIoHandler {
        DsIoHandle idle{this};
        DsSigHandle claim{this};
        bool seen[32] = {};
        bool handleSignal(DsSigHandle*, int signal) override {
            seen[signal] = true;
            if (seen[SIGUSR1] && seen[SIGUSR2] && seen[SIGWINCH]) idle.unregister();
            return true;
        }
        bool handleIo(DsIoHandle*) override { return false; }
    } counter;
    ASSERT_TRUE(counter.idle.registerFd(fds[0]));
    ASSERT_TRUE(counter.claim.addSignal(SIGUSR1));
    ASSERT_TRUE(counter.claim.addSignal(SIGUSR2));
    ASSERT_TRUE(counter.claim.addSignal(SIGWINCH));
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR2);
    sigaddset(&both, SIGWINCH);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &both, &before);
    std::thread senders[3];
    int signals[3] = {SIGUSR1, SIGUSR2, SIGWINCH};
    for (int i = 0; i < 3; ++i) {
        senders[i] = std::thread([sig = signals[i]] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            raise(sig);
        });
    }
    for (std::thread& t : senders) t.join();
    loop.dispatchEvents();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_TRUE(counter.seen[SIGUSR1]);
    EXPECT_TRUE(counter.seen[SIGUSR2]);
    EXPECT_TRUE(counter.seen[SIGWINCH]);
}

}  // namespace
