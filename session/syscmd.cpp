/*
 * Holds a program, its arguments and its redirections, checks them, then forks and lets the child
 * carry out a prepared plan while the parent waits. Every setter clears the cached printable text.
 * executeGeneric first checks access and the prohibited inode table, which is built once. With
 * kAdjustSignals it blocks SIGCHLD, SIGINT and SIGQUIT and, under a process-wide use count, sets
 * SIGCHLD to default. The child reports failed steps over a close-on-exec pipe; the parent reaps
 * the child, reads and logs the reports, then restores the signal state.
 */
#include "session/syscmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "foundation/log.h"
#include "session/syscmd_child.h"

namespace {

const char kTag[] = "session";

// The whole environment the child's program receives.
char kPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kLocaleVariable[] = "LC_ALL=C";
char* const kEnvironment[] = {kPathVariable, kLocaleVariable, nullptr};

// How long a detached start waits to learn whether the program was
// executed.
constexpr int kBackgroundReportMs = 5000;
// Upper bound of the descriptor loop used when close_range is missing.
constexpr int kMaxFdLoop = 65536;

// Guards the single build of the prohibited inode table.
std::once_flag g_prohibitedOnce;

// The action of SIGCHLD saved by the first of the concurrent runs with
// kAdjustSignals and put back by the last one.
std::mutex g_signalLock;
// Runs with kAdjustSignals now in progress; g_savedChld holds the SIGCHLD action saved when this
// went from 0 to 1.
int g_signalUsers = 0;
struct sigaction g_savedChld;

// Repeats sigaction while a signal interrupts it.
int sigactionRetry(int sig, const struct sigaction* act, struct sigaction* old) {
    int rc;
    do
        rc = sigaction(sig, act, old);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// An action with this handler, no flags and an empty mask.
struct sigaction simpleAction(void (*handler)(int)) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    return a;
}

// The close-on-exec pipe that carries the child's reports, both ends above
// descriptor 2 so that the child's redirections cannot land on them.
bool makeReportPipe(int fds[2]) {
    // Close-on-exec, so a successful exec closes the child's write end and the reader then sees
    // end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2)
            continue;
        // A low end is moved to the lowest free descriptor from 3 up and the original closed. For
        // example, with stdin closed, pipe2 may return 0 and 4, and end 0 moves to 3 or above.
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        // errno is kept before close can change it, so the caller logs the duplication's error.
        int e = errno;
        close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            // On failure the other end is closed too, and fds[i] holds -1.
            if (i == 0)
                close(fds[1]);
            else
                close(fds[0]);
            errno = e;
            return false;
        }
    }
    // Only the read end is non-blocking, so the reader can poll it and stop at the deadline.
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    return true;
}

// The soft open-file limit capped at kMaxFdLoop: 1024 gives 1024, unlimited gives 65536, and a
// failing getrlimit gives 65536. Read before fork so the child only loops up to it.
int descriptorLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur > static_cast<rlim_t>(kMaxFdLoop))
        return kMaxFdLoop;
    return static_cast<int>(rl.rlim_cur);
}

// Monotonic milliseconds, so a change of wall-clock time cannot move the deadline.
long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Logs what the child reported; true when it reported a step that kept
// the program from running. With `untilClosed` it waits (bounded) until
// every writer has executed its program or gone.
bool readChildReports(int fd, const char* program, int niceIncrement, bool untilClosed) {
    bool failed = false;
    // One deadline for the whole read, so all polls together wait at most kBackgroundReportMs.
    long long deadline = monotonicMs() + kBackgroundReportMs;
    for (;;) {
        SysCmdChildReport reports[4];
        // Up to four reports per read; the loop below counts only whole records, n divided by the
        // record size.
        ssize_t n = read(fd, reports, sizeof reports);
        if (n < 0 && errno == EINTR)
            continue;
        // An empty pipe ends the read unless the caller waits until close and no failure was seen
        // yet; then it polls for the time left. The first failure stops the waiting.
        if (n < 0 && errno == EAGAIN && untilClosed && !failed) {
            long long left = deadline - monotonicMs();
            if (left <= 0)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
            continue;
        }
        // 0 is end of file: every write end has closed, through exec or exit. Other errors also
        // end the loop.
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(SysCmdChildReport)); ++i) {
            const char* reason = strerror(reports[i].err);
            switch (reports[i].step) {
            // A failed nice is only logged and leaves failed unset, so the program still counts as
            // started.
            case kSysCmdStepNice:
                DS_LOG(kTag, 20, "Failed to nice %d %s", niceIncrement, program);
                DS_LOG(kTag, 20, "nice: %s", reason);
                break;
            case kSysCmdStepRedirect:
                DS_LOG(kTag, 10, "Failed to redirect IO for %s", program);
                DS_LOG(kTag, 10, "redirection: %s", reason);
                failed = true;
                break;
            case kSysCmdStepExec:
                DS_LOG(kTag, 10, "Failed to exec %s", program);
                DS_LOG(kTag, 10, "exec: %s", reason);
                failed = true;
                break;
            // Any other step value is logged as a fork failure.
            default:
                DS_LOG(kTag, 10, "%s fork failed", program);
                failed = true;
                break;
            }
        }
    }
    return failed;
}

