// Stopping the caller's own Java user interface. The process is found
// through /proc (the caller's real uid, an argument holding "QX.jar", not
// qxdiag itself), pinned with a pidfd and checked again before the signal,
// so neither another user's process nor a reused pid is ever signalled.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag/checks.h"
#include "diag/proc_scan.h"

namespace qxdiag {

namespace {

constexpr const char kServiceLog[] = "/.corvane_networks/quexa/qxsvc.log";
// How long the user interface is given to end after the signal.
constexpr int kEndWaitMs = 3000;

// The service's log of the real user (whose home the password database
// gives, as for every log of the programs).
std::string serviceLogPath() {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        return "";
    return std::string(pw.pw_dir) + kServiceLog;
}

// Appends `text` to the service's log with the real user's rights. The
// file must be that user's regular file; a symbolic link is not followed.
void appendToServiceLog(const std::string& text) {
    std::string path = serviceLogPath();
    if (path.empty()) {
        fprintf(stderr, "qxdiag: no home directory for uid %u\n", (unsigned)getuid());
        return;
    }
    int oldGid = setfsgid(getgid());
    int oldUid = setfsuid(getuid());
    int fd = open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    int openErrno = errno;
    setfsuid(oldUid);
    setfsgid(oldGid);
    if (fd < 0) {
        fprintf(stderr, "qxdiag: cannot append to %s: %s\n", path.c_str(), strerror(openErrno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        fprintf(stderr, "qxdiag: refusing %s: not a regular file owned by uid %u\n",
                path.c_str(), (unsigned)getuid());
    } else if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        fprintf(stderr, "qxdiag: cannot append to %s: %s\n", path.c_str(), strerror(errno));
    }
    close(fd);
}

// Sends SIGTERM to `pid` once it is pinned and still the caller's user
// interface. 0, or -1 with errno set.
int terminate(pid_t pid, uid_t uid, pid_t self, int* pidfd) {
    *pidfd = pidfd_open(pid, 0);
    if (*pidfd < 0) return -1;
    if (!isJavaUiOf(pid, uid, self)) {
        errno = ESRCH;
        return -1;
    }
    return pidfd_send_signal(*pidfd, SIGTERM, nullptr, 0);
}

}  // namespace

int killGui() {
    uid_t uid = getuid();
    pid_t self = getpid();
    pid_t pid = findJavaUiOf(uid, self);
    if (pid < 0) {
        appendToServiceLog("kill -15\n");
        return -1;
    }
    int pidfd = -1;
    int result = terminate(pid, uid, self, &pidfd);
    std::string text;
    if (result != 0) text = "kill: (" + std::to_string(pid) + ") - " + strerror(errno) + "\n";
    text += "kill -15 " + std::to_string(pid) + "\n";
    appendToServiceLog(text);
    if (result == 0) {
        // The descriptor becomes readable when the process has ended.
        struct pollfd p = {pidfd, POLLIN, 0};
        while (poll(&p, 1, kEndWaitMs) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0) close(pidfd);
    return result;
}

}  // namespace qxdiag
