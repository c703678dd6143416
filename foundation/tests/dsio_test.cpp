// Tests of the event loop on real socket pairs, pipes and signals, with the
// loop's clock moved by hand instead of waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/tests/dsio_test_util.h"

namespace {

using Journal = std::vector<std::string>;

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void send(int end = 1) { EXPECT_EQ(write(fd[end], "x", 1), 1); }
    void drain(int end = 0) {
        char buf[64];
        EXPECT_GT(read(fd[end], buf, sizeof(buf)), 0);
    }
};

class DsIoTest : public ::testing::Test {
protected:
    LoopClockHook clockHook;
    CapturedLog log;
    DsIoDispatcher loop;
    Journal journal;
};

TEST_F(DsIoTest, NothingToWaitForEndsTheLoop) {
    Recorder r("r", &journal);
    DsSigHandle s(&r);
    ASSERT_TRUE(s.addSignal(SIGUSR2));
    EXPECT_FALSE(loop.dispatchEvent());
    loop.dispatchEvents();  // returns at once: signal claims alone do not count
    EXPECT_TRUE(journal.empty());
}

TEST_F(DsIoTest, OneShotTimersFireWhenTheClockReachesThem) {
    Recorder a("a", &journal), b("b", &journal), c("c", &journal);
    DsIoTimer ta(&a), tb(&b), tc(&c);
    DsIoNotification keepAwake(&c);  // makes a pass return without waiting
    EXPECT_EQ(loop.currentTime(), 1000);
    ta.setTimer(5);
    tb.setTimer(5);
    tc.setTimer(3);
    EXPECT_EQ(ta.getExpiry(), 1005);
    LoopClock::now = 1004;
    keepAwake.notify();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"c:timer", "c:note"}));
    journal.clear();
    LoopClock::now = 1005;
    ASSERT_TRUE(loop.dispatchEvent());
    // Equal expiries fire in the order in which they were armed.
    EXPECT_EQ(journal, (Journal{"a:timer", "b:timer"}));
    EXPECT_FALSE(ta.isArmed());
    EXPECT_FALSE(loop.dispatchEvent());  // nothing armed any more
}

TEST_F(DsIoTest, ZeroDelayDisarmsAndRearmingMovesTheExpiry) {
    Recorder a("a", &journal);
    DsIoTimer t(&a);
    t.setTimer(10);
    ASSERT_TRUE(t.isArmed());
    log.clear();
    t.setTimer(0);
    EXPECT_FALSE(t.isArmed());
    EXPECT_EQ(log.count("dsxp.warn Not setting timer with 0 expiration time"), 1);
    t.setTimer(10);
    LoopClock::now = 1007;
    DsIoNotification n(&a);
    n.notify();
    ASSERT_TRUE(loop.dispatchEvent());  // reads the clock: 1007
    t.setTimer(10);                     // re-armed from the cached time
    EXPECT_EQ(t.getExpiry(), 1017);
    t.cancel();
    t.cancel();  // cancelling an unarmed timer does nothing
    EXPECT_FALSE(t.isArmed());
}

TEST_F(DsIoTest, TimerRearmedByItsHandlerFiresOncePerPass) {
    Recorder a("a", &journal);
    DsIoTimer t(&a);
    int fired = 0;
    a.onTimer = [&](DsIoTimer* timer) {
        ++fired;
        timer->setTimer(1);
    };
    t.setTimer(1);
    LoopClock::now = 1001;
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(t.getExpiry(), 1002);
    LoopClock::now = 1002;
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(fired, 2);
}

TEST_F(DsIoTest, LongDelaysAndLargeClockValuesKeepTheirOrder) {
    Recorder a("a", &journal), b("b", &journal);
    DsIoTimer far(&a), near(&b);
    LoopClock::now = 3000000000LL;  // past the range of a 32-bit second count
    SocketPair p;
    DsIoHandle h(&a);
    ASSERT_TRUE(h.registerFd(p.fd[0]));
    p.send();
    loop.dispatchEvent();  // caches the new time
    far.setTimer(INT_MAX);
    near.setTimer(10);
    EXPECT_EQ(far.getExpiry(), 3000000000LL + INT_MAX);
    EXPECT_EQ(near.getExpiry(), 3000000010LL);
    // The far timer waits as long as poll() can, never a negative time.
    near.cancel();
    log.clear();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(log.count("with timeout : 2147483"), 1);
    near.setTimer(10);
    journal.clear();
    LoopClock::now = 3000000010LL;
    p.drain();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"b:timer"}));
    EXPECT_TRUE(far.isArmed());
}

