// One thread's own stop (DsThreadStop) in a process that never arms the
// process's stop request, as inside the Java user interface: it ends that
// thread's waits and name lookups at once, other threads' waits go on, and
// nothing of it is left once it is gone.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/name_lookup.h"
#include "foundation/stop_request.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A generous bound for "at once" on a loaded machine; the waits below
// would otherwise last 10 s.
constexpr double kPromptly = 3.0;

std::atomic<bool> g_stopped{false};
bool stopped() { return g_stopped.load(); }

class ThreadStop : public ::testing::Test {
protected:
    void SetUp() override {
        g_stopped.store(false);
        ASSERT_EQ(0, pipe(bell));
        ASSERT_EQ(0, pipe(idle));
    }
    void TearDown() override {
        for (int fd : {bell[0], bell[1], idle[0], idle[1]}) close(fd);
        g_stopped.store(false);
    }
    // What the stopping thread does: the flag first, then the descriptor.
    void stop() {
        g_stopped.store(true);
        ASSERT_EQ(1, write(bell[1], "x", 1));
    }
    // Waits up to 10 s on a pipe nobody writes to.
    int waitIdle() {
        struct pollfd p = {idle[0], POLLIN, 0};
        return DsPollUnlessStopped(&p, 1, 10000);
    }
    int bell[2];
    int idle[2];
};

TEST_F(ThreadStop, EndsTheOwnersWaitAndNotAnotherThreads) {
    ASSERT_EQ(-1, DsStopRequestFd()) << "this process never arms the process's request";
    DsThreadStop own(&stopped, bell[0]);
    // Another thread's wait, begun before the stop, is not ended by it.
    std::future<int> other = std::async(std::launch::async, [this] {
        struct pollfd p = {idle[0], POLLIN, 0};
        return DsPollUnlessStopped(&p, 1, 1500);
    });
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop();
    });
    Clock::time_point start = Clock::now();
    errno = 0;
    EXPECT_EQ(-1, waitIdle());
    EXPECT_EQ(ECANCELED, errno);
    EXPECT_LT(secondsSince(start), kPromptly);
    stopper.join();
    EXPECT_TRUE(DsStopRequested());
    EXPECT_EQ(0, other.get()) << "the other thread's wait ran its time";
    // Later waits of the owner end before they begin.
    errno = 0;
    EXPECT_EQ(-1, waitIdle());
    EXPECT_EQ(ECANCELED, errno);
}

TEST_F(ThreadStop, TheFlagAloneEndsAWaitBeforeItBegins) {
    DsThreadStop own(&stopped, -1);
    g_stopped.store(true);
    errno = 0;
    EXPECT_EQ(-1, waitIdle());
    EXPECT_EQ(ECANCELED, errno);
    struct addrinfo* found = nullptr;
    EXPECT_EQ(EAI_CANCELED, DsLookUp("gw.example", nullptr, nullptr, &found));
    EXPECT_EQ(nullptr, found);
}

// A resolver that blocks until released, as one whose name servers do not
// answer.
std::atomic<bool> g_lookupEntered{false}, g_lookupReleased{false}, g_lookupReturned{false};

// Waits up to 10 s for the flag; false when it did not come.
bool waitFor(std::atomic<bool> const& flag) {
    Clock::time_point start = Clock::now();
    while (!flag.load() && secondsSince(start) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

int heldResolver(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
    g_lookupEntered.store(true);
    waitFor(g_lookupReleased);
    g_lookupReturned.store(true);
    return EAI_NONAME;
}

TEST_F(ThreadStop, ALookupUnderItEndsAtOnce) {
    DsThreadStop own(&stopped, bell[0]);
    std::thread stopper([this] {
        EXPECT_TRUE(waitFor(g_lookupEntered)) << "the lookup did not begin";
        stop();
    });
    struct addrinfo* found = nullptr;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(EAI_CANCELED, DsLookUp("gw.example", "443", nullptr, &found, 10000, heldResolver));
    EXPECT_LT(secondsSince(start), kPromptly);
    stopper.join();
    // The abandoned helper ends by itself once its resolver returns.
    g_lookupReleased.store(true);
    EXPECT_TRUE(waitFor(g_lookupReturned)) << "the abandoned lookup did not return";
}

TEST_F(ThreadStop, NothingIsLeftOnceItIsGoneAndAnOuterOneComesBack) {
    int outerBell[2];
    ASSERT_EQ(0, pipe(outerBell));
    {
        DsThreadStop outer(&stopped, outerBell[0]);
        {
            DsThreadStop inner(nullptr, bell[0]);
            ASSERT_EQ(1, write(bell[1], "x", 1));
            errno = 0;
            EXPECT_EQ(-1, waitIdle());
            EXPECT_EQ(ECANCELED, errno);
        }
        // The inner one's readable descriptor is no longer looked at.
        struct pollfd p = {idle[0], POLLIN, 0};
        EXPECT_EQ(0, DsPollUnlessStopped(&p, 1, 50));
        ASSERT_EQ(1, write(outerBell[1], "x", 1));
        errno = 0;
        EXPECT_EQ(-1, waitIdle());
        EXPECT_EQ(ECANCELED, errno);
    }
    g_stopped.store(true);
    EXPECT_FALSE(DsStopRequested());
    struct pollfd p = {idle[0], POLLIN, 0};
    EXPECT_EQ(0, DsPollUnlessStopped(&p, 1, 50));
    ASSERT_EQ(1, write(idle[1], "x", 1));
    EXPECT_EQ(1, DsPollUnlessStopped(&p, 1, 1000));
    close(outerBell[0]);
    close(outerBell[1]);
}

}  // namespace
