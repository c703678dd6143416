// DSSysClientCmd from several threads while others log and allocate: every
// program runs and reports its own status (no child ever deadlocks on a
// lock another thread held at the fork), the shell table is built once
// under the race of the first checks, and the caller's signal actions come
// back although the runs overlap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/str.h"
#include "foundation/tests/log_test_util.h"
#include "session/syscmd.h"

namespace {

void noteSignal(int) {}

TEST(SysCmdThreads, RunsWhileOtherThreadsLogAndAllocate) {
    TempDir dir;
    DSLog* log = DSLogCreate("Corvane Networks", "Quexa", "syscmd_mt");
    ASSERT_NE(log, nullptr);
    DSLogSetLogDir(log, dir.path().c_str());
    // Requires a return above 2 before going on, then makes this log the default so DS_LOG in
    // every thread below writes to it.
    ASSERT_GT(DSLogOpenWithBaseDir(log, false), 2);
    DSLogSetLevel(log, 50);
    DSLogSetDefault(log);

    // The caller's previous actions are kept in oldInt and oldQuit so that the end of the test can
    // put them back; now is only read after all the runs.
    struct sigaction handler {}, oldInt, oldQuit, now;
    handler.sa_handler = noteSignal;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGINT, &handler, &oldInt);
    sigaction(SIGQUIT, &handler, &oldQuit);

    constexpr int kRunners = 4, kRuns = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, refused{0};
    std::vector<std::thread> background, runners;
    // Three threads log without pause until stop is set, so some thread is often inside the logger
    // at the moment a runner forks.
    for (int t = 0; t < 3; ++t)
        background.emplace_back([&stop, t] {
            for (int n = 0; !stop.load(); ++n) DS_LOG("session", 30, "logger %d line %d", t, n);
        });
    // Two threads build strings and format with DSStr in a loop, keeping the allocator busy for
    // the same reason.
    for (int t = 0; t < 2; ++t)
        background.emplace_back([&stop] {
            while (!stop.load()) {
                std::vector<std::string> v;
                // Lengths i * 7 % 300 range from 0 to 294, so the allocations come in many sizes.
                for (int i = 0; i < 100; ++i) v.emplace_back(static_cast<size_t>(i * 7 % 300), 'x');
                DSStr s;
                s.sprintf("%zu strings", v.size());
            }
        });
    // Each runner appends to its own file, so its lines can be checked in order without mixing
    // with another runner's output.
    for (int t = 0; t < kRunners; ++t)
        runners.emplace_back([&, t] {
            std::string out = dir / ("out" + std::to_string(t));
            for (int i = 0; i < kRuns; ++i) {
                // Every runner asks about /bin/sh at once; any answer other than prohibited is
                // counted as refused and fails the test.
                if (!DSSysClientCmd::isProhibited("/bin/sh")) ++refused;
                std::string a = std::to_string(t), b = std::to_string(i);
                DSSysClientCmd cmd("/bin/echo", a.c_str(), b.c_str());
                cmd.setOutput(out.c_str(), DSSysClientCmd::kAppend, DSSysClientCmd::kStdout);
                // Odd runs let the command adjust signals and even runs leave them alone, so both
                // modes overlap across the four runners.
                auto disposition =
                    i % 2 ? DSSysClientCmd::kAdjustSignals : DSSysClientCmd::kLeaveSignalsAlone;
                if (cmd.executeAndWait(disposition) != 0) ++failures;
            }
        });
    // The load threads are stopped only after every runner is done, so the load lasts through each
    // run.
    for (std::thread& r : runners) r.join();
    stop = true;
    for (std::thread& b : background) b.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    for (int t = 0; t < kRunners; ++t) {
        std::string expected;
        // Each run writes its two arguments separated by a blank: runner 2, run 5 gives "2 5\n".
        for (int i = 0; i < kRuns; ++i) expected += std::to_string(t) + " " + std::to_string(i) + "\n";
        EXPECT_EQ(readFile(dir / ("out" + std::to_string(t))), expected) << t;
    }
    // Runs that adjusted signals overlapped with each other and with runs that did not; the
    // caller's handler must still be in place after all of them.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &noteSignal);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &noteSignal);

    // Puts back the actions from before the test and drops the default log.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    DSLogSetDefault(nullptr);
}

}  // namespace