TEST_F(DsIoTest, DescriptorsReportReadsWritesAndHangUps) {
    SocketPair p;
    Recorder r("r", &journal);
    DsIoHandle h(&r);
    ASSERT_TRUE(h.registerFd(p.fd[0]));
    EXPECT_TRUE(h.wantReads());
    EXPECT_FALSE(h.wantWrites());
    int reads = 0;
    r.onIo = [&](DsIoHandle* handle) {
        char buf[8];
        if (handle->wantReads() && read(handle->getFd(), buf, sizeof(buf)) > 0) ++reads;
        return true;
    };
    p.send();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(reads, 1);

    h.wantEvents(false, true);  // a socket with room is writable at once
    EXPECT_TRUE(h.wantEvents());
    journal.clear();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"r:io"}));

    // With no interest at all a hang-up still reaches the handler.
    h.wantEvents(false, false);
    EXPECT_FALSE(h.wantEvents());
    close(p.fd[1]);
    p.fd[1] = -1;
    journal.clear();
    r.onIo = [](DsIoHandle*) { return false; };  // withdraws the handle
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"r:io"}));
    EXPECT_FALSE(h.isRegistered());
    EXPECT_FALSE(loop.dispatchEvent());
}

// Owns its handle and deletes itself from inside handleIo.
class SelfDeleting : public DsIoHandler {
public:
    SelfDeleting(int fd, bool* deleted) : m_handle(this), m_deleted(deleted) {
        m_handle.registerFd(fd);
    }
    ~SelfDeleting() override { *m_deleted = true; }
    bool handleIo(DsIoHandle* h) override {
        h->unregister();
        delete this;
        return false;
    }

private:
    DsIoHandle m_handle;
    bool* m_deleted;
};

TEST_F(DsIoTest, HandlerThatDeletesItselfIsNotTouchedAgain) {
    SocketPair p;
    bool deleted = false;
    new SelfDeleting(p.fd[0], &deleted);
    p.send();
    log.clear();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_TRUE(deleted);
    EXPECT_EQ(log.count("unregister handle"), 1);
    EXPECT_EQ(log.count("isRegistered returned false"), 0);
    EXPECT_FALSE(loop.dispatchEvent());
}

TEST_F(DsIoTest, ReadyEntriesGoToWhoeverHoldsTheDescriptorNow) {
    SocketPair a, b, c;
    Recorder ra("a", &journal), rb("b", &journal), rc("c", &journal), rnew("new", &journal);
    DsIoHandle ha(&ra), hc(&rc), hnew(&rnew);
    DsIoHandle* hb = new DsIoHandle(&rb);
    ASSERT_TRUE(ha.registerFd(a.fd[0]));
    ASSERT_TRUE(hb->registerFd(b.fd[0]));
    ASSERT_TRUE(hc.registerFd(c.fd[0]));
    ASSERT_LT(a.fd[0], b.fd[0]);
    ASSERT_LT(b.fd[0], c.fd[0]);
    a.send();
    b.send();
    c.send();
    // a's handler deletes b's handle and puts another handler on b's
    // descriptor, and withdraws c.
    ra.onIo = [&](DsIoHandle*) {
        a.drain();
        delete hb;
        hnew.registerFd(b.fd[0]);
        hc.unregister();
        return true;
    };
    rnew.onIo = [&](DsIoHandle*) {
        b.drain();
        return true;
    };
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"a:io", "new:io"}));
}

TEST_F(DsIoTest, DescriptorClosedWhileRegisteredDoesNotSpin) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Recorder r("r", &journal);
    DsIoHandle h(&r);
    ASSERT_TRUE(h.registerFd(fds[0]));
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_FALSE(h.isRegistered());
    EXPECT_FALSE(loop.dispatchEvent());
    EXPECT_TRUE(journal.empty());
}