// Waits for this pid only and retries when interrupted. Any other result returns -1 after logging.
int waitForChild(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid)
            return status;
        int e = errno;
        DS_LOG(kTag, 30, "waitpid for child %d returned %d, status 0x%x, errno %d", static_cast<int>(pid),
               static_cast<int>(r), static_cast<unsigned>(status), e);
        if (r < 0 && e == EINTR)
            continue;
        return -1;
    }
}

}  // namespace

// Null-terminated; the inode table has one slot per entry, terminator included, so every listed
// shell fits.
const char* const DSSysClientCmd::s_prohibitedProgs[] = {"/bin/sh", "/bin/csh", "/bin/ksh",
                                                         "/bin/tcsh", "/bin/bash", nullptr};
DSSysClientCmd::ProhibitedInode
    DSSysClientCmd::s_prohibitedInodes[sizeof s_prohibitedProgs / sizeof s_prohibitedProgs[0]];
int DSSysClientCmd::s_prohibitedCount = 0;

DSSysClientCmd::DSSysClientCmd(const char* program, const char* a1, const char* a2, const char* a3,
                               const char* a4, const char* a5, const char* a6, const char* a7,
                               const char* a8, const char* a9, const char* a10, const char* a11,
                               const char* a12, const char* a13, const char* a14,
                               const char* a15, const char* a16, const ArgsListTerminator*)
    : m_argc(0),
      m_nice(0),
      m_stdin(nullptr),
      m_stdout(nullptr),
      m_stderr(nullptr),
      m_stdoutMode(kTruncate),
      m_stderrMode(kTruncate),
      m_printableValid(false) {
    // All slots start null, so freeArgs and setCmd may free any of them.
    for (char*& slot : m_argv)
        slot = nullptr;
    sigemptyset(&m_savedMask);
    initSysCmd(program);
    // Taken up to the first null: (p, "a", nullptr, "c") gives the vector p a.
    const char* args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16};
    for (const char* a : args) {
        if (!a)
            break;
        appendArg(a);
    }
}

DSSysClientCmd::~DSSysClientCmd() {
    freeArgs();
    free(m_stdin);
    free(m_stdout);
    free(m_stderr);
}

void DSSysClientCmd::freeArgs() {
    for (int i = 0; i < m_argc; ++i) {
        free(m_argv[i]);
        m_argv[i] = nullptr;
    }
    m_argc = 0;
}

// freeArgs leaves m_argc at 0, so the setCmd below accepts the program.
bool DSSysClientCmd::initSysCmd(const char* program) {
    freeArgs();
    m_nice = 0;
    free(m_stdin);
    free(m_stdout);
    free(m_stderr);
    m_stdin = m_stdout = m_stderr = nullptr;
    m_stdoutMode = m_stderrMode = kTruncate;
    sigemptyset(&m_savedMask);
    invalidate();
    return setCmd(program);
}

bool DSSysClientCmd::setCmd(const char* program) {
    invalidate();
    // Refused once an argument exists; with only the program set, argv[0] is replaced.
    if (!program || m_argc > 1) {
        DS_LOG(kTag, 10, "setCmd refused: %s", program ? "arguments are already set" : "no program");
        return false;
    }
    char* copy = strdup(program);
    if (!copy) {
        DS_LOG(kTag, 10, "setCmd: out of memory");
        return false;
    }
    free(m_argv[0]);
    m_argv[0] = copy;
    m_argc = 1;
    m_argv[1] = nullptr;
    return true;
}

bool DSSysClientCmd::appendArg(const char* arg) {
    invalidate();
    // m_argc + 1 must stay below SC_MAXARGS_INT so the closing null fits. Of 34 slots at most 33
    // are entries: the program plus 32 arguments.
    if (!arg || m_argc < 1 || m_argc + 1 >= SC_MAXARGS_INT) {
        DS_LOG(kTag, 10, "appendArg refused for %s: %s", m_argc > 0 ? m_argv[0] : "(no program)",
               !arg ? "null argument" : m_argc < 1 ? "no program" : "too many arguments");
        return false;
    }
    char* copy = strdup(arg);
    if (!copy) {
        DS_LOG(kTag, 10, "appendArg: out of memory");
        return false;
    }
    m_argv[m_argc++] = copy;
    m_argv[m_argc] = nullptr;
    return true;
}

