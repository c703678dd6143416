// The /proc parsers over fixture text, and the scan against processes of
// this test's own.
#include "diag/proc_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qxdiag {
namespace {

// The name runs from the first '(' to the last ')', so "(a) b) (c) Z" yields "a) b) (c". Input
// with no state, no blank before the state, or no parentheses must fail.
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
        ASSERT_EQ(parseProcStat(c.stat, &stat), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(stat.name, c.name);
        EXPECT_EQ(stat.state, c.state);
    }
}

// 4294967295, the largest 32-bit value, is accepted while one more is rejected. The line must
// begin with "Uid:" itself, and uid is preset so only successful parses are checked.
TEST(ParseRealUid, FirstNumberOfTheUidLine) {
    struct Case {
        std::string status;
        bool ok;
        uid_t uid;
    } cases[] = {
        {"Name:\tjava\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t1000\n", true, 1000},
        {"Uid:\t0\t1000\t1000\t1000\n", true, 0},
        {"Uid: 4294967295 0 0 0", true, 4294967295u},
        {"Uid:\t4294967296\t0\n", false, 0},
        {"Uid:\t99999999999999999999999\n", false, 0},
        {"Uid:\tabc\n", false, 0},
        {"Uid:\n", false, 0},
        {"Name:\tx\nGid:\t5\n", false, 0},
        {"XUid:\t5\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        uid_t uid = 12345;
        ASSERT_EQ(parseRealUid(c.status, &uid), c.ok);
        if (c.ok) {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

TEST(CmdlineHasArgContaining, LooksInsideEachArgumentOnly) {
    using namespace std::string_literals;
    // The s suffix makes std::string literals, so the embedded NULs stay in the view instead of
    // ending it. Text without NULs counts as a single argument, and the match is case-sensitive.
    EXPECT_TRUE(cmdlineHasArgContaining("java\0-jar\0/opt/QX.jar\0"s, "QX.jar"));
    EXPECT_TRUE(cmdlineHasArgContaining("java -jar QX.jar"s, "QX.jar"));
    EXPECT_TRUE(cmdlineHasArgContaining("QX.jar"s, "QX.jar"));
    EXPECT_FALSE(cmdlineHasArgContaining("java\0-jar\0QX.ja\0r\0"s, "QX.jar"));
    EXPECT_FALSE(cmdlineHasArgContaining("java\0-jar\0qx.jar\0"s, "QX.jar"));
    EXPECT_FALSE(cmdlineHasArgContaining(""s, "QX.jar"));
}

// A child of this test that runs with the user interface's mark in its
// arguments.
class MarkedChild : public ::testing::Test {
protected:
    void SetUp() override {
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            // argv[0] is the marked text while the program stays /bin/sleep, so the cmdline
            // carries the mark and the kernel's process name is "sleep". _exit(127) is reached
            // only when the exec fails.
            execl("/bin/sleep", "java -jar /opt/QX.jar", "60", (char*)nullptr);
            _exit(127);
        }
        // Wait until the exec has happened.
        for (int i = 0; i < 200 && !isJavaUiOf(m_pid, getuid(), getpid()); ++i) usleep(10000);
    }
    // Kills and reaps the child so it does not outlive the test; an m_pid of -1 means the test has
    // already done so.
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t m_pid = -1;
};

TEST_F(MarkedChild, IsTheCallersInterfaceButNotAnotherUsersNorItself) {
    EXPECT_TRUE(isJavaUiOf(m_pid, getuid(), getpid()));
    EXPECT_FALSE(isJavaUiOf(m_pid, getuid() + 1, getpid()));
    EXPECT_FALSE(isJavaUiOf(m_pid, getuid(), m_pid));
    // "no-such-name-q" has 14 characters, within the 15-character name the kernel keeps, so the 0
    // is a real non-match.
    EXPECT_EQ(processNamedRuns("sleep"), 1);
    EXPECT_EQ(processNamedRuns("no-such-name-q"), 0);
    // Once it has ended (a zombie until reaped) it is no longer one.
    kill(m_pid, SIGKILL);
    // The pause lets the kill take effect; the child remains a zombie until waitpid, and
    // isJavaUiOf must reject it.
    usleep(100000);
    EXPECT_FALSE(isJavaUiOf(m_pid, getuid(), getpid()));
    waitpid(m_pid, nullptr, 0);
    // The child is already reaped, so TearDown skips it.
    m_pid = -1;
}

}  // namespace
}  // namespace qxdiag
