// The password prompts (the user's, the proxy's after it, and the user's
// that a sign-out may end) on a terminal (a pty whose other end this test
// holds), on a pipe, and at end of input. Each prompt runs in a child
// process with the pty or pipe as its standard input and output; the
// child reports what the prompt returned over a pipe of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stop_request.h"
#include "signin/qxcommon.h"
#include "tests/support/child_end.h"

namespace {

volatile sig_atomic_t g_handled = 0;
void handler(int) { g_handled = 1; }
volatile sig_atomic_t g_quitHandled = 0;
void quitHandler(int) { g_quitHandled = 1; }

// The prompt that a sign-out may end, with this descriptor as the way to
// end it; "(cancelled)" stands for the null it then returns.
int g_cancelFd = -1;
char* cancellablePrompt(PromptFailure* why) {
    bool cancelled = false;
    char* pw = promptForPasswordUnlessCancelled(g_cancelFd, &cancelled, why);
    return cancelled ? strdup("(cancelled)") : pw;
}

// How a prompt ended without a password, in the child's report.
const char* nameOf(PromptFailure why) {
    switch (why) {
        case PromptFailure::kNone: return "(none)";
        case PromptFailure::kEndOfInput: return "(end of input)";
        case PromptFailure::kTooLong: return "(too long)";
        case PromptFailure::kReadError: return "(read error)";
        case PromptFailure::kStopped: return "(stopped)";
        case PromptFailure::kCancelled: return "(cancelled)";
    }
    return "(?)";
}

// Reads what is there (waiting up to `ms` for the first byte).
std::string readSome(int fd, int ms) {
    std::string text;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
        ms = 50;
    }
    return text;
}

// How long the test waits for what the child shows or reports: it comes
// at once, but a busy machine may take a while to start the child.
constexpr int kChildWaitMs = 30000;

// Reads until `text` has appeared (or kChildWaitMs have passed).
std::string readUntil(int fd, const std::string& text) {
    std::string got;
    for (int i = 0; i < kChildWaitMs / 50 && got.find(text) == std::string::npos; ++i)
        got += readSome(fd, 50);
    return got;
}

