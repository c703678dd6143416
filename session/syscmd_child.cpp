#include "session/syscmd_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

// Every call in this file must be async-signal-safe (see the header).

namespace {

void reportStep(int fd, int step, int err) {
    SysCmdChildReport r = {step, err};
    ssize_t n = write(fd, &r, sizeof r);
    (void)n;
}

bool placeAt(int fd, int target) {
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
    return dup2(fd, target) == target;      // dup2 clears close-on-exec
}

// Opens `path` without following a last symbolic link and puts it on
// `target` (and `alsoTarget` when that is not negative).
bool redirectTo(const char* path, int flags, int target, int alsoTarget, int* err) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    bool ok = placeAt(fd, target) && (alsoTarget < 0 || placeAt(fd, alsoTarget));
    if (!ok)
        *err = errno;
    if (fd != target && fd != alsoTarget)
        close(fd);
    return ok;
}

int outputFlags(bool append) { return O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC); }

bool redirectStreams(const SysCmdChildPlan& p, int* err) {
    if (p.stdinPath && !redirectTo(p.stdinPath, O_RDONLY, 0, -1, err))
        return false;
    // The same path for both output streams is opened once, so that the
    // two share one file offset and neither overwrites the other.
    bool shared = p.stdoutPath && p.stderrPath && strcmp(p.stdoutPath, p.stderrPath) == 0;
    if (p.stdoutPath &&
        !redirectTo(p.stdoutPath, outputFlags(p.stdoutAppend), 1, shared ? 2 : -1, err))
        return false;
    if (p.stderrPath && !shared &&
        !redirectTo(p.stderrPath, outputFlags(p.stderrAppend), 2, -1, err))
        return false;
    return true;
}

void closeDescriptorsAbove2(int keep, int fdLimit) {
    bool ok = (keep <= 3 || close_range(3, static_cast<unsigned>(keep - 1), 0) == 0) &&
              close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
    if (!ok) {
        for (int fd = 3; fd < fdLimit; ++fd)
            if (fd != keep)
                close(fd);
    }
}

// An ignored signal would stay ignored in the program (SIGPIPE in the
// service), a blocked one blocked (SIGCHLD, SIGINT and SIGQUIT while the
// caller waits).
void resetSignals() {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse: fine
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void runSysCmdChild(const SysCmdChildPlan& plan) {
    if (plan.background) {
        pid_t pid = fork();
        if (pid < 0) {
            reportStep(plan.reportFd, kSysCmdStepFork, errno);
            _exit(255);
        }
        if (pid > 0)
            _exit(0);
    }
    if (plan.niceIncrement != 0) {
        errno = 0;
        if (nice(plan.niceIncrement) == -1 && errno != 0)
            reportStep(plan.reportFd, kSysCmdStepNice, errno);
    }
    int err = 0;
    if (!redirectStreams(plan, &err)) {
        reportStep(plan.reportFd, kSysCmdStepRedirect, err);
        _exit(255);
    }
    closeDescriptorsAbove2(plan.reportFd, plan.fdLimit);
    resetSignals();
    execve(plan.argv[0], plan.argv, plan.envp);
    reportStep(plan.reportFd, kSysCmdStepExec, errno);
    _exit(255);
}
