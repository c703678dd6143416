// qx_run_script: how the user's script runs (executable bit, process group,
// no inherited descriptors or blocked signals, the shell only without
// "#!"), that it returns as soon as the script ends, and that a script past
// the limit loses its whole process group and is reaped.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "signin/qxcommon.h"
#include "signin/tests/signin_test_util.h"
#include "tests/support/load_margin.h"

namespace {

double secondsSince(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

bool processGone(pid_t pid) {
    for (int i = 0; i < qxtest::kLoadMarginSeconds * 100; ++i) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0))
            return true;
        usleep(10000);
    }
    return false;
}

class RunScript : public ::testing::Test {
protected:
    void TearDown() override { qxSetScriptTimingForTesting(0, 0); }
    // Writes a script (mode 0600, as copy_script leaves it) and runs it.
    int run(const std::string& text, double* seconds = nullptr) {
        writeFile(script, text, 0600);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int r = qx_run_script(script.c_str());
        if (seconds) *seconds = secondsSince(start);
        return r;
    }
    std::string out(const char* name) { return readFile(dir / name); }
    TempDir dir;
    const std::string script = dir / "start";
};

TEST_F(RunScript, ReturnsAsSoonAsTheScriptEndsAndRemovesIt) {
    double seconds;
    EXPECT_EQ(run("#!/bin/sh\nsleep 0.3\necho ran >" + dir / "ran" + "\n", &seconds), 0);
    EXPECT_EQ(out("ran"), "ran\n");
    EXPECT_GE(seconds, 0.3);
    // Polled every 100 ms: half of 10 s tells that from a wait of 10 s or
    // for the 20 s limit on a busy machine.
    EXPECT_LT(seconds, 5.0);
    EXPECT_NE(access(script.c_str(), F_OK), 0);
    // The child was reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunScript, TheShellRunsOnlyAScriptWithoutAnInterpreterLine) {
    // Without "#!" the kernel refuses it (ENOEXEC) and /bin/sh runs it.
    EXPECT_EQ(run("echo \"$0\" >" + dir / "shell" + "\n"), 0);
    EXPECT_EQ(out("shell"), script + "\n");
    // With one, the interpreter named there runs it, not the shell.
    EXPECT_EQ(run("#!/usr/bin/awk -f\nBEGIN { print \"awk\" > \"" + dir / "awk" + "\" }\n"), 0);
    EXPECT_EQ(out("awk"), "awk\n");
}

TEST_F(RunScript, RunsInItsOwnGroupWithoutInheritedDescriptorsOrBlockedSignals) {
    int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 57), 57);
    close(leaked);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore = {}, oldInt;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &oldInt);

    EXPECT_EQ(run("#!/bin/sh\n"
                  "read pid comm state ppid pgrp rest </proc/$$/stat\n"
                  "[ \"$pid\" = \"$pgrp\" ] && echo own-group >" + dir / "group" + "\n"
                  "[ -e /proc/$$/fd/57 ] && echo leaked >" + dir / "fd" + "\n"
                  // What the script's programs inherit (the shell itself blocks
                  // signals for a moment whenever it starts one).
                  "exec grep -E '^Sig(Blk|Ign)' /proc/self/status >" + dir / "signals" + "\n"),
              0);

    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGHUP, &oldInt, nullptr);
    close(57);
    EXPECT_EQ(out("group"), "own-group\n");
    EXPECT_EQ(out("fd"), "");
    EXPECT_EQ(out("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(RunScript, PastTheLimitTheWholeGroupIsStoppedAndReaped) {
    qxSetScriptTimingForTesting(20, 500);
    double seconds;
    // A background child of the script, and a script that ignores SIGHUP:
    // SIGKILL a second later ends both.
    EXPECT_EQ(run("#!/bin/sh\ntrap '' HUP\nsleep 30 &\necho $! >" + dir / "bg" + "\nsleep 30\n",
                  &seconds),
              -1);
    EXPECT_GE(seconds, 1.4);
    // The limit and the second's grace (1.5 s); a group that SIGHUP does
    // not end, left running, would hold it for the script's 30 s: half of
    // that tells the two apart on a busy machine.
    EXPECT_LT(seconds, 15.0);
    pid_t bg = atoi(out("bg").c_str());
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(processGone(bg));
    EXPECT_NE(access(script.c_str(), F_OK), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // One that ends on SIGHUP is not waited for any longer: without the
    // second's grace it is done after the limit's 0.5 s, with it 1.5 s at
    // the earliest; just below that leaves a busy machine the most room.
    EXPECT_EQ(run("#!/bin/sh\nsleep 30\n", &seconds), -1);
    EXPECT_LT(seconds, 1.4);
}

TEST_F(RunScript, RefusesWhatItCannotRun) {
    EXPECT_EQ(qx_run_script(nullptr), -1);
    EXPECT_EQ(qx_run_script(""), -1);
    EXPECT_EQ(qx_run_script((dir / "missing").c_str()), -1);
    EXPECT_EQ(qx_run_script(dir.path().c_str()), -1);
    // A link is not followed, and what it points at keeps its mode.
    writeFile(dir / "target", "#!/bin/sh\n", 0600);
    ASSERT_EQ(symlink((dir / "target").c_str(), script.c_str()), 0);
    EXPECT_EQ(qx_run_script(script.c_str()), -1);
    struct stat st;
    ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The real limit, once: a script that would take a minute is stopped
// after 20 seconds (and a busy machine's margin).
TEST_F(RunScript, TheLimitIsTwentySeconds) {
    double seconds;
    EXPECT_EQ(run("#!/bin/sh\nsleep 60\n", &seconds), -1);
    EXPECT_GE(seconds, 20.0);
    EXPECT_LT(seconds, 20 + qxtest::kLoadMarginSeconds);
}

}  // namespace