bool DSSysClientCmd::appendArgs(const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    bool ok = true;
    for (const char* a = arg; a; a = va_arg(ap, const char*))
        ok = appendArg(a) && ok;
    va_end(ap);
    return ok;
}

void DSSysClientCmd::setNice(int increment) {
    m_nice = increment;
    invalidate();
}

// The argument is unused; only the cached text is cleared.
void DSSysClientCmd::closeDescriptors(int) { invalidate(); }

void DSSysClientCmd::setInput(const char* path) {
    free(m_stdin);
    m_stdin = path ? strdup(path) : nullptr;
    invalidate();
}

void DSSysClientCmd::setOutput(const char* path, WriteMode mode, OutputFlags flags) {
    if (flags & kStdout) {
        free(m_stdout);
        m_stdout = path ? strdup(path) : nullptr;
        m_stdoutMode = mode;
    }
    if (flags & kStderr) {
        free(m_stderr);
        m_stderr = path ? strdup(path) : nullptr;
        m_stderrMode = mode;
    }
    // For example, stdout set to log in append mode and then stderr to log in truncate mode makes
    // both append.
    if (m_stdout && m_stderr && strcmp(m_stdout, m_stderr) == 0)
        m_stderrMode = m_stdoutMode;
    invalidate();
}

// Cached until a setter invalidates it; the pointer belongs to m_printable. For example, nice 5
// with ls -l appending to out gives "/bin/nice -5 ls -l >>out".
char* DSSysClientCmd::getPrintableCmdStr() {
    if (m_printableValid)
        return m_printable.data();
    m_printable.clear();
    if (m_nice != 0)
        m_printable.sprintfAdd("/bin/nice -%d ", m_nice);
    for (int i = 0; i < m_argc; ++i)
        m_printable.sprintfAdd(i ? " %s" : "%s", m_argv[i]);
    if (m_stdin)
        m_printable.sprintfAdd(" <%s", m_stdin);
    if (m_stdout)
        m_printable.sprintfAdd(" %s%s", m_stdoutMode == kTruncate ? ">" : ">>", m_stdout);
    if (m_stderr)
        m_printable.sprintfAdd(" %s%s", m_stderrMode == kTruncate ? "2>" : "2>>", m_stderr);
    m_printableValid = true;
    return m_printable.data();
}

// Records device and inode of each listed shell that stat reaches; missing ones are skipped, so
// the count may be lower than the list's length.
void DSSysClientCmd::buildProhibitedTable() {
    int count = 0;
    for (int i = 0; s_prohibitedProgs[i]; ++i) {
        struct stat64 st;
        if (stat64(s_prohibitedProgs[i], &st) != 0)
            continue;
        s_prohibitedInodes[count].dev = static_cast<unsigned long long>(st.st_dev);
        s_prohibitedInodes[count].ino = static_cast<unsigned long long>(st.st_ino);
        ++count;
    }
    s_prohibitedCount = count;
}

bool DSSysClientCmd::isProhibited(const char* path) {
    // call_once publishes the complete table to every later caller.
    std::call_once(g_prohibitedOnce, buildProhibitedTable);
    struct stat64 st;
    // stat64 follows symbolic links, so the comparison uses the file finally reached.
    if (!path || stat64(path, &st) != 0)
        return true;
    for (int i = 0; i < s_prohibitedCount; ++i) {
        if (s_prohibitedInodes[i].dev == static_cast<unsigned long long>(st.st_dev) &&
            s_prohibitedInodes[i].ino == static_cast<unsigned long long>(st.st_ino))
            return true;
    }
    return false;
}

bool DSSysClientCmd::validateRWX() {
    if (m_argc < 1) {
        DS_LOG(kTag, 10, "Execute check failed for %s - %s", "(no program)", "no program set");
        return false;
    }
    const char* program = m_argv[0];
    // access checks with the process's real user and group ids.
    if (access(program, R_OK | X_OK) != 0) {
        DS_LOG(kTag, 10, "Execute check failed for %s - %s", program, strerror(errno));
        return false;
    }
    if (isProhibited(program)) {
        DS_LOG(kTag, 10, "Executing %s is disallowed via DSSysClientCmd", program);
        return false;
    }
    if (m_stdin && access(m_stdin, R_OK) != 0) {
        DS_LOG(kTag, 10, "Unable to redirect stdin for %s to %s - %s", program, m_stdin,
               strerror(errno));
        return false;
    }
    // An output file that does not exist yet is fine.
    if (m_stdout && access(m_stdout, W_OK) != 0 && errno != ENOENT) {
        DS_LOG(kTag, 10, "Unable to redirect stdout for %s to %s - %s", program, m_stdout,
               strerror(errno));
        return false;
    }
    if (m_stderr && access(m_stderr, W_OK) != 0 && errno != ENOENT) {
        DS_LOG(kTag, 10, "Unable to redirect stderr for %s to %s - %s", program, m_stderr,
               strerror(errno));
        return false;
    }
    return true;
}

