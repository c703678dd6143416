// The /proc parsers over fixture text, and the finder against processes of
// this test's own.
#include "foundation/proc_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/gui_stop.h"
#include "foundation/pidfd.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

namespace ds {
namespace {

// The name runs from the first "(" to the last ")", as "a) b) (c" shows. A blank and a state
// character must follow. Rejected: no parentheses, nothing or only a blank after ")", no blank
// before the state, ")" before "(", and empty text.
TEST(ParseProcStat, NameBetweenTheParenthesesAndTheState) {
    struct Case {
        std::string stat;
        bool ok;
        const char* name;
        char state;
    } cases[] = {
        {"1234 (qxsvc) S 1 1234 1234 0 -1", true, "qxsvc", 'S'},
        {"99 (a) b) (c) Z 1 2", true, "a) b) (c", 'Z'},
        {"7 (with blank) R 1", true, "with blank", 'R'},
        {"7 () R", true, "", 'R'},
        {"123 qxsvc S 1", false, "", 0},
        {"1 (x)", false, "", 0},
        {"1 (x) ", false, "", 0},
        {"1 (x)S", false, "", 0},
        {") (", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        ProcStat stat;
        // ASSERT stops at a wrong verdict, so fields of a failed parse are never compared.
        ASSERT_EQ(parseProcStat(c.stat, &stat), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(stat.name, c.name);
        EXPECT_EQ(stat.state, c.state);
    }
}

// The line must start with "Uid:" and hold exactly four numbers that each fit 32 bits: 4294967295
// passes, 4294967296 fails. Too few fields, letters, "XUid:" and a lone Gid line all fail.
TEST(ParseProcUids, TheFourNumbersOfTheUidLine) {
    struct Case {
        std::string status;
        bool ok;
        ProcUids uids;
    } cases[] = {
        {"Name:\tjava\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t1000\n",
         true, {1000, 0, 0, 0}},
        {"Uid:\t0\t0\t54321\t0\n", true, {0, 0, 54321, 0}},
        {"Uid: 4294967295 1 2 3", true, {4294967295u, 1, 2, 3}},
        {"Uid:\t4294967296\t0\t0\t0\n", false, {}},
        {"Uid:\t99999999999999999999999\t0\t0\t0\n", false, {}},
        {"Uid:\t1\t2\t3\n", false, {}},
        {"Uid:\tabc\t0\t0\t0\n", false, {}},
        {"Uid:\n", false, {}},
        {"Name:\tx\nGid:\t5\t5\t5\t5\n", false, {}},
        {"XUid:\t5\t5\t5\t5\n", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Prefilled with 7 so that a failing parse can be seen to leave the output unwritten.
        ProcUids uids{7, 7, 7, 7};
        ASSERT_EQ(parseProcUids(c.status, &uids), c.ok);
        if (!c.ok) {
            EXPECT_EQ(uids.real, 7u);  // untouched
            continue;
        }
        EXPECT_EQ(uids.real, c.uids.real);
        EXPECT_EQ(uids.effective, c.uids.effective);
        EXPECT_EQ(uids.saved, c.uids.saved);
        EXPECT_EQ(uids.filesystem, c.uids.filesystem);
    }
}

TEST(CmdlineHasArgContaining, LooksInsideEachArgumentOnly) {
    using namespace std::string_literals;
    // /proc cmdline separates arguments with NUL bytes; the needle must lie inside one argument,
    // case-sensitively, and cannot span a NUL.
    EXPECT_TRUE(cmdlineHasArgContaining("java\0-jar\0/opt/QX.jar\0"s, "QX.jar"));
    EXPECT_TRUE(cmdlineHasArgContaining("java -jar QX.jar"s, "QX.jar"));
    EXPECT_TRUE(cmdlineHasArgContaining("QX.jar"s, "QX.jar"));
    EXPECT_FALSE(cmdlineHasArgContaining("java\0-jar\0QX.ja\0r\0"s, "QX.jar"));
    EXPECT_FALSE(cmdlineHasArgContaining("java\0-jar\0qx.jar\0"s, "QX.jar"));
    EXPECT_FALSE(cmdlineHasArgContaining(""s, "QX.jar"));
}

// A child of this test: /bin/sleep running with the user interface's mark
// in its arguments.
class MarkedChild : public ::testing::Test {
protected:
    void SetUp() override {
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            // argv[0] becomes the single argument "java -jar /opt/QX.jar", so cmdline carries the
            // mark while the process name stays "sleep".
            execl("/bin/sleep", "java -jar /opt/QX.jar", "60", (char*)nullptr);
            // Reached only if exec fails; _exit keeps the child from running the test's code.
            _exit(127);
        }
        // Wait until the exec has happened.
        for (int i = 0; i < 100 * qxtest::kLoadMarginSeconds &&
                        !processMatches(m_pid, javaUiFilter(getuid(), getpid()));
             ++i)
            usleep(10000);
    }
    void TearDown() override { reap(SIGKILL); }
    // Ends the child (when still running) and returns how it ended.
    int reap(int sig) {
        // Nothing to end when the child was already reaped or never forked; -1 stands in for a
        // status.
        if (m_pid <= 0) return -1;
        kill(m_pid, sig);
        const int status = qxtest::awaitChild(m_pid, "the test's child", qxtest::kLoadMarginSeconds);
        // Cleared so that TearDown does not signal a pid that may have been reused.
        m_pid = -1;
        return status;
    }
    ProcessFilter sleepFilter() const {
        ProcessFilter f;
        f.name = "sleep";
        f.uidField = ProcessFilter::Uid::kSaved;
        // The saved uid, not the real one, is compared against this value.
        f.uid = geteuid();  // exec copies the effective uid to the saved one
        return f;
    }
    pid_t m_pid = -1;
};

TEST_F(MarkedChild, IsTheCallersInterfaceButNotAnotherUsersNorItself) {
    EXPECT_TRUE(processMatches(m_pid, javaUiFilter(getuid(), getpid())));
    EXPECT_FALSE(processMatches(m_pid, javaUiFilter(getuid() + 1, getpid())));
    // With the child's own pid as the second argument, the child no longer matches.
    EXPECT_FALSE(processMatches(m_pid, javaUiFilter(getuid(), m_pid)));
    EXPECT_EQ(processNamedRuns("sleep"), 1);
    EXPECT_EQ(processNamedRuns("no-such-name-q"), 0);
    // Once it has ended (a zombie until reaped) it is no longer one.
    kill(m_pid, SIGKILL);
    siginfo_t ended;
    // WNOWAIT leaves the ended child a zombie, so the check sees a dead but unreaped process;
    // TearDown reaps it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(m_pid), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(processMatches(m_pid, javaUiFilter(getuid(), getpid())));
}

TEST_F(MarkedChild, NameSavedUidAndExecutableAreEachChecked) {
    ProcessFilter f = sleepFilter();
    // Adds an executable check; setExecutableFile fails for a path that does not exist.
    ASSERT_TRUE(setExecutableFile(&f, "/bin/sleep"));
    EXPECT_TRUE(processMatches(m_pid, f));
    std::vector<pid_t> found;
    ASSERT_TRUE(findProcesses(f, &found));
    EXPECT_NE(std::find(found.begin(), found.end(), m_pid), found.end());

    ProcessFilter otherUid = f;
    otherUid.uid = f.uid + 1;
    EXPECT_FALSE(processMatches(m_pid, otherUid));
    ProcessFilter otherExe = f;
    ASSERT_TRUE(setExecutableFile(&otherExe, "/bin/true"));
    EXPECT_FALSE(processMatches(m_pid, otherExe));
    ProcessFilter otherName = f;
    otherName.name = "sleepy";
    EXPECT_FALSE(processMatches(m_pid, otherName));
    ProcessFilter missing = f;
    EXPECT_FALSE(setExecutableFile(&missing, "/nonexistent/sleep"));
}

TEST_F(MarkedChild, SignalsOnlyWhileItStillMatches) {
    ProcessFilter f = sleepFilter();
    ProcessFilter wrong = f;
    wrong.name = "other";
    int pidfd = -2;
    // When the filter does not match, nothing is sent and errno is ESRCH, yet the opened pidfd is
    // still handed back for the caller to close.
    EXPECT_EQ(signalIfStillMatches(m_pid, wrong, SIGTERM, &pidfd), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_GE(pidfd, 0);
    close(pidfd);
    ASSERT_TRUE(processMatches(m_pid, f));  // untouched

    ASSERT_EQ(signalIfStillMatches(m_pid, f, SIGTERM, &pidfd), 0);
    // Waits, up to the given milliseconds, until every listed pidfd becomes readable.
    waitForEnds({pidfd}, qxtest::kLoadMarginSeconds * 1000);
    // The pidfd is readable once the child has ended: it is a zombie now.
    EXPECT_FALSE(processMatches(m_pid, f));
    close(pidfd);
    // Signal 0 sends nothing; reap only waits and returns the status left by SIGTERM.
    int status = reap(0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(WaitForEnds, GivesUpAtTheTimeOut) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "60", (char*)nullptr);
        _exit(127);
    }
    int pidfd = pidfdOpen(pid, 0);
    ASSERT_GE(pidfd, 0);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // A -1 entry is accepted; the live child keeps the wait going for the full 200 ms.
    waitForEnds({pidfd, -1}, 200);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    // 190 rather than 200 leaves room for clock granularity.
    EXPECT_GE(ms, 190);
    // Far from the child's 60 s, which a wait without its time-out lasts.
    EXPECT_LT(ms, 200 + qxtest::kLoadMarginSeconds * 1000);
    close(pidfd);
    qxtest::killChild(pid, "the sleeping child");
}

}  // namespace
}  // namespace ds
