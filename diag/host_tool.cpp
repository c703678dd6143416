/*
 * Forks a child that takes standard input from /dev/null (and standard output and error too for
 * kDiscard), closes every descriptor above 2 and execs the tool with only kToolEnvironment. The
 * parent waits for the child and turns its end into a single int status.
 */
#include "diag/host_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qxdiag {

namespace {

const char* const kToolEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

}  // namespace

int runHostTool(const char* const argv[], ToolOutput output) {
    // Whatever qxdiag printed comes before the tool's output.
    fflush(nullptr);
    struct rlimit files;
    // This is computed before fork so the child only has to run dup2, close and exec. It is the
    // soft descriptor limit, or 65536 when that limit is unknown, infinite or larger, and it
    // bounds the fallback close loop when close_range fails.
    int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                        files.rlim_cur < 65536
                    ? (int)files.rlim_cur
                    : 65536;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int devNull = open("/dev/null", O_RDWR);
        if (devNull < 0 || dup2(devNull, 0) < 0) _exit(127);
        if (output == ToolOutput::kDiscard && (dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0))
            _exit(127);
        if (close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < maxFd; ++fd) close(fd);
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(kToolEnvironment));
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a tool ended by SIGKILL (9) yields 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace qxdiag
