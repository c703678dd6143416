// The process's stop request: a wait that a stop ends at once, whichever
// thread raises it (a signal catcher included), and the name lookup that a
// time limit or a stop ends while the C library's lookup goes on.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/dsio.h"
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

class StopRequest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(DsStopRequestArm());
        DsStopRequestResetForTesting();
        ASSERT_EQ(0, pipe(fds));
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
        DsStopRequestResetForTesting();
    }
    // Waits up to 10 s for the pipe that nobody writes to.
    int waitOnPipe() {
        struct pollfd p = {fds[0], POLLIN, 0};
        return DsPollUnlessStopped(&p, 1, 10000);
    }
    int fds[2];
};

TEST_F(StopRequest, AWaitEndsWhenAnotherThreadRaisesIt) {
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DsStopRequestRaise(SIGTERM);
    });
    Clock::time_point start = Clock::now();
    errno = 0;
    EXPECT_EQ(-1, waitOnPipe());
    EXPECT_EQ(ECANCELED, errno);
    EXPECT_LT(secondsSince(start), kPromptly);
    raiser.join();
    EXPECT_TRUE(DsStopRequested());
    EXPECT_EQ(SIGTERM, DsStopRequestSignal());
}

TEST_F(StopRequest, LaterWaitsAndTheFirstSignalStay) {
    DsStopRequestRaise(SIGHUP);
    DsStopRequestRaise(SIGINT);
    EXPECT_EQ(SIGHUP, DsStopRequestSignal());
    for (int i = 0; i < 3; ++i) {
        Clock::time_point start = Clock::now();
        errno = 0;
        EXPECT_EQ(-1, waitOnPipe());
        EXPECT_EQ(ECANCELED, errno);
        EXPECT_LT(secondsSince(start), kPromptly);
    }
    // The descriptor stays readable for waits of other code.
    struct pollfd p = {DsStopRequestFd(), POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 0));
}

TEST_F(StopRequest, WithoutAStopTheWaitIsAPoll) {
    struct pollfd p = {fds[0], POLLIN, 0};
    EXPECT_EQ(0, DsPollUnlessStopped(&p, 1, 50));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_EQ(1, DsPollUnlessStopped(&p, 1, 1000));
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_FALSE(DsStopRequested());
}

TEST_F(StopRequest, SignalsRaiseItBeforeAndUnderTheLoop) {
    // Before the loop exists: the program's own catcher.
    const int early[] = {SIGUSR1};
    ASSERT_TRUE(DsStopRequestCatch(early, 1));
    ASSERT_EQ(0, raise(SIGUSR1));
    EXPECT_TRUE(DsStopRequested());
    EXPECT_EQ(SIGUSR1, DsStopRequestSignal());
    DsStopRequestResetForTesting();

    // The loop's claim as a stop signal raises it in the catcher, before
    // any pass of the loop; a plain claim does not.
    struct Owner : DsIoHandler {
        int seen = 0;
        bool handleSignal(DsSigHandle*, int signal) override {
            seen = signal;
            return true;
        }
    } owner;
    {
        DsIoDispatcher loop;
        DsSigHandle claim(&owner);
        ASSERT_TRUE(claim.addSignal(SIGUSR1, true));
        ASSERT_TRUE(claim.addSignal(SIGUSR2));
        ASSERT_EQ(0, raise(SIGUSR2));
        EXPECT_FALSE(DsStopRequested());
        ASSERT_EQ(0, raise(SIGUSR1));
        EXPECT_TRUE(DsStopRequested());
        EXPECT_EQ(SIGUSR1, DsStopRequestSignal());
        struct pollfd p = {DsStopRequestFd(), POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 0));
    }
    signal(SIGUSR1, SIG_DFL);
}

// A resolver that blocks until the test lets it go, then answers with the
// loopback address.
class HeldResolver {
public:
    static int resolve(const char*, const char*, const struct addrinfo*, struct addrinfo** out) {
        std::unique_lock<std::mutex> lock(s_mutex);
        ++s_entered;
        s_changed.notify_all();
        s_changed.wait(lock, [] { return s_open; });
        struct addrinfo hints = {};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_family = AF_INET;
        int rc = getaddrinfo("127.0.0.1", nullptr, &hints, out);
        ++s_returned;
        s_changed.notify_all();
        return rc;
    }
    // Lets every lookup go and waits until `count` have returned, so that
    // no helper thread outlives the test.
    static void openAndWait(int count) {
        std::unique_lock<std::mutex> lock(s_mutex);
        s_open = true;
        s_changed.notify_all();
        s_changed.wait(lock, [count] { return s_returned >= count; });
    }
    // Waits until `count` lookups have begun.
    static void waitEntered(int count) {
        std::unique_lock<std::mutex> lock(s_mutex);
        s_changed.wait(lock, [count] { return s_entered >= count; });
    }
    static void reset() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_open = false;
        s_entered = s_returned = 0;
    }

private:
    static std::mutex s_mutex;
    static std::condition_variable s_changed;
    static bool s_open;
    static int s_entered, s_returned;
};
std::mutex HeldResolver::s_mutex;
std::condition_variable HeldResolver::s_changed;
bool HeldResolver::s_open = false;
int HeldResolver::s_entered = 0;
int HeldResolver::s_returned = 0;

class NameLookup : public StopRequest {
protected:
    void SetUp() override {
        StopRequest::SetUp();
        HeldResolver::reset();
    }
};

TEST_F(NameLookup, ALookupThatOutlastsItsLimitIsGivenUp) {
    struct addrinfo* found = nullptr;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(EAI_AGAIN, DsLookUp("gw.example", nullptr, nullptr, &found, 200,
                                  HeldResolver::resolve));
    EXPECT_GE(secondsSince(start), 0.2);
    EXPECT_LT(secondsSince(start), kPromptly);
    EXPECT_EQ(nullptr, found);
    // The abandoned lookup ends by itself and frees its answer.
    HeldResolver::openAndWait(1);
}

TEST_F(NameLookup, AStopEndsTheWaitAtOnce) {
    std::thread raiser([] {
        HeldResolver::waitEntered(1);
        DsStopRequestRaise(SIGINT);
    });
    struct addrinfo* found = nullptr;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(EAI_CANCELED, DsLookUp("gw.example", "443", nullptr, &found, 10000,
                                     HeldResolver::resolve));
    EXPECT_LT(secondsSince(start), kPromptly);
    raiser.join();
    // A stop raised before a lookup ends it before it starts.
    EXPECT_EQ(EAI_CANCELED, DsLookUp("gw.example", "443", nullptr, &found, 10000,
                                     HeldResolver::resolve));
    EXPECT_EQ(nullptr, found);
    HeldResolver::openAndWait(1);
}

TEST_F(NameLookup, AnAnswerInTimeIsTheCallersAsGetaddrinfoGivesIt) {
    std::thread opener([] { HeldResolver::openAndWait(1); });
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    ASSERT_EQ(0, DsLookUp("localhost", nullptr, &hints, &found, 10000, HeldResolver::resolve));
    opener.join();
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(AF_INET, found->ai_family);
    freeaddrinfo(found);
    // The C library's own lookup by default; its failures come through.
    hints.ai_flags = AI_NUMERICHOST;
    ASSERT_EQ(0, DsLookUp("127.0.0.1", "443", &hints, &found));
    freeaddrinfo(found);
    EXPECT_EQ(EAI_NONAME, DsLookUp("not an address", nullptr, &hints, &found));
}

}  // namespace
