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
// signals that would end the process meanwhile (INT, TERM, HUP, and QUIT
// where it has no catcher of the program's) are blocked except inside
// ppoll(), and a catcher only notes them and writes a byte to a pipe that
// the wait polls: in a program of many threads (a JVM) the kernel hands a
// signal to any thread that takes it, and the pipe ends the wait at once
// wherever it was caught. Once echo is back the noted signal is sent to the
// process again and takes its earlier effect (a JVM's shutdown, say); the
// prompt gives no password then (kStopped). A signal the process ignores
// stays ignored (a program started in the background keeps what it found),
// and QUIT keeps a catcher it has: a JVM's prints a thread dump and the
// process, and the prompt, go on; a program that turns QUIT into its stop
// request ends the wait through that request.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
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

// The first prompt signal noted, and the pipe its catcher writes to. The
// pipe lives as long as the process, so a catcher still running on another
// thread as the prompt ends never writes to a descriptor reused meanwhile.
volatile sig_atomic_t g_caughtSignal = 0;
std::atomic<int> g_noteRead{-1};
std::atomic<int> g_noteWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the catcher needs lock-free descriptors");

void noteSignal(int sig) {
    int savedErrno = errno;
    if (!g_caughtSignal) g_caughtSignal = sig;
    int fd = g_noteWrite.load();
    if (fd >= 0) {
        char byte = 0;
        ssize_t ignored = write(fd, &byte, 1);  // a full pipe holds a wake-up already
        (void)ignored;
    }
    errno = savedErrno;
}

// Makes the pipe once, and empties it of what an earlier prompt left. -1
// (and the flag alone ends the wait, at the next poll) when none can be made.
int notePipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            DS_LOG(kTag, 10, "the password prompt's signal pipe: %s", strerror(errno));
            return;
        }
        g_noteRead.store(fds[0]);
        g_noteWrite.store(fds[1]);
    });
    int fd = g_noteRead.load();
    char buf[16];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    return fd;
}

// Whether the prompt notes `sig`, whose action is `earlier`: not when the
// process ignores it, nor QUIT with a catcher of the program's (which ends
// nothing: a JVM's thread dump; or raises the stop request).
bool notes(int sig, const struct sigaction& earlier) {
    const bool withInfo = (earlier.sa_flags & SA_SIGINFO) != 0;
    if (!withInfo && earlier.sa_handler == SIG_IGN) return false;
    if (sig == SIGQUIT) return !withInfo && earlier.sa_handler == SIG_DFL;
    return true;
}

void writeAll(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

// Echo off on a terminal, with the prompt signals noted, for its lifetime.
// One prompt at a time in a process (the noted signal is process-wide).
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) : m_fd(fd) {
        if (tcgetattr(fd, &m_saved) != 0) return;  // not a terminal: nothing to do
        m_active = true;
        g_caughtSignal = 0;
        m_noteFd = notePipe();
        sigset_t block;
        sigemptyset(&block);
        for (size_t i = 0; i < kSignalCount; ++i) {
            sigaction(kPromptSignals[i], nullptr, &m_oldActions[i]);
            m_noted[i] = notes(kPromptSignals[i], m_oldActions[i]);
            if (m_noted[i]) sigaddset(&block, kPromptSignals[i]);
        }
        pthread_sigmask(SIG_BLOCK, &block, &m_oldMask);
        struct sigaction note = {};
        note.sa_handler = noteSignal;
        note.sa_mask = block;
        for (size_t i = 0; i < kSignalCount; ++i)
            if (m_noted[i]) sigaction(kPromptSignals[i], &note, nullptr);
        struct termios quiet = m_saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(fd, TCSADRAIN, &quiet);
    }
    ~QuietTerminal() {
        if (!m_active) return;
        tcsetattr(m_fd, TCSADRAIN, &m_saved);
        for (size_t i = 0; i < kSignalCount; ++i)
            if (m_noted[i]) sigaction(kPromptSignals[i], &m_oldActions[i], nullptr);
        // Signals still pending arrive now, with their earlier handling.
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    bool active() const { return m_active; }
    // Readable once a prompt signal was noted, on whichever thread; -1 when
    // inactive or without the pipe.
    int noteFd() const { return m_active ? m_noteFd : -1; }
    // Waits with the earlier signal mask, so that a prompt signal is
    // noted meanwhile also when this is the only thread that takes it.
    // Same results as ppoll; 0 when a signal was noted.
    int waitWithSignals(struct pollfd* fds, nfds_t n) const {
        if (g_caughtSignal) return 0;
        int r = ppoll(fds, n, nullptr, &m_oldMask);
        return g_caughtSignal ? 0 : r;
    }

private:
    int m_fd;
    bool m_active = false;
    int m_noteFd = -1;
    struct termios m_saved;
    sigset_t m_oldMask;
    struct sigaction m_oldActions[kSignalCount];
    bool m_noted[kSignalCount] = {};
};

enum class Wait { kReadable, kCancelled, kFailed };

// Waits until `fd` is readable, or `cancelFd` (when >= 0) is. kFailed on a
// prompt signal (terminal only), once the stop request is raised, or when
// the wait fails.
Wait waitForInput(int fd, int cancelFd, const QuietTerminal* terminal) {
    // Unused entries (-1) are passed over by poll().
    struct pollfd p[4] = {{fd, POLLIN, 0},
                          {cancelFd, POLLIN, 0},
                          {DsStopRequestFd(), POLLIN, 0},
                          {terminal->noteFd(), POLLIN, 0}};
    for (;;) {
        if (DsStopRequested()) return Wait::kFailed;
        int n = terminal->active() ? terminal->waitWithSignals(p, 4) : poll(p, 4, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && terminal->active())) return Wait::kFailed;
        if (p[2].revents || p[3].revents) return Wait::kFailed;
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
    // Echo is back: the signal may end us now. Sent to the process, not
    // to this thread, which may block it (a JVM's threads block QUIT).
    if (caught) kill(getpid(), caught);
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