// Quiet registrations are those that others can make ready as often as
// they like: the loop calls them as any other, but writes no trace line for
// them, nor for a pass that has nothing else to do.
TEST_F(DsIoTest, PassesForQuietRegistrationsOnlyWriteNoTraceLine) {
    SocketPair quiet, loud;
    Recorder rq("quiet", &journal), rl("loud", &journal);
    DsIoHandle hq(&rq), hl(&rl);
    DsIoTimer tq(&rq);
    hq.setQuiet(true);
    tq.setQuiet(true);
    ASSERT_TRUE(hq.registerFd(quiet.fd[0]));
    ASSERT_TRUE(hl.registerFd(loud.fd[0]));
    rq.onIo = [&](DsIoHandle*) {
        quiet.drain();
        return true;
    };
    rl.onIo = [&](DsIoHandle*) {
        loud.drain();
        return true;
    };

    // Passes for the quiet handle, then for the quiet timer alone.
    log.clear();
    for (int i = 0; i < 3; ++i) {
        quiet.send();
        ASSERT_TRUE(loop.dispatchEvent());
    }
    tq.setTimer(1);
    LoopClock::now += 1;
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"quiet:io", "quiet:io", "quiet:io", "quiet:timer"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>());

    // A pass for a quiet notification (the rest of a batch) writes none; one
    // for a notification that is not quiet writes its two lines.
    DsIoNotification nq(&rq), nl(&rl);
    nq.setQuiet(true);
    journal.clear();
    nq.notify();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"quiet:note"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>());
    nq.notify();
    nl.notify();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"quiet:note", "quiet:note", "loud:note"}));
    EXPECT_EQ(log.lines().size(), 2u);
    log.clear();

    // A pass for both: its two lines, and the dispatch of the other handle.
    journal.clear();
    quiet.send();
    loud.send();
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"quiet:io", "loud:io"}));
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_NE(log.lines()[0].find("poll waiting for 2 fds"), std::string::npos);
    EXPECT_NE(log.lines()[1].find("poll got return value of 2"), std::string::npos);
    EXPECT_NE(log.lines()[2].find("calling"), std::string::npos);
    EXPECT_NE(log.lines()[2].find("loud"), std::string::npos);

    // A signal is never quiet.
    log.clear();
    Recorder rs("sig", &journal);
    DsSigHandle s(&rs);
    ASSERT_TRUE(s.addSignal(SIGUSR2));
    raise(SIGUSR2);
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(log.count("poll got return value of 1"), 1);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(DsIoTest, NotificationsAreDeliveredOnceInTheNextPass) {
    Recorder a("a", &journal), b("b", &journal);
    DsIoNotification na(&a), nb(&b);
    SocketPair idle;  // never ready: the pass would block without the queue
    DsIoHandle h(&a);
    ASSERT_TRUE(h.registerFd(idle.fd[0]));
    na.notify();
    na.notify();
    nb.notify();
    EXPECT_TRUE(na.isQueued());
    // Queued from inside a handler: delivered in the next pass.
    a.onNotification = [&](DsIoNotification* n) {
        EXPECT_FALSE(n->isQueued());
        n->notify();
    };
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"a:note", "b:note"}));
    journal.clear();
    a.onNotification = [](DsIoNotification*) {};
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"a:note"}));
    EXPECT_FALSE(na.isQueued());
}

TEST_F(DsIoTest, CancellingTheLastNotificationOfARoundEndsTheRound) {
    Recorder a("a", &journal), b("b", &journal), c("c", &journal);
    DsIoNotification na(&a), nb(&b), nc(&c);
    SocketPair idle;
    DsIoHandle h(&a);
    ASSERT_TRUE(h.registerFd(idle.fd[0]));
    na.notify();
    nb.notify();
    nc.notify();
    // a cancels the round's last entry and queues itself again; b cancels
    // itself away from nothing. The pass must end, not deliver a for ever.
    int rounds = 0;
    a.onNotification = [&](DsIoNotification* n) {
        if (++rounds > 3) return;  // a spinning pass would get here
        nc.cancel();
        n->notify();
    };
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"a:note", "b:note"}));
    journal.clear();
    // Now a is the only entry and also the last: cancelling b, which is not
    // queued, changes nothing; the next pass delivers a once.
    a.onNotification = [&](DsIoNotification*) { nb.cancel(); };
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"a:note"}));

    // Cancelling every entry still waiting ends the round at once.
    journal.clear();
    na.notify();
    nb.notify();
    nc.notify();
    a.onNotification = [&](DsIoNotification*) {
        nc.cancel();
        nb.cancel();
        na.notify();
    };
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"a:note"}));
    EXPECT_TRUE(na.isQueued());
}

TEST_F(DsIoTest, SignalsAreDeliveredAfterTheDueTimers) {
    Recorder r("r", &journal);
    DsSigHandle s(&r);
    DsIoTimer t(&r);
    ASSERT_TRUE(s.addSignal(SIGUSR1));
    EXPECT_TRUE(s.hasSignal(SIGUSR1));
    t.setTimer(1);
    LoopClock::now = 1001;
    raise(SIGUSR1);
    raise(SIGUSR1);  // twice before the loop looks: delivered once
    ASSERT_TRUE(loop.dispatchEvent());
    EXPECT_EQ(journal, (Journal{"r:timer", "r:sig" + std::to_string(SIGUSR1)}));
}

