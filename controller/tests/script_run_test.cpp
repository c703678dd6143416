// ScriptRun: a user's script as a child watched by the event loop. Its end
// is told once, after it was reaped; at its limit (or on stop) its whole
// process group gets SIGHUP and, a grace period later, SIGKILL; members that
// outlive a stopped script end with it; the real limit is 20 seconds.
#include "controller/script_run.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "signin/qxcommon.h"
#include "tests/support/file_text.h"
#include "tests/support/load_margin.h"
#include "tests/support/process_end.h"
#include "tests/support/temp_dir.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// True when this process has no child left to reap.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

struct Ends : ScriptRun::Listener {
    std::vector<bool> byItself;
    void scriptEnded(bool b) override { byItself.push_back(b); }
};

class ScriptRunTest : public ::testing::Test {
protected:
    // Writes the script (mode 0600, as copy_script leaves it).
    std::string script(std::string const& body) {
        std::string path = dir / "start";
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0600);
        return path;
    }
    // Starts the script and runs a loop until it has ended; the seconds
    // that took.
    double run(ScriptRun& run, std::string const& body) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(run.start(&qx_start_script, script(body)));
        loop.dispatchEvents();  // ends when nothing is registered any more
        return secondsSince(start);
    }

    DsIoDispatcher loop;  // first: a run's registrations need the engine
    qxtest::TempDir dir;
    Ends ends;
};

TEST_F(ScriptRunTest, AScriptThatEndsByItselfIsReapedAndToldOnce) {
    ScriptRun r(&ends);
    double seconds = run(r, "sleep 0.3\necho ran >" + dir / "ran" + "\n");
    EXPECT_EQ(ends.byItself, std::vector<bool>{true});
    EXPECT_EQ(qxtest::readFile(dir / "ran"), "ran\n");
    EXPECT_GE(seconds, 0.3);
    // Its end comes through the loop at once: half the 20 s limit tells
    // that from a wait for the limit on a busy machine.
    EXPECT_LT(seconds, kScriptLimitMs / 1000.0 / 2);
    EXPECT_FALSE(r.running());
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ScriptRunTest, PastTheLimitTheWholeGroupIsStoppedAndReaped) {
    ScriptRun r(&ends);
    r.setLimitsForTesting(500, 1000);
    // A background child of the script, and a script that ignores SIGHUP:
    // SIGKILL a second later ends both.
    double seconds = run(r, "trap '' HUP\nsleep 30 &\necho $! >" + dir / "bg" + "\nsleep 30\n");
    EXPECT_EQ(ends.byItself, std::vector<bool>{false});
    EXPECT_GE(seconds, 1.4);
    // The limit and the second's grace (1.5 s); a group that SIGHUP does
    // not end, left running, would hold it for the script's 30 s: half of
    // that tells the two apart on a busy machine.
    EXPECT_LT(seconds, 15.0);
    pid_t bg = atoi(qxtest::readFile(dir / "bg").c_str());
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(qxtest::waitForProcessEnd(bg));
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ScriptRunTest, OneThatEndsOnHangUpIsNotWaitedForAnyLonger) {
    ScriptRun r(&ends);
    r.setLimitsForTesting(500, 1000);
    // Without the second's grace it is done after the limit's 0.5 s, with
    // it 1.5 s at the earliest; just below that leaves a busy machine the
    // most room.
    EXPECT_LT(run(r, "sleep 30\n"), 1.4);
    EXPECT_EQ(ends.byItself, std::vector<bool>{false});
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ScriptRunTest, MembersThatOutliveAStoppedScriptEndWithIt) {
    ScriptRun r(&ends);
    // The script ends on SIGHUP; a member of its group that ignores it is
    // killed as soon as the script has ended, not after the grace period.
    std::string body = "trap 'exit 0' HUP\n(trap '' HUP; exec sleep 30) &\necho $! >" +
                       dir / "bg" + "\nwhile :; do sleep 0.05; done\n";
    ASSERT_TRUE(r.start(&qx_start_script, script(body)));
    pid_t bg = qxtest::waitForPidFile(dir / "bg");
    ASSERT_GT(bg, 0);
    auto start = std::chrono::steady_clock::now();
    r.stop();
    loop.dispatchEvents();
    EXPECT_EQ(ends.byItself, std::vector<bool>{false});
    EXPECT_TRUE(qxtest::waitForProcessEnd(bg));
    // Killed with the script, well before the grace period's second
    // (kept at its default): a member left for that second would show.
    EXPECT_LT(secondsSince(start), kScriptGraceMs / 1000.0);
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ScriptRunTest, WithoutThePidfdSigchldTellsTheEnd) {
    ScriptRun r(&ends);
    ASSERT_TRUE(r.start(&qx_start_script, script("exit 0\n")));
    siginfo_t info = {};
    // Ended, not reaped: what SIGCHLD announces.
    for (int i = 0; i < qxtest::kLoadMarginSeconds * 100 && info.si_pid == 0; ++i) {
        waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        if (info.si_pid == 0)
            usleep(10000);
    }
    ASSERT_NE(info.si_pid, 0);
    r.checkEnded();
    EXPECT_EQ(ends.byItself, std::vector<bool>{true});
    EXPECT_FALSE(r.running());
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ScriptRunTest, AScriptThatCannotStartIsNotWatched) {
    ScriptRun r(&ends);
    EXPECT_FALSE(r.start(&qx_start_script, dir / "missing"));
    EXPECT_FALSE(r.start(nullptr, script("exit 0\n")));
    EXPECT_FALSE(r.running());
    EXPECT_FALSE(loop.dispatchEvent()) << "nothing registered";
    EXPECT_TRUE(ends.byItself.empty());
}

TEST_F(ScriptRunTest, ADestroyedRunEndsItsScript) {
    {
        ScriptRun r(&ends);
        ASSERT_TRUE(r.start(&qx_start_script, script("exec sleep 30\n")));
    }
    EXPECT_TRUE(noChildLeft()) << "killed and reaped";
    EXPECT_TRUE(ends.byItself.empty());
}

// The real limit, once: a script that would take a minute is stopped after
// 20 seconds (and a busy machine's margin).
TEST_F(ScriptRunTest, TheLimitIsTwentySeconds) {
    ScriptRun r(&ends);
    double seconds = run(r, "sleep 60\n");
    EXPECT_EQ(ends.byItself, std::vector<bool>{false});
    EXPECT_GE(seconds, 20.0);
    EXPECT_LT(seconds, 20 + qxtest::kLoadMarginSeconds);
}

}  // namespace
