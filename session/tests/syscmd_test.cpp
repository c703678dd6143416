// DSSysClientCmd with real programs: what may run, what the program gets
// (arguments, redirections, descriptors, environment, signal handling,
// nice), and the raw status the caller sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "session/syscmd.h"
#include "session/tests/session_test_util.h"
#include "tests/support/load_margin.h"

namespace {

// Each test gets a log capture, for checking the messages the command writes, and a temporary
// directory; path() names a file inside it.
class SysCmd : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir / name; }

    LogCapture log;
    TempDir dir;
};

// The "Sig..." lines of a program's /proc/self/status, as it starts.
std::string signalLines(const std::string& status) {
    std::string out;
    // rfind(prefix, 0) == 0 is a prefix test, so only the SigBlk and SigIgn lines are kept and
    // SigPnd, SigCgt and the rest are dropped.
    for (const std::string& line : splitLines(status))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    return out;
}

// Does nothing; it is installed only so that SIGINT and SIGTERM are handled rather than left at
// their defaults.
void noteSignal(int) {}

// The printable form starts with "/bin/nice -N" when a nice increment is set. Redirections follow
// in the order stdin, stdout, stderr, with > for truncate and >> for append. kStdoutAndStderr
// gives both streams the same path and mode. A null input and a nice of 0 remove those parts
// again.
TEST_F(SysCmd, PrintableText) {
    DSSysClientCmd cmd("/sbin/ip6tables-restore", "-n", "/tmp/ip6tables.txt");
    EXPECT_STREQ(cmd.getPrintableCmdStr(), "/sbin/ip6tables-restore -n /tmp/ip6tables.txt");
    cmd.setNice(5);
    EXPECT_STREQ(cmd.getPrintableCmdStr(), "/bin/nice -5 /sbin/ip6tables-restore -n /tmp/ip6tables.txt");
    cmd.setInput("/in");
    cmd.setOutput("/out", DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    cmd.setOutput("/err", DSSysClientCmd::kAppend, DSSysClientCmd::kStderr);
    EXPECT_STREQ(cmd.getPrintableCmdStr(),
                 "/bin/nice -5 /sbin/ip6tables-restore -n /tmp/ip6tables.txt </in >/out 2>>/err");
    cmd.setOutput("/both", DSSysClientCmd::kAppend, DSSysClientCmd::kStdoutAndStderr);
    cmd.setInput(nullptr);
    cmd.setNice(0);
    EXPECT_STREQ(cmd.getPrintableCmdStr(),
                 "/sbin/ip6tables-restore -n /tmp/ip6tables.txt >>/both 2>>/both");
}

TEST_F(SysCmd, ArgumentVectorHoldsAtMost33Entries) {
    // The constructor stops at the first null, so "not reached" is never added: three entries, the
    // program plus "a" and "b".
    DSSysClientCmd cmd("/bin/echo", "a", "b", nullptr, "not reached");
    ASSERT_EQ(cmd.getArgCount(), 3);
    EXPECT_FALSE(cmd.setCmd("/bin/true"));  // arguments are set already
    // A null argument is refused rather than ending the vector.
    EXPECT_FALSE(cmd.appendArg(nullptr));
    std::string expected = "a b";
    // Appends x0, x1 and so on until the vector holds 33 entries, which is 30 more after the first
    // three.
    for (int i = 0; cmd.getArgCount() < 33; ++i) {
        std::string arg = "x" + std::to_string(i);
        ASSERT_TRUE(cmd.appendArg(arg.c_str()));
        expected += " " + arg;
    }
    EXPECT_FALSE(cmd.appendArg("one too many"));  // would be the 34th entry
    // appendArgs is refused too once the vector is full.
    EXPECT_FALSE(cmd.appendArgs("late", static_cast<const char*>(nullptr)));
    EXPECT_EQ(cmd.getArgCount(), 33);
    cmd.setOutput(path("out").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    EXPECT_EQ(cmd.executeAndWait(), 0);
    EXPECT_EQ(readFile(path("out")), expected + "\n");

    // Sixteen arguments plus the program make 17 entries.
    DSSysClientCmd sixteen("/bin/echo", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                           "12", "13", "14", "15", "16", nullptr);
    EXPECT_EQ(sixteen.getArgCount(), 17);
}

// The list covers shells by their own paths, by symbolic links and by hard links in the temporary
// directory. The test expects all of them to be refused by isProhibited and by both ways of
// running, so a new name for a shell does not get past the check.
TEST_F(SysCmd, ShellsAreRefusedByAnyPathThatLeadsToThem) {
    std::vector<std::string> shells = {"/bin/sh", "/bin/bash", "/usr/bin/dash", "/usr/bin/sh",
                                       "/usr/bin/rbash"};
    ASSERT_EQ(symlink("/bin/sh", path("sh-link").c_str()), 0);
    ASSERT_EQ(symlink("/bin/bash", path("bash-link").c_str()), 0);
    shells.push_back(path("sh-link"));
    shells.push_back(path("bash-link"));
    // A hard link must sit on the shell's own mount; when the temporary
    // directory is elsewhere (a tmpfs /tmp), /var/tmp usually is not.
    std::string nearShells;
    // link fails with EXDEV when the temporary directory is on another filesystem. A directory
    // under /var/tmp is then made once and used for both hard links.
    for (const char* target : {"/usr/bin/dash", "/usr/bin/bash"}) {
        std::string name = std::string("hard-") + basename(target);
        std::string hard = path(name);
        int rc = link(target, hard.c_str());
        if (rc != 0 && errno == EXDEV) {
            if (nearShells.empty()) {
                char tmpl[] = "/var/tmp/qx-syscmd-XXXXXX";
                if (mkdtemp(tmpl)) nearShells = tmpl;
            }
            hard = nearShells + "/" + name;
            // If mkdtemp failed, nearShells stays empty and rc is forced to -1, so the case is
            // reported instead of a link being tried at "/" plus the name.
            rc = nearShells.empty() ? -1 : link(target, hard.c_str());
        }
        if (rc == 0)
            shells.push_back(hard);
        else
            ADD_FAILURE() << "no hard link to " << target << ": " << strerror(errno);
    }
    // Removes the /var/tmp links and their directory when the test returns. It holds a reference,
    // so it sees the path set above.
    struct RemoveNearShells {
        std::string& dir;
        ~RemoveNearShells() {
            if (dir.empty()) return;
            for (const char* n : {"/hard-dash", "/hard-bash"}) unlink((dir + n).c_str());
            rmdir(dir.c_str());
        }
    } removeNearShells{nearShells};
    std::string marker = path("ran");
    std::string script = "touch " + marker;
    for (const std::string& shell : shells) {
        SCOPED_TRACE(shell);
        // A shell that is not installed on this host is skipped, along with its checks.
        if (access(shell.c_str(), X_OK) != 0) continue;  // not installed here
        EXPECT_TRUE(DSSysClientCmd::isProhibited(shell.c_str()));
        DSSysClientCmd cmd(shell.c_str(), "-c", script.c_str());
        // -1 means the command was refused before anything started; the marker checked after the
        // loop shows that no shell ran the script.
        EXPECT_EQ(cmd.executeAndWait(), -1);
        EXPECT_EQ(cmd.executeInBackground(), -1);
        EXPECT_TRUE(log.contains("Executing " + shell + " is disallowed via DSSysClientCmd"));
    }
    EXPECT_FALSE(exists(marker));
    // A path that does not exist and a null path both count as prohibited; only a real program
    // that is not a shell is allowed.
    EXPECT_TRUE(DSSysClientCmd::isProhibited(path("missing").c_str()));
    EXPECT_TRUE(DSSysClientCmd::isProhibited(nullptr));
    EXPECT_FALSE(DSSysClientCmd::isProhibited("/bin/true"));
}

TEST_F(SysCmd, ProgramsThatCannotRunAreNeverSuccess) {
    // not-executable has mode 0644, so the execute check refuses it before a start. not-a-program
    // is executable but is plain text, so exec fails in the child, which then exits with 255.
    ASSERT_TRUE(writeFile(path("not-executable"), "#!/bin/true\n", 0644));
    ASSERT_TRUE(writeFile(path("not-a-program"), "just text\n", 0755));
    struct Case {
        std::string program;
        // -1 when the command refuses before starting, otherwise the code the child exits with,
        // taken from the raw wait status.
        int status;  // -1, or the exit code in a raw status
        const char* logged;
    } cases[] = {
        {path("missing"), -1, "Execute check failed for "},
        {path("not-executable"), -1, "Execute check failed for "},
        {path("not-a-program"), 255, "Failed to exec "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        log.clear();
        DSSysClientCmd cmd(c.program.c_str());
        int status = cmd.executeAndWait();
        if (c.status < 0) {
            EXPECT_EQ(status, -1);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
        EXPECT_TRUE(log.contains(c.logged + c.program)) << log.all();
        // Starting in the background is expected to give -1 for each of the three, including the
        // one that only fails at exec.
        EXPECT_EQ(cmd.executeInBackground(), -1);
    }
    DSSysClientCmd ok("/bin/true"), failing("/bin/false");
    EXPECT_EQ(ok.executeAndWait(), 0);
    // The result is the raw wait status, not the exit code: exit code 1 comes back as 1 << 8 =
    // 256.
    EXPECT_EQ(failing.executeAndWait(), 1 << 8);
}

TEST_F(SysCmd, NothingAboveDescriptor2ReachesTheProgram) {
    // Three extra descriptors open in the caller: a copy of 2, /dev/null, and a copy of 1 numbered
    // 200 or above. None of them may show up in the program's /proc/self/fd.
    int inherited[] = {dup(2), open("/dev/null", O_RDONLY), fcntl(1, F_DUPFD, 200)};
    for (int fd : inherited) ASSERT_GE(fd, 0);
    DSSysClientCmd cmd("/bin/ls", "/proc/self/fd");
    cmd.closeDescriptors(-1);  // cannot keep anything open
    cmd.setOutput(path("fds").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    EXPECT_EQ(cmd.executeAndWait(), 0);
    // 3 is the directory ls itself opened.
    EXPECT_EQ(readFile(path("fds")), "0\n1\n2\n3\n");
    for (int fd : inherited) close(fd);
}

// The environment is replaced, not filtered. A variable set in the caller is missing, and only
// PATH and LC_ALL appear, in that order.
TEST_F(SysCmd, ProgramGetsTheFixedEnvironment) {
    setenv("QX_TEST_SECRET", "must-not-pass", 1);
    DSSysClientCmd cmd("/usr/bin/env");
    cmd.setOutput(path("env").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    EXPECT_EQ(cmd.executeAndWait(), 0);
    EXPECT_EQ(readFile(path("env")), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
    unsetenv("QX_TEST_SECRET");
}

TEST_F(SysCmd, SignalHandlingOfProgramAndCaller) {
    struct sigaction handler {}, ignore {}, before[NSIG], after[NSIG];
    handler.sa_handler = noteSignal;
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &handler, nullptr);
    for (int sig : {SIGPIPE, SIGUSR1}) sigaction(sig, &ignore, nullptr);
    sigset_t usr2, maskBefore, maskAfter;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // The first call blocks SIGUSR2. The second overwrites maskBefore with the mask now in force,
    // which includes SIGUSR2, so the comparison below expects SIGUSR2 to stay blocked in the
    // caller.
    pthread_sigmask(SIG_BLOCK, &usr2, &maskBefore);
    pthread_sigmask(SIG_BLOCK, nullptr, &maskBefore);
    // Records the caller's actions before any run. SIGINT has a handler and SIGPIPE is ignored, so
    // both modes must leave these in the caller while the child starts with nothing ignored.
    for (int sig : {SIGINT, SIGQUIT, SIGCHLD, SIGPIPE}) sigaction(sig, nullptr, &before[sig]);

    for (auto disposition : {DSSysClientCmd::kAdjustSignals, DSSysClientCmd::kLeaveSignalsAlone}) {
        SCOPED_TRACE(disposition);
        DSSysClientCmd cmd("/bin/cat", "/proc/self/status");
        cmd.setOutput(path("status").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
        // Without a reset, the child would inherit the blocked SIGUSR2 and the ignored SIGPIPE and
        // SIGUSR1; the all-zero masks show that both modes clear them.
        EXPECT_EQ(cmd.executeAndWait(disposition), 0);
        // Nothing blocked, nothing ignored: the program starts clean.
        EXPECT_EQ(signalLines(readFile(path("status"))),
                  "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
        // The caller's handling is as it was.
        for (int sig : {SIGINT, SIGQUIT, SIGCHLD, SIGPIPE}) {
            sigaction(sig, nullptr, &after[sig]);
            EXPECT_EQ(after[sig].sa_handler, before[sig].sa_handler) << sig;
        }
        pthread_sigmask(SIG_BLOCK, nullptr, &maskAfter);
        // Only signals 1 to 31 are compared.
        for (int sig = 1; sig < 32; ++sig)
            EXPECT_EQ(sigismember(&maskAfter, sig), sigismember(&maskBefore, sig)) << sig;
    }

    // Left alone, a caller that ignores SIGCHLD would never see the status.
    std::string marker = path("ran");
    // With SIGCHLD ignored, children are reaped by the kernel and the caller cannot get a status.
    // In kLeaveSignalsAlone mode the command refuses and runs nothing.
    signal(SIGCHLD, SIG_IGN);
    DSSysClientCmd touch("/usr/bin/touch", marker.c_str());
    EXPECT_EQ(touch.executeAndWait(DSSysClientCmd::kLeaveSignalsAlone), -1);
    EXPECT_FALSE(exists(marker));
    EXPECT_TRUE(log.contains("Caller can't ignore SIGCHLD if DSSysClientCmd is not allowed to "
                             "manipulate signals"));
    // With kAdjustSignals the program runs and its status arrives, and the caller's SIG_IGN is
    // back afterwards.
    EXPECT_EQ(touch.executeAndWait(DSSysClientCmd::kAdjustSignals), 0);
    EXPECT_TRUE(exists(marker));
    struct sigaction chld {};
    sigaction(SIGCHLD, nullptr, &chld);
    EXPECT_EQ(chld.sa_handler, SIG_IGN);

    signal(SIGCHLD, SIG_DFL);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
}

// Indexed by signal number. Handlers write it and the test reads it after executeAndWait returns;
// volatile sig_atomic_t is the type a handler may write.
volatile sig_atomic_t g_caught[NSIG];
void catchSignal(int sig) { g_caught[sig] = 1; }

// A stop signal that comes while the program runs (the service's SIGQUIT
// at a sign-out while the session's end runs ip6tables) is not lost: the
// caller's handler gets it once the program has ended.
TEST_F(SysCmd, AStopSignalWhileTheProgramRunsReachesTheCaller) {
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        struct sigaction catcher {}, old;
        catcher.sa_handler = catchSignal;
        sigemptyset(&catcher.sa_mask);
        sigaction(sig, &catcher, &old);
        g_caught[sig] = 0;
        // The program itself sends it to the caller, which waits for it.
        const std::string number = "-" + std::to_string(sig), caller = std::to_string(getpid());
        // For SIGINT the arguments are "-2" and this process's id. The handler must have run by
        // the time executeAndWait returns.
        DSSysClientCmd kill("/bin/kill", number.c_str(), caller.c_str());
        EXPECT_EQ(kill.executeAndWait(), 0);
        EXPECT_EQ(g_caught[sig], 1);
        sigaction(sig, &old, nullptr);
    }
}

TEST_F(SysCmd, Redirections) {
    // Standard input from a file.
    ASSERT_TRUE(writeFile(path("in"), "line one\nline two\n", 0600));
    DSSysClientCmd cat("/bin/cat");
    cat.setInput(path("in").c_str());
    cat.setOutput(path("copy").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    EXPECT_EQ(cat.executeAndWait(), 0);
    EXPECT_EQ(readFile(path("copy")), "line one\nline two\n");
    // An output file that the command creates gets mode 0600.
    EXPECT_EQ(fileMode(path("copy")), 0600);

    // Both output streams to one path: stderr takes stdout's mode (append)
    // and neither stream overwrites the other.
    ASSERT_TRUE(writeFile(path("both"), "previous\n", 0600));
    DSSysClientCmd ls("/bin/ls", "/proc/self/fd", path("missing").c_str());
    ls.setOutput(path("both").c_str(), DSSysClientCmd::kAppend, DSSysClientCmd::kStdout);
    // Here stderr asks for truncate but takes stdout's append, so the earlier "previous" line
    // stays at the start of the file.
    ls.setOutput(path("both").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStderr);
    int status = ls.executeAndWait();
    // ls exits with 2 when one of its operands is missing, and it still lists the others.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    std::string both = readFile(path("both"));
    EXPECT_EQ(both.rfind("previous\n", 0), 0u) << both;
    EXPECT_NE(both.find("No such file or directory"), std::string::npos) << both;
    EXPECT_NE(both.find("/proc/self/fd:\n0\n1\n2\n3\n"), std::string::npos) << both;

    // Both truncating: one open file, so the two streams follow each other.
    DSSysClientCmd ls2("/bin/ls", "/proc/self/fd", path("missing").c_str());
    ls2.setOutput(path("both").c_str(), DSSysClientCmd::kTruncate,
                  DSSysClientCmd::kStdoutAndStderr);
    ls2.executeAndWait();
    both = readFile(path("both"));
    // Truncating drops the earlier text; both streams still land in the file.
    EXPECT_EQ(both.find("previous"), std::string::npos) << both;
    EXPECT_NE(both.find("No such file or directory"), std::string::npos) << both;
    EXPECT_NE(both.find("/proc/self/fd:\n0\n1\n2\n3\n"), std::string::npos) << both;

    // A symbolic link is not followed: the file it leads to stays as it was.
    ASSERT_TRUE(writeFile(path("target"), "keep me\n", 0600));
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    DSSysClientCmd viaLink("/bin/echo", "overwritten");
    viaLink.setOutput(path("link").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    status = viaLink.executeAndWait();
    // The child cannot open the link for output, logs the failure and exits with 255 without
    // running echo.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(readFile(path("target")), "keep me\n");
    EXPECT_TRUE(log.contains("Failed to redirect IO for /bin/echo"));

    // A path that cannot be written is refused before anything starts.
    DSSysClientCmd refused("/usr/bin/touch", path("ran").c_str());
    // A path under a regular file cannot be created, so the command is refused before fork and
    // touch never runs. The log names the stream that failed.
    refused.setOutput((path("target") + "/under-a-file").c_str(), DSSysClientCmd::kTruncate,
                      DSSysClientCmd::kStderr);
    EXPECT_EQ(refused.executeAndWait(), -1);
    EXPECT_FALSE(exists(path("ran")));
    EXPECT_TRUE(log.contains("Unable to redirect stderr for /usr/bin/touch"));
    DSSysClientCmd noInput("/bin/cat");
    // A missing input file is refused before the start in the same way.
    noInput.setInput(path("no-input").c_str());
    EXPECT_EQ(noInput.executeAndWait(), -1);
    EXPECT_TRUE(log.contains("Unable to redirect stdin for /bin/cat"));
}

TEST_F(SysCmd, NiceIncrement) {
    errno = 0;
    int now = getpriority(PRIO_PROCESS, 0);
    // With a nice of 5 the printed niceness must be the caller's plus 5, capped at 19, the highest
    // niceness.
    DSSysClientCmd cmd("/usr/bin/nice");  // prints its own niceness
    cmd.setNice(5);
    cmd.setOutput(path("nice").c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    EXPECT_EQ(cmd.executeAndWait(), 0);
    EXPECT_EQ(readFile(path("nice")), std::to_string(std::min(now + 5, 19)) + "\n");
}

TEST_F(SysCmd, StartedInTheBackground) {
    std::string marker = path("ran");
    DSSysClientCmd cmd("/usr/bin/touch", marker.c_str());
    // 0 means the program was started; it is not waited for. The loop then polls every 10 ms, up
    // to 100 × kLoadMarginSeconds times, for the file it makes.
    EXPECT_EQ(cmd.executeInBackground(), 0);
    for (int i = 0; i < 100 * qxtest::kLoadMarginSeconds && !exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(exists(marker));
}

}  // namespace
