/*
 * Finds this user's running service through /proc and starts a new one. Discovery turns the shared
 * process filter into a list of candidates and pins each with a pidfd before checking that it runs
 * as root, so a pid reused in between cannot be returned with another process's descriptor.
 * Starting opens the program once, checks that descriptor, forks, and executes from the same
 * descriptor. A close-on-exec pipe tells the parent whether the exec itself failed.
 */
#include "controller/service_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "controller/jni_args.h"
#include "foundation/pidfd.h"

extern char** environ;

namespace qxapp {

namespace {

const char kServiceName[] = "qxsvc";
constexpr unsigned int kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

}  // namespace

ds::ProcessFilter ownServiceFilter() {
    ds::ProcessFilter f;
    f.name = kServiceName;
    f.uidField = ds::ProcessFilter::Uid::kSaved;
    f.uid = getuid();
    // Excluding this process's own pid keeps the controller from ever matching itself.
    f.exclude = getpid();
    return f;
}

namespace {

// A running root process of this user's named qxsvc: the service.
bool isOwnService(pid_t pid) {
    std::string status;
    ds::ProcUids uids;
    // A service runs as root; a process of the user's own that merely has
    // the name is not one.
    return ds::processMatches(pid, ownServiceFilter()) &&
           ds::readProcFile(pid, "status", &status) && ds::parseProcUids(status, &uids) &&
           uids.effective == 0;
}

}  // namespace

int pinProcess(pid_t pid) { return ds::pidfdOpen(pid, 0); }

pid_t findOwnService(int* pidfd) {
    if (pidfd) *pidfd = -1;
    std::vector<pid_t> pids;
    // A scan that fails is reported as 0, the same as finding no service.
    if (!ds::findProcesses(ownServiceFilter(), &pids)) return 0;
    for (pid_t pid : pids) {
        // Pinned first, checked after: the descriptor is the process checked.
        int fd = pidfd ? pinProcess(pid) : -1;
        if (isOwnService(pid)) {
            if (pidfd) *pidfd = fd;
            return pid;
        }
        if (fd >= 0) close(fd);
    }
    return 0;
}

std::string serviceProgramFor(const char* argv0) {
    std::string path = argv0 ? argv0 : "";
    size_t slash = path.rfind('/');
    // "/opt/app/bin/ctl" gives "/opt/app/bin/qxsvc", while a bare "ctl" gives "", so PATH is never
    // searched.
    if (slash == std::string::npos) return "";
    return path.substr(0, slash) + "/" + kServiceName;
}

pid_t startService(const std::string& program, StartFailure* failure, int* error) {
    *failure = StartFailure::kNone;
    *error = 0;
    int exe = open(program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (exe < 0 || fstat(exe, &st) != 0 || !qxuiIsTrustedServiceFile(st)) {
        *error = exe < 0 ? errno : EPERM;
        if (exe >= 0) close(exe);
        *failure = StartFailure::kUntrusted;
        return -1;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        close(exe);
        *failure = StartFailure::kFork;
        return -1;
    }
    char name[] = "qxsvc";
    char* const argv[] = {name, nullptr};
    char* const* env = environ;
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = fork();
    if (pid == 0) {
        // Async-signal-safe work only until the exec.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Flagging descriptors from 3 upward instead of closing them keeps `exe` and the pipe's
        // write end usable up to the exec. A successful exec then closes the write end, which is
        // the end of stream the parent waits for.
        syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
        fexecve(exe, argv, env);
        int e = errno;
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // errno is saved at once because the close calls below may overwrite it.
    int forkErrno = errno;
    close(report[1]);
    close(exe);
    if (pid < 0) {
        close(report[0]);
        *error = forkErrno;
        *failure = StartFailure::kFork;
        return -1;
    }
    // The report pipe closes at a successful exec; otherwise it carries the
    // exec's errno.
    int childErrno = 0;
    ssize_t n;
    do n = read(report[0], &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    // Only a whole int means the exec failed. The child has then exited with 127 and is reaped
    // here so it leaves no zombie. An end of stream (n == 0) falls through and returns the pid.
    if (n == (ssize_t)sizeof childErrno) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *error = childErrno;
        *failure = StartFailure::kExec;
        return -1;
    }
    return pid;
}

}  // namespace qxapp