bool echoOn(int fd) {
    struct termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

class Prompt : public ::testing::Test {
protected:
    void TearDown() override { reset(); }
    // Ends the child and closes what the last start opened.
    void reset() {
        if (child > 0) qxtest::killChild(child, "the prompting child");
        child = -1;
        for (int* fd : {&master, &slave, &result[0], &result[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    // Starts the prompt in a child whose standard input and output are
    // `in` and `out`; with `withHandler` the child has its own SIGINT
    // handler (as a Java process has) and reports whether it ran; with
    // `stopOnTerm` SIGTERM raises its stop request (as in qxsvc) and it
    // reports whether that was raised.
    void start(int in, int out, bool onTerminal, bool withHandler = false,
               bool stopOnTerm = false) {
        ASSERT_EQ(pipe(result), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            prctl(PR_SET_DUMPABLE, 0);  // a child ended by SIGQUIT leaves no core
            if (onTerminal) {
                setsid();
                ioctl(in, TIOCSCTTY, 0);
            }
            if (withHandler) {
                struct sigaction sa = {};
                sa.sa_handler = handler;
                sigaction(SIGINT, &sa, nullptr);
            }
            if (jvmLike.quitCaught) {
                struct sigaction sa = {};
                sa.sa_handler = quitHandler;
                sigaction(SIGQUIT, &sa, nullptr);
            }
            if (jvmLike.hupIgnored) signal(SIGHUP, SIG_IGN);
            const int stopSignals[] = {SIGTERM};
            if (stopOnTerm && !(DsStopRequestArm() && DsStopRequestCatch(stopSignals, 1)))
                _exit(2);
            dup2(in, 0);
            dup2(out, 1);
            std::string report;
            auto ask = [&] {
                for (size_t i = 0; i < prompts.size(); ++i) {
                    PromptFailure why = PromptFailure::kNone;
                    char* pw = prompts[i](&why);
                    report += (i ? " / " : "") +
                              (pw ? "OK:" + std::string(pw) : std::string("NULL") + nameOf(why));
                    free(pw);
                }
            };
            if (jvmLike.promptOnThread) {
                // As in a JVM: the prompt on a thread that blocks QUIT, and
                // the main thread, which takes every other signal sent to
                // the process, waiting meanwhile.
                std::thread([&] {
                    sigset_t quit;
                    sigemptyset(&quit);
                    sigaddset(&quit, SIGQUIT);
                    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
                    ask();
                }).join();
            } else {
                ask();
            }
            if (withHandler) report += g_handled ? " handled" : " not handled";
            if (jvmLike.quitCaught) report += g_quitHandled ? " dumped" : " not dumped";
            if (stopOnTerm) report += DsStopRequested() ? " stopped" : " not stopped";
            ssize_t n = write(result[1], report.data(), report.size());
            _exit(n > 0 ? 0 : 1);
        }
        close(result[1]);
        result[1] = -1;
    }
    void startOnPty(bool withHandler = false) {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Before the child starts: it may turn echo off at once.
        echoAtStart = echoOn(slave);
        start(slave, slave, true, withHandler);
    }
    // The child's report and how it ended (-1: it did not end within
    // kChildWaitMs, a test failure, and was killed).
    std::string finish(int* status) {
        std::string report = readSome(result[0], kChildWaitMs);
        *status = qxtest::awaitChild(child, "the prompting child", kChildWaitMs / 1000);
        child = -1;
        return report;
    }

    // What the child asks, in this order.
    using PromptFn = char* (*)(PromptFailure*);
    std::vector<PromptFn> prompts = {promptAndSetPassword};
    // How far the child is set up as a JVM is, besides withHandler.
    struct JvmLike {
        bool promptOnThread = false;  // another thread takes the signals
        bool quitCaught = false;      // a SIGQUIT catcher (the thread dump)
        bool hupIgnored = false;      // SIGHUP ignored (as inherited)
    } jvmLike;
    pid_t child = -1;
    bool echoAtStart = false;
    int master = -1, slave = -1;
    int result[2] = {-1, -1};
};

// A prompt and what is typed once it shows.
struct Answer {
    std::string prompt, typed;
};

// Each prompt in turn (the user's, then the proxy's as qxsvc asks): echo
// is off once it shows and nothing typed appears; echo is back at the end.
TEST_F(Prompt, OnATerminalNothingTypedIsEchoedAndEchoComesBack) {
    struct Case {
        std::vector<PromptFn> prompts;
        std::vector<Answer> answers;
        std::string report, shown;
    } cases[] = {
        {{promptAndSetPassword}, {{"Password: ", "s3cret"}}, "OK:s3cret", "Password: \r\n"},
        {{promptAndSetPassword, promptAndSetProxyPassword},
         {{"Password: ", "s3cret"}, {"Proxy password: ", "px pass"}},
         "OK:s3cret / OK:px pass",
         "Password: \r\nProxy password: \r\n"},
        // Typed too long: refused whole; the next prompt takes the next line.
        {{promptAndSetPassword, promptAndSetProxyPassword},
         {{"Password: ", std::string(1025, 'x')}, {"Proxy password: ", "px pass"}},
         "NULL(too long) / OK:px pass",
         "Password: \r\nProxy password: \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        reset();
        prompts = c.prompts;
        startOnPty();
        ASSERT_TRUE(echoAtStart);
        std::string shown;
        for (const Answer& a : c.answers) {
            shown += readUntil(master, a.prompt);
            EXPECT_EQ(shown.size() - shown.rfind(a.prompt), a.prompt.size());
            EXPECT_FALSE(echoOn(slave));  // off before the prompt was shown
            const std::string line = a.typed + "\n";
            ASSERT_EQ(write(master, line.data(), line.size()), (ssize_t)line.size());
        }
        int status;
        EXPECT_EQ(finish(&status), c.report);
        shown += readSome(master, 200);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(echoOn(slave));
    }
}

TEST_F(Prompt, AtEndOfInputOnATerminalItFailsWithEchoBack) {
    startOnPty();
    readUntil(master, "Password: ");
    ASSERT_EQ(write(master, "\x04", 1), 1);  // VEOF at the start of a line
    int status;
    EXPECT_EQ(finish(&status), "NULL(end of input)");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(echoOn(slave));
}

TEST_F(Prompt, ASignalDuringThePromptFindsEchoBack) {
    // Default action: the process ends, by that signal, with echo back.
    startOnPty();
    readUntil(master, "Password: ");
    ASSERT_FALSE(echoOn(slave));
    kill(child, SIGTERM);
    int status;
    EXPECT_EQ(finish(&status), "");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(echoOn(slave));
}

TEST_F(Prompt, ASignalWithAHandlerReachesItAfterwards) {
    startOnPty(true);
    readUntil(master, "Password: ");
    kill(child, SIGINT);
    int status;
    EXPECT_EQ(finish(&status), "NULL(stopped) handled");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(echoOn(slave));
}

// In a program of many threads (a JVM), a signal sent to the process is
// taken by a thread other than the prompt's: the wait still ends at once,
// echo is back, and the signal then takes its earlier effect. A signal
// that does not end the process (SIGQUIT with its catcher, the JVM's
// thread dump; an ignored SIGHUP) leaves the prompt waiting, echo off,
// for the line typed next.
TEST_F(Prompt, ASignalTakenOnAnotherThreadEndsTheWaitAtOnce) {
    struct Case {
        int sig;
        bool intHandled, quitCaught, hupIgnored;
        bool promptGoesOn;   // else it ends at once, without a line
        int killedBy;        // 0: the child exits 0 with `report`
        std::string report;
    } const cases[] = {
        {SIGINT, true, true, false, false, 0, "NULL(stopped) handled not dumped"},
        {SIGTERM, true, true, false, false, SIGTERM, ""},
        {SIGHUP, true, true, false, false, SIGHUP, ""},
        {SIGQUIT, true, true, false, true, 0, "OK:pw not handled dumped"},
        {SIGQUIT, true, false, false, false, SIGQUIT, ""},
        {SIGHUP, true, true, true, true, 0, "OK:pw not handled not dumped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.quitCaught ? "" : ", QUIT by default") +
                     (c.hupIgnored ? ", HUP ignored" : ""));
        reset();
        jvmLike = {true, c.quitCaught, c.hupIgnored};
        startOnPty(c.intHandled);
        readUntil(master, "Password: ");
        ASSERT_FALSE(echoOn(slave));
        auto sent = std::chrono::steady_clock::now();
        kill(child, c.sig);
        if (c.promptGoesOn) {
            // The signal is handled, or ignored, and the prompt waits on.
            EXPECT_EQ(readSome(result[0], 300), "");
            EXPECT_FALSE(echoOn(slave));
            ASSERT_EQ(write(master, "pw\n", 3), 3);
        }
        int status;
        EXPECT_EQ(finish(&status), c.report);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_LT(seconds, kChildWaitMs / 1000.0 / 2) << "the wait ended at once";
        if (c.killedBy) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.killedBy) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_TRUE(echoOn(slave));
    }
    jvmLike = {};
}

// In a program that turns SIGTERM into its stop request, the prompt ends
// with no password as soon as it comes, on a terminal (echo back) and on a
// pipe that stays open.
TEST_F(Prompt, AStopRequestEndsThePrompt) {
    for (bool onTerminal : {true, false}) {
        SCOPED_TRACE(onTerminal ? "terminal" : "pipe");
        reset();
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (onTerminal) {
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            start(slave, slave, true, false, true);
        } else {
            ASSERT_EQ(pipe(in), 0);
            ASSERT_EQ(pipe(out), 0);
            start(in[0], out[1], false, false, true);
            close(out[1]);
        }
        readUntil(onTerminal ? master : out[0], "Password: ");
        kill(child, SIGTERM);
        int status;
        EXPECT_EQ(finish(&status), "NULL(stopped) stopped");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (onTerminal) {
            EXPECT_TRUE(echoOn(slave));
        }
        for (int fd : {in[0], in[1], out[0]})
            if (fd >= 0) close(fd);
    }
}

TEST_F(Prompt, WithoutATerminalItReadsOneLine) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string input = "pw with blanks\nnext line\n";
    ASSERT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
    start(in[0], out[1], false);
    close(out[1]);
    int status;
    EXPECT_EQ(finish(&status), "OK:pw with blanks");
    EXPECT_EQ(readSome(out[0], 1000), "Password: \n");
    // Nothing past the line was taken.
    close(in[1]);
    EXPECT_EQ(readSome(in[0], 1000), "next line\n");
    close(in[0]);
    close(out[0]);
}

TEST_F(Prompt, WithoutATerminalEndOfInputFailsAndALastLineCounts) {
    struct Case {
        std::string input;
        std::string report;
    } cases[] = {
        {"", "NULL(end of input)"},
        {"no newline", "OK:no newline"},
        {"\n", "OK:"},
        // The longest line taken, and one byte more: refused whole, never
        // cut (with or without its newline).
        {std::string(1024, 'a') + "\n", "OK:" + std::string(1024, 'a')},
        {std::string(1025, 'a') + "\n", "NULL(too long)"},
        {std::string(1500, 'a'), "NULL(too long)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
        close(in[1]);
        int devnull = open("/dev/null", O_WRONLY);
        start(in[0], devnull, false);
        int status;
        EXPECT_EQ(finish(&status), c.report);
        close(in[0]);
        close(devnull);
        close(result[0]);
        result[0] = -1;
    }
}

// Each prompt takes the next line: an empty one is an empty password, a
// line longer than a password is read to its end and refused, and nothing
// after the last line asked for is taken.
TEST_F(Prompt, WithoutATerminalTheProxyPasswordIsTheNextLine) {
    prompts = {promptAndSetPassword, promptAndSetProxyPassword};
    struct Case {
        std::string input;
        std::string report, left;
    } cases[] = {
        {"pw\nppw\nnext\n", "OK:pw / OK:ppw", "next\n"},
        {"pw\n\nnext\n", "OK:pw / OK:", "next\n"},
        {"\n\n", "OK: / OK:", ""},
        {"pw\n", "OK:pw / NULL(end of input)", ""},
        {std::string(1500, 'a') + "\nppw\nnext\n", "NULL(too long) / OK:ppw", "next\n"},
        {"pw\n" + std::string(1025, 'b') + "\nnext\n", "OK:pw / NULL(too long)", "next\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
        close(in[1]);
        start(in[0], out[1], false);
        close(out[1]);
        int status;
        EXPECT_EQ(finish(&status), c.report);
        EXPECT_EQ(readSome(out[0], 1000), "Password: \nProxy password: \n");
        EXPECT_EQ(readSome(in[0], 100), c.left);
        for (int fd : {in[0], out[0], result[0]}) close(fd);
        result[0] = -1;
    }
}

// The cancellable prompt reads a line as the plain one does; when the
// cancel descriptor becomes readable first, its wait ends at once, on a
// terminal (echo back) and on a pipe that stays open, and nothing more is
// taken from the input.
TEST_F(Prompt, ACancelEndsTheWaitAndTakesNothingMore) {
    prompts = {cancellablePrompt};
    struct Case {
        bool onTerminal, cancel;
        std::string report;
    } const cases[] = {
        {false, false, "OK:pw"},
        {false, true, "OK:(cancelled)"},
        {true, false, "OK:pw"},
        {true, true, "OK:(cancelled)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.onTerminal ? "terminal" : "pipe") +
                     (c.cancel ? ", cancelled" : ", answered"));
        reset();
        int cancel[2];
        ASSERT_EQ(pipe(cancel), 0);
        g_cancelFd = cancel[0];
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (c.onTerminal) {
            startOnPty();
        } else {
            ASSERT_EQ(pipe(in), 0);
            ASSERT_EQ(pipe(out), 0);
            start(in[0], out[1], false);
            close(out[1]);
        }
        int shown = c.onTerminal ? master : out[0];
        EXPECT_NE(readUntil(shown, "Password: ").find("Password: "), std::string::npos);
        auto asked = std::chrono::steady_clock::now();
        if (c.cancel) {
            ASSERT_EQ(write(cancel[1], "x", 1), 1);
        } else {
            int typing = c.onTerminal ? master : in[1];
            ASSERT_EQ(write(typing, "pw\n", 3), 3);
        }
        int status;
        EXPECT_EQ(finish(&status), c.report);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        // A wait the cancel did not end runs into the report's wait.
        EXPECT_LT(seconds, kChildWaitMs / 1000.0 / 2) << "the wait ended at once";
        if (c.onTerminal) {
            EXPECT_TRUE(echoOn(slave));
        } else {
            // What comes later stays on the input.
            ASSERT_EQ(write(in[1], "next\n", 5), 5);
            close(in[1]);
            EXPECT_EQ(readSome(in[0], 1000), "next\n");
            for (int fd : {in[0], out[0]}) close(fd);
        }
        for (int fd : cancel) close(fd);
        g_cancelFd = -1;
    }
}

}  // namespace