TEST_F(DsIoTest, EachSignalHasOneOwner) {
    Recorder r("r", &journal);
    DsSigHandle s1(&r), s2(&r);
    ASSERT_TRUE(s1.addSignal(SIGUSR1));
    EXPECT_FALSE(s1.addSignal(SIGUSR1));
    EXPECT_FALSE(s2.addSignal(SIGUSR1));
    EXPECT_FALSE(s2.addSignal(0));
    EXPECT_FALSE(s2.addSignal(32));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGUSR1);
    EXPECT_FALSE(s2.setSigSet(set));
    EXPECT_FALSE(s2.hasSignal(SIGUSR2));
    s1.cancel();
    EXPECT_TRUE(s2.setSigSet(set));
    EXPECT_TRUE(s2.hasSignal(SIGUSR1));
    EXPECT_TRUE(s2.hasSignal(SIGUSR2));
}

int g_earlierCalls = 0;
void earlierHandler(int) { ++g_earlierCalls; }

TEST_F(DsIoTest, CancellingAClaimRestoresTheEarlierHandler) {
    struct sigaction earlier = {};
    earlier.sa_handler = earlierHandler;
    sigemptyset(&earlier.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &earlier, nullptr), 0);
    Recorder r("r", &journal);
    DsSigHandle s(&r);
    DsIoNotification n(&r);

    struct Case {
        const char* how;
        std::function<void()> giveUp;
    } cases[] = {
        {"cancel", [&] { s.cancel(); }},
        {"handler returns false",
         [&] {
             r.onSignal = [](DsSigHandle*, int) { return false; };
             raise(SIGUSR1);
             n.notify();
             ASSERT_TRUE(loop.dispatchEvent());
             r.onSignal = [](DsSigHandle*, int) { return true; };
         }},
    };
    for (Case& c : cases) {
        g_earlierCalls = 0;
        ASSERT_TRUE(s.addSignal(SIGUSR1)) << c.how;
        struct sigaction now;
        sigaction(SIGUSR1, nullptr, &now);
        EXPECT_NE(now.sa_handler, earlierHandler) << c.how;
        raise(SIGUSR1);
        EXPECT_EQ(g_earlierCalls, 0) << c.how;
        c.giveUp();
        EXPECT_FALSE(s.hasSignal(SIGUSR1)) << c.how;
        sigaction(SIGUSR1, nullptr, &now);
        EXPECT_EQ(now.sa_handler, earlierHandler) << c.how;
        raise(SIGUSR1);
        EXPECT_EQ(g_earlierCalls, 1) << c.how;
    }
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(DsIoTest, SecondTermAfterAGivenUpClaimTerminates) {
    EXPECT_EXIT(
        {
            Recorder r("r", &journal);
            DsSigHandle s(&r);
            DsIoNotification n(&r);
            r.onSignal = [](DsSigHandle*, int) { return false; };
            s.addSignal(SIGTERM);
            raise(SIGTERM);
            n.notify();
            loop.dispatchEvent();
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(DsIoTest, DestroyingTheDispatcherWithdrawsEverything) {
    Recorder r("r", &journal);
    DsIoHandle h(&r);
    DsIoTimer t(&r);
    SocketPair p;
    {
        // This test's own engine replaces the fixture's for a moment.
        loop.~DsIoDispatcher();
        DsIoDispatcher* inner = new (&loop) DsIoDispatcher();
        (void)inner;
    }
    ASSERT_TRUE(h.registerFd(p.fd[0]));
    t.setTimer(5);
    loop.~DsIoDispatcher();
    EXPECT_FALSE(h.isRegistered());
    EXPECT_FALSE(t.isArmed());
    new (&loop) DsIoDispatcher();
}

TEST_F(DsIoTest, ViolatedInvariantsStopTheProgram) {
    SocketPair p;
    Recorder r("r", &journal);
    EXPECT_DEATH({ DsIoDispatcher second; }, "the_ioImpl == 0");
    EXPECT_DEATH(
        {
            DsIoHandle h1(&r);
            DsIoHandle h2(&r);
            h1.registerFd(p.fd[0]);
            h2.registerFd(p.fd[0]);
        },
        "assertion failed");
    EXPECT_DEATH(
        {
            DsIoHandle h(nullptr);
            h.registerFd(p.fd[0]);
        },
        "m_cb != 0");
    EXPECT_DEATH(
        {
            DsIoHandle h(&r);
            h.wantEvents(true, true);
        },
        "assertion failed");
    class Bare : public DsIoHandler {};
    EXPECT_DEATH(
        {
            Bare bare;
            DsIoTimer t(&bare);
            t.setTimer(1);
            LoopClock::now += 1;
            loop.dispatchEvent();
        },
        "assertion failed: false");
}

}  // namespace
