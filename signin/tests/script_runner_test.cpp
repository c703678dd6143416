// qx_start_script: how the user's script runs (executable bit, process
// group, no inherited descriptors or blocked signals, the shell only without
// "#!"), and what it refuses to start. Its limit and its end are the
// controller's (controller/tests/script_run_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signin/qxcommon.h"
#include "signin/tests/signin_test_util.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

namespace {

// Waits for the child's end (a busy machine's margin at most) and reaps
// it; its wait status, or -1 (a test failure) when it did not end.
int waitForChild(pid_t child) {
    return qxtest::awaitChild(child, "the script", qxtest::kLoadMarginSeconds, /*group=*/true);
}

class RunScript : public ::testing::Test {
protected:
    // Writes a script (mode 0600, as copy_script leaves it), starts it and
    // waits for its end; the child's wait status.
    int run(const std::string& text) {
        writeFile(script, text, 0600);
        pid_t child = qx_start_script(script.c_str());
        EXPECT_GT(child, 0);
        return child > 0 ? waitForChild(child) : -1;
    }
    std::string out(const char* name) { return readFile(dir / name); }
    TempDir dir;
    const std::string script = dir / "start";
};

TEST_F(RunScript, StartsTheScriptExecutableAndLeavesTheRestToTheCaller) {
    writeFile(script, "#!/bin/sh\nsleep 0.3\necho ran >" + dir / "ran" + "\n", 0600);
    pid_t child = qx_start_script(script.c_str());
    ASSERT_GT(child, 0);
    // It leads its own group (the caller ends the group at the limit).
    EXPECT_EQ(getpgid(child), child);
    EXPECT_EQ(waitForChild(child), 0);
    EXPECT_EQ(out("ran"), "ran\n");
    // Made executable for the user alone; removing it is the caller's.
    struct stat st;
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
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

TEST_F(RunScript, RefusesWhatItCannotRun) {
    EXPECT_EQ(qx_start_script(nullptr), -1);
    EXPECT_EQ(qx_start_script(""), -1);
    EXPECT_EQ(qx_start_script((dir / "missing").c_str()), -1);
    EXPECT_EQ(qx_start_script(dir.path().c_str()), -1);
    // A link is not followed, and what it points at keeps its mode.
    writeFile(dir / "target", "#!/bin/sh\n", 0600);
    ASSERT_EQ(symlink((dir / "target").c_str(), script.c_str()), 0);
    EXPECT_EQ(qx_start_script(script.c_str()), -1);
    struct stat st;
    ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
