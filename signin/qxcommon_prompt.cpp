// The password prompts (the user's and the proxy's). Standard input is read
// a byte at a time with read(2) so that nothing after the password's line
// is taken from it: the next prompt reads the next line.
//
// On a terminal, echo is switched off before the prompt is shown (so that
// nothing typed after the prompt appears) and always switched back on. The
// signals that would end the process meanwhile (INT, QUIT, TERM, HUP) are
// blocked except inside ppoll(), where a catcher only notes them; once echo
// is back the noted signal is raised again and takes its earlier effect.
// Every wait for input also ends when the process's stop request is raised
// (foundation/stop_request.h): a program that turns its stop signals into
// that request is stopped at the prompt at once, terminal or not.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/stop_request.h"
#include "signin/qxcommon.h"

namespace {

constexpr size_t kMaxPasswordLength = 1024;
constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof kPromptSignals / sizeof kPromptSignals[0];

volatile sig_atomic_t g_caughtSignal = 0;

void noteSignal(int sig) { g_caughtSignal = sig; }

void writeAll(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

// Echo off on a terminal, with the prompt signals caught, for its lifetime.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) : m_fd(fd) {
        if (tcgetattr(fd, &m_saved) != 0) return;  // not a terminal: nothing to do
        m_active = true;
        g_caughtSignal = 0;
        sigset_t block;
        sigemptyset(&block);
        for (int sig : kPromptSignals) sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &m_oldMask);
        struct sigaction note = {};
        note.sa_handler = noteSignal;
        note.sa_mask = block;
        for (size_t i = 0; i < kSignalCount; ++i)
            sigaction(kPromptSignals[i], &note, &m_oldActions[i]);
        struct termios quiet = m_saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(fd, TCSADRAIN, &quiet);
    }
    ~QuietTerminal() {
        if (!m_active) return;
        tcsetattr(m_fd, TCSADRAIN, &m_saved);
        for (size_t i = 0; i < kSignalCount; ++i)
            sigaction(kPromptSignals[i], &m_oldActions[i], nullptr);
        // Signals still pending arrive now, with their earlier handling.
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    bool active() const { return m_active; }
    // Waits until `m_fd` is readable; false when a prompt signal came, the
    // stop request was raised or the wait failed.
    bool waitReadable() {
        for (;;) {
            if (g_caughtSignal || DsStopRequested()) return false;
            struct pollfd p[2] = {{m_fd, POLLIN, 0}, {DsStopRequestFd(), POLLIN, 0}};
            int n = ppoll(p, p[1].fd >= 0 ? 2 : 1, nullptr, &m_oldMask);
            if (n > 0) return p[1].revents == 0;
            if (n < 0 && errno != EINTR) return false;
        }
    }

private:
    int m_fd;
    bool m_active = false;
    struct termios m_saved;
    sigset_t m_oldMask;
    struct sigaction m_oldActions[kSignalCount];
};

// Waits until `fd` is readable (or reports an error or its end); false
// once the stop request is raised.
bool waitForInput(int fd) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (DsPollUnlessStopped(&p, 1, -1) >= 0) return true;
        if (errno == ECANCELED) return false;
        if (errno != EINTR) return true;  // the read tells what is wrong
    }
}

// Reads one line from `fd` into buf (its first kMaxPasswordLength bytes;
// the rest of a longer line is read and dropped, so that a prompt after
// this one starts at the next line; the newline is not kept). False at end
// of input before any byte, on a read error, on a prompt signal or once
// the stop request is raised.
bool readLine(int fd, QuietTerminal* terminal, char* buf) {
    size_t len = 0;
    for (;;) {
        if (terminal->active() ? !terminal->waitReadable() : !waitForInput(fd)) return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return false;
        if (n == 0) return len > 0;  // a last line without a newline counts
        if (c == '\n') return true;
        if (len < kMaxPasswordLength) buf[len++] = c;
    }
}

// Shows `prompt` on standard output and reads one line from standard
// input as promptAndSetPassword says; `failure` is logged when no line
// came.
char* promptForSecret(const char* prompt, const char* failure) {
    char* buf = static_cast<char*>(calloc(kMaxPasswordLength + 1, 1));
    if (!buf) return nullptr;
    fflush(stdout);
    bool ok;
    int caught;
    {
        QuietTerminal terminal(0);
        writeAll(1, prompt, strlen(prompt));
        ok = readLine(0, &terminal, buf);
        caught = g_caughtSignal;
        g_caughtSignal = 0;
    }
    writeAll(1, "\n", 1);
    if (ok) return buf;
    explicit_bzero(buf, kMaxPasswordLength + 1);
    free(buf);
    DS_LOG("qxapp", 0, "%s", failure);
    if (caught) raise(caught);  // echo is back: the signal may end us now
    return nullptr;
}

}  // namespace

char* promptAndSetPassword() {
    return promptForSecret("Password: ", "Failed to read password from prompt");
}

char* promptAndSetProxyPassword() {
    return promptForSecret("Proxy password: ", "Failed to read proxy password from prompt");
}
