// The password prompts (the user's and the proxy's). Standard input is read
// a byte at a time with read(2) so that nothing after the password's line
// is taken from it: the next prompt reads the next line.
//
// A caller that may have to give up the wait (the Java library, whose user
// can sign out while the prompt waits on an input that stays open) passes
// a descriptor that becomes readable then: every byte is waited for with
// poll() on both, so the wait ends as soon as either is ready. Every wait
// also ends when the process's stop request is raised
// (foundation/stop_request.h): a program that turns its stop signals into
// that request is stopped at the prompt at once, terminal or not.
//
// On a terminal, echo is switched off before the prompt is shown (so that
// nothing typed after the prompt appears) and always switched back on. The
// signals that would end the process meanwhile (INT, QUIT, TERM, HUP) are
// blocked except inside ppoll(), where a catcher only notes them; once echo
// is back the noted signal is raised again and takes its earlier effect.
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
const char kPasswordPrompt[] = "Password: ";
const char kPasswordFailure[] = "Failed to read password from prompt";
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
    // Waits with the earlier signal mask, so that a prompt signal is
    // noted meanwhile. Same results as ppoll; 0 when a signal was noted.
    int waitWithSignals(struct pollfd* fds, nfds_t n) const {
        if (g_caughtSignal) return 0;
        int r = ppoll(fds, n, nullptr, &m_oldMask);
        return g_caughtSignal ? 0 : r;
    }

private:
    int m_fd;
    bool m_active = false;
    struct termios m_saved;
    sigset_t m_oldMask;
    struct sigaction m_oldActions[kSignalCount];
};

enum class Wait { kReadable, kCancelled, kFailed };

// Waits until `fd` is readable, or `cancelFd` (when >= 0) is. kFailed on a
// prompt signal (terminal only), once the stop request is raised, or when
// the wait fails.
Wait waitForInput(int fd, int cancelFd, const QuietTerminal* terminal) {
    // Unused entries (-1) are passed over by poll().
    struct pollfd p[3] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}, {DsStopRequestFd(), POLLIN, 0}};
    for (;;) {
        if (DsStopRequested()) return Wait::kFailed;
        int n = terminal->active() ? terminal->waitWithSignals(p, 3) : poll(p, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && terminal->active())) return Wait::kFailed;
        if (p[2].revents) return Wait::kFailed;
        if (p[1].revents) return Wait::kCancelled;
        // Readable, at its end, or in error: the read tells which.
        if (p[0].revents) return Wait::kReadable;
    }
}

// Reads one line from `fd` into buf (its first kMaxPasswordLength bytes;
// the rest of a longer line is read and dropped, so that a prompt after
// this one starts at the next line; the newline is not kept). False at end
// of input before any byte, on a read error, on a prompt signal, once the
// stop request is raised, or when `cancelFd` (-1: none) became readable
// first (*cancelled is then set).
bool readLine(int fd, int cancelFd, QuietTerminal* terminal, char* buf, bool* cancelled) {
    size_t len = 0;
    // Without a terminal or a way to give up, read(2) itself waits.
    const bool waitFirst = terminal->active() || cancelFd >= 0 || DsStopRequestFd() >= 0;
    for (;;) {
        if (waitFirst) {
            Wait w = waitForInput(fd, cancelFd, terminal);
            if (w == Wait::kCancelled) *cancelled = true;
            if (w != Wait::kReadable) return false;
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFirst) continue;  // the wait above comes first
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n < 0) return false;
        if (n == 0) return len > 0;  // a last line without a newline counts
        if (c == '\n') return true;
        if (len < kMaxPasswordLength) buf[len++] = c;
    }
}

// Shows `prompt` on standard output and reads one line from standard
// input as promptAndSetPassword says, giving up when `cancelFd` (-1: none)
// becomes readable first (*cancelled set); `failure` is logged when no line
// came otherwise.
char* promptForSecret(const char* prompt, const char* failure, int cancelFd, bool* cancelled) {
    *cancelled = false;
    char* buf = static_cast<char*>(calloc(kMaxPasswordLength + 1, 1));
    if (!buf) return nullptr;
    fflush(stdout);
    bool ok;
    int caught;
    {
        QuietTerminal terminal(0);
        writeAll(1, prompt, strlen(prompt));
        ok = readLine(0, cancelFd, &terminal, buf, cancelled);
        caught = g_caughtSignal;
        g_caughtSignal = 0;
    }
    writeAll(1, "\n", 1);
    if (ok) return buf;
    explicit_bzero(buf, kMaxPasswordLength + 1);
    free(buf);
    if (!*cancelled) DS_LOG("qxapp", 0, "%s", failure);
    if (caught) raise(caught);  // echo is back: the signal may end us now
    return nullptr;
}

}  // namespace

char* promptAndSetPassword() {
    bool cancelled;
    return promptForSecret(kPasswordPrompt, kPasswordFailure, -1, &cancelled);
}

char* promptForPasswordUnlessCancelled(int cancelFd, bool* cancelled) {
    return promptForSecret(kPasswordPrompt, kPasswordFailure, cancelFd, cancelled);
}

char* promptAndSetProxyPassword() {
    bool cancelled;
    return promptForSecret("Proxy password: ", "Failed to read proxy password from prompt", -1,
                           &cancelled);
}
