// The start-up hygiene in a child process that starts in the state a
// hostile caller would leave: standard output closed, an extra descriptor,
// umask 000, a small file-size limit, core dumps allowed, signals ignored
// and blocked, an environment of its own. The child reports the state
// after startupHygiene() into a file.
#include "service/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/tests/log_test_util.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

// report() walks this to list the environment left after the hygiene.
extern char** environ;

namespace {

void hostileStart() {
    close(1);
    int extra = open("/dev/null", O_RDONLY);  // lands on 1: closed again below
    // Descriptor 9 is the extra one that the hygiene must close.
    dup2(extra, 9);
    close(extra);
    umask(0);
    // The soft limit is 512 bytes; the hard limit is unlimited, so the hygiene can raise the soft
    // limit back.
    struct rlimit small = {512, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &small);
    struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
    for (int sig : {SIGTERM, SIGHUP, SIGXFSZ}) signal(sig, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    clearenv();
    // Only these three variables remain, so any other one in the report came from the hygiene.
    setenv("PATH", "/tmp/trap:/usr/bin", 1);
    setenv("HOME", "/nonexistent", 1);
    setenv("IFS", "x", 1);
}

// Lists the open descriptors among 0 to 15, whether 1 is /dev/null (matched by device number), the
// umask, both limits, the ignored and blocked signals among 1 to 31, and the environment.
std::string report() {
    std::string r;
    for (int fd = 0; fd < 16; ++fd)
        if (fcntl(fd, F_GETFD) != -1) r += "fd " + std::to_string(fd) + "\n";
    struct stat st, null;
    if (fstat(1, &st) == 0 && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev)
        r += "1 is /dev/null\n";
    char mask[8];
    // umask can only be read by setting it, so the mask here becomes 0; this runs only in the
    // child after the hygiene.
    snprintf(mask, sizeof mask, "%03o", (unsigned)umask(0));
    r += std::string("umask ") + mask + "\n";
    struct rlimit l;
    getrlimit(RLIMIT_FSIZE, &l);
    r += std::string("fsize ") + (l.rlim_cur == RLIM_INFINITY ? "unlimited" : "limited") + "\n";
    getrlimit(RLIMIT_CORE, &l);
    r += "core " + std::to_string(l.rlim_cur) + " " + std::to_string(l.rlim_max) + "\n";
    sigset_t mask2;
    sigprocmask(SIG_SETMASK, nullptr, &mask2);
    for (int sig = 1; sig < 32; ++sig) {
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN) r += "ignored " + std::to_string(sig) + "\n";
        if (sigismember(&mask2, sig)) r += "blocked " + std::to_string(sig) + "\n";
    }
    for (char** e = environ; e && *e; ++e) r += std::string("env ") + *e + "\n";
    return r;
}

TEST(StartupHygiene, LeavesNothingOfTheCallersState) {
    TempDir dir;
    const std::string out = dir / "report";
    // The hostile state is set up only in a forked child, so the test process keeps its own
    // descriptors, limits and signals.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        hostileStart();
        bool ok = qxsvc::startupHygiene();
        std::string text = (ok ? "ok\n" : "failed\n") + report();
        FILE* f = fopen(out.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        // _exit leaves without running exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(0);
    }
    ASSERT_NE(qxtest::awaitChild(pid, "the child that ran the start-up hygiene",
                                 qxtest::kLoadMarginSeconds),
              -1);
    // Descriptor 9 is gone and 1 is /dev/null. The umask is 022, the file-size limit is lifted and
    // core dumps are off. Only SIGPIPE (13) and SIGXFSZ (25) stay ignored: SIGTERM and SIGHUP are
    // restored, and none is blocked. The environment is replaced by PATH and LC_ALL.
    EXPECT_EQ(readFile(out),
              "ok\nfd 0\nfd 1\nfd 2\n1 is /dev/null\numask 022\nfsize unlimited\ncore 0 0\n"
              "ignored 13\nignored 25\nenv PATH=/usr/sbin:/usr/bin:/sbin:/bin\nenv LC_ALL=C\n");
}

}  // namespace