void DSSysClientCmd::tweakSignalDisposition() {
    // SIGINT and SIGQUIT are held back, not ignored: they stop the service,
    // and one that came while the program ran (a sign-out's SIGQUIT during
    // the session's end, say) would otherwise be lost. Another thread may
    // take it at once; this one takes it when its mask is put back.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGCHLD);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGQUIT);
    // The previous mask is kept in the object for restoreSignalDisposition.
    pthread_sigmask(SIG_BLOCK, &held, &m_savedMask);
    std::lock_guard<std::mutex> lock(g_signalLock);
    // Only the first concurrent user saves and replaces the action. When two runs overlap, the
    // first saves it, the second only counts, and whichever finishes last puts it back.
    if (g_signalUsers++ == 0) {
        struct sigaction dfl = simpleAction(SIG_DFL);
        sigactionRetry(SIGCHLD, &dfl, &g_savedChld);
    }
}

void DSSysClientCmd::restoreSignalDisposition() {
    {
        std::lock_guard<std::mutex> lock(g_signalLock);
        // The mask is put back only after the lock is released.
        if (--g_signalUsers == 0)
            sigactionRetry(SIGCHLD, &g_savedChld, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
}

int DSSysClientCmd::executeGeneric(SignalDisposition disposition, WaitType waitType) {
    DS_LOG(kTag, 30, "Executing '%s' ", getPrintableCmdStr());
    if (!validateRWX())
        return -1;
    const char* program = m_argv[0];
    // With SIGCHLD ignored, the system reaps children itself and waitpid cannot return their
    // status, so that case is refused when signals may not be changed.
    if (disposition == kAdjustSignals) {
        tweakSignalDisposition();
    } else {
        struct sigaction current;
        if (sigaction(SIGCHLD, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN) {
            DS_LOG(kTag, 20,
                   "Caller can't ignore SIGCHLD if DSSysClientCmd is not allowed to manipulate signals");
            return -1;
        }
    }

    // Stays -1 when no pipe or no child came into being.
    int result = -1;
    int fds[2];
    if (!makeReportPipe(fds)) {
        DS_LOG(kTag, 10, "%s: no pipe for the child's reports: %s", program, strerror(errno));
    } else {
        // Everything the child needs, prepared before the fork.
        SysCmdChildPlan plan;
        plan.argv = m_argv;
        plan.envp = kEnvironment;
        plan.stdinPath = m_stdin;
        plan.stdoutPath = m_stdout;
        plan.stderrPath = m_stderr;
        plan.stdoutAppend = m_stdoutMode != kTruncate;
        plan.stderrAppend = m_stderrMode != kTruncate;
        plan.niceIncrement = m_nice;
        plan.background = waitType == kRunInBackground;
        plan.reportFd = fds[1];
        plan.fdLimit = descriptorLimit();
        pid_t pid = fork();
        // The child drops the read end and carries out the plan.
        if (pid == 0) {
            close(fds[0]);
            runSysCmdChild(plan);
        }
        // With the parent's write end closed, end of file on the read end means the child's copies
        // are gone too.
        close(fds[1]);
        if (pid < 0) {
            DS_LOG(kTag, 10, "%s fork failed", program);
        } else {
            // Reaped before the reports are read. In the detached case this is the intermediate
            // child, which leaves the program to its second fork.
            result = waitForChild(pid);
            bool failed = readChildReports(fds[0], program, m_nice, waitType == kRunInBackground);
            // A detached program that could not be executed is no start:
            // report it as the exit status 255 it left.
            if (failed && waitType == kRunInBackground && result == 0)
                result = 255 << 8;
        }
        close(fds[0]);
    }

    // Restored only after the child was reaped, so SIGCHLD keeps its default action for the whole
    // wait.
    if (disposition == kAdjustSignals)
        restoreSignalDisposition();
    DS_LOG(kTag, 30, "%s status 0x%x", program, static_cast<unsigned>(result));
    return result;
}

int DSSysClientCmd::executeAndWait(SignalDisposition disposition) {
    return executeGeneric(disposition, kWaitForChild);
}

int DSSysClientCmd::executeInBackground(SignalDisposition disposition) {
    // Any nonzero status, -1 included, becomes -1.
    return executeGeneric(disposition, kRunInBackground) == 0 ? 0 : -1;
}
