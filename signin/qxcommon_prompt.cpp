// The password prompts (the user's and the proxy's). Standard input is read
// a byte at a time with read(2) so that nothing after the password's line
// is taken from it: the next prompt reads the next line. A line longer than
// a password may be is read to its end and refused whole, never cut.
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

#include <string>

#include "foundation/log.h"
#include "foundation/stop_request.h"
#include "signin/qxcommon.h"

namespace {

constexpr size_t kMaxPasswordLength = kMaxPromptedPasswordBytes;
const char kTag[] = "qxapp";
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

// Reads one line from `fd` into buf (at most kMaxPasswordLength bytes; the
// newline is not kept). A longer line is read to its end, so that a prompt
// after this one starts at the next line, and refused: kTooLong. Otherwise
// kNone, or why no line came: end of input before any byte, a read error
// (errno kept), a prompt signal or the stop request (kStopped), or
// `cancelFd` (-1: none) readable first (kCancelled).
PromptFailure readLine(int fd, int cancelFd, QuietTerminal* terminal, char* buf) {
    size_t len = 0;
    bool tooLong = false;
    // Without a terminal or a way to give up, read(2) itself waits.
    const bool waitFirst = terminal->active() || cancelFd >= 0 || DsStopRequestFd() >= 0;
    for (;;) {
        if (waitFirst) {
            Wait w = waitForInput(fd, cancelFd, terminal);
            if (w == Wait::kCancelled) return PromptFailure::kCancelled;
            if (w != Wait::kReadable) return PromptFailure::kStopped;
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
        if (n < 0) return PromptFailure::kReadError;
        // A last line without a newline counts.
        if (n == 0 && len == 0 && !tooLong) return PromptFailure::kEndOfInput;
        if (n == 0 || c == '\n') return tooLong ? PromptFailure::kTooLong : PromptFailure::kNone;
        if (len < kMaxPasswordLength)
            buf[len++] = c;
        else
            tooLong = true;
    }
}

// Logs why no line came (nothing for a cancelled prompt): `failure` names
// the prompt's failure as it always has.
void logFailure(PromptFailure why, int readErrno, const char* failure) {
    switch (why) {
        case PromptFailure::kStopped:
            DS_LOG(kTag, 30, "%s: a stop was asked for", failure);
            break;
        case PromptFailure::kTooLong:
            DS_LOG(kTag, 10, "%s: the line is longer than %zu bytes, refused", failure,
                   kMaxPasswordLength);
            break;
        case PromptFailure::kReadError:
            DS_LOG(kTag, 0, "%s: %s", failure, strerror(readErrno));
            break;
        case PromptFailure::kEndOfInput:
            // The user ended the input (Ctrl-D, an empty file): information,
            // as a stop is, not a fault of the program.
            DS_LOG(kTag, 30, "%s: the input ended before a line came", failure);
            break;
        case PromptFailure::kNone:
        case PromptFailure::kCancelled:
            break;
    }
}

// Shows `prompt` on standard output and reads one line from standard
// input as promptAndSetPassword says, giving up when `cancelFd` (-1: none)
// becomes readable first; `failure` is logged when no line came otherwise.
// *why (when given) says why no line came.
char* promptForSecret(const char* prompt, const char* failure, int cancelFd,
                      PromptFailure* why) {
    PromptFailure ignored;
    if (!why) why = &ignored;
    char* buf = static_cast<char*>(calloc(kMaxPasswordLength + 1, 1));
    if (!buf) {
        *why = PromptFailure::kReadError;
        return nullptr;
    }
    fflush(stdout);
    int caught;
    int readErrno;
    {
        QuietTerminal terminal(0);
        writeAll(1, prompt, strlen(prompt));
        *why = readLine(0, cancelFd, &terminal, buf);
        readErrno = errno;
        caught = g_caughtSignal;
        g_caughtSignal = 0;
    }
    writeAll(1, "\n", 1);
    if (*why == PromptFailure::kNone) return buf;
    explicit_bzero(buf, kMaxPasswordLength + 1);
    free(buf);
    logFailure(*why, readErrno, failure);
    if (caught) raise(caught);  // echo is back: the signal may end us now
    return nullptr;
}

}  // namespace

std::string promptFailureSentence(PromptFailure why, const char* what) {
    const std::string secret(what);
    switch (why) {
        case PromptFailure::kEndOfInput:
            return "No " + secret + ": the input ended before a line came";
        case PromptFailure::kTooLong:
            return "The " + secret + " is longer than " + std::to_string(kMaxPasswordLength) +
                   " bytes, the most a line of the prompt or of standard input may hold; it "
                   "was not used";
        case PromptFailure::kReadError:
            return "The " + secret + " could not be read from standard input";
        case PromptFailure::kNone:
        case PromptFailure::kStopped:
        case PromptFailure::kCancelled:
            break;
    }
    return "";
}

char* promptAndSetPassword(PromptFailure* why) {
    return promptForSecret(kPasswordPrompt, kPasswordFailure, -1, why);
}

char* promptForPasswordUnlessCancelled(int cancelFd, bool* cancelled, PromptFailure* why) {
    PromptFailure own;
    char* password = promptForSecret(kPasswordPrompt, kPasswordFailure, cancelFd, &own);
    *cancelled = own == PromptFailure::kCancelled;
    if (why) *why = own;
    return password;
}

char* promptAndSetProxyPassword(PromptFailure* why) {
    return promptForSecret("Proxy password: ", "Failed to read proxy password from prompt", -1,
                           why);
}
