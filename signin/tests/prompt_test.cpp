// The password prompt on a terminal (a pty whose other end this test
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
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "signin/qxcommon.h"

namespace {

volatile sig_atomic_t g_handled = 0;
void handler(int) { g_handled = 1; }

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

// Reads until `text` has appeared (or 5 s have passed).
std::string readUntil(int fd, const std::string& text) {
    std::string got;
    for (int i = 0; i < 100 && got.find(text) == std::string::npos; ++i) got += readSome(fd, 50);
    return got;
}

bool echoOn(int fd) {
    struct termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

class Prompt : public ::testing::Test {
protected:
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (int fd : {master, slave, result[0], result[1]})
            if (fd >= 0) close(fd);
    }

    // Starts the prompt in a child whose standard input and output are
    // `in` and `out`; with `withHandler` the child has its own SIGINT
    // handler (as a Java process has) and reports whether it ran.
    void start(int in, int out, bool onTerminal, bool withHandler = false) {
        ASSERT_EQ(pipe(result), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (onTerminal) {
                setsid();
                ioctl(in, TIOCSCTTY, 0);
            }
            if (withHandler) {
                struct sigaction sa = {};
                sa.sa_handler = handler;
                sigaction(SIGINT, &sa, nullptr);
            }
            dup2(in, 0);
            dup2(out, 1);
            char* pw = promptAndSetPassword();
            std::string report = pw ? "OK:" + std::string(pw) : "NULL";
            if (withHandler) report += g_handled ? " handled" : " not handled";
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
    // The child's report and how it ended.
    std::string finish(int* status) {
        std::string report = readSome(result[0], 5000);
        waitpid(child, status, 0);
        child = -1;
        return report;
    }

    pid_t child = -1;
    bool echoAtStart = false;
    int master = -1, slave = -1;
    int result[2] = {-1, -1};
};

TEST_F(Prompt, OnATerminalNothingTypedIsEchoedAndEchoComesBack) {
    startOnPty();
    ASSERT_TRUE(echoAtStart);
    std::string shown = readUntil(master, "Password: ");
    EXPECT_EQ(shown, "Password: ");
    EXPECT_FALSE(echoOn(slave));  // off before the prompt was shown
    ASSERT_EQ(write(master, "s3cret\n", 7), 7);
    int status;
    EXPECT_EQ(finish(&status), "OK:s3cret");
    shown += readSome(master, 200);
    EXPECT_EQ(shown, "Password: \r\n");
    EXPECT_TRUE(echoOn(slave));
}

TEST_F(Prompt, AtEndOfInputOnATerminalItFailsWithEchoBack) {
    startOnPty();
    readUntil(master, "Password: ");
    ASSERT_EQ(write(master, "\x04", 1), 1);  // VEOF at the start of a line
    int status;
    EXPECT_EQ(finish(&status), "NULL");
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
    EXPECT_EQ(finish(&status), "NULL handled");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(echoOn(slave));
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
        {"", "NULL"},
        {"no newline", "OK:no newline"},
        {"\n", "OK:"},
        {std::string(1500, 'a') + "\n", "OK:" + std::string(1024, 'a')},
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

}  // namespace
