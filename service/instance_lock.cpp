/*
 * Takes the one-instance lock in steps. It makes or opens the lock directory and checks that root
 * owns it. It opens the file relative to that directory and checks that it is root's regular file.
 * It then flocks the file without waiting. The locked descriptor stays in m_fd until the
 * destructor closes it, so the lock lasts as long as the object.
 */
#include "service/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxsvc {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// The lock directory, made when missing; -1 with *why when it is unsafe.
int openLockDirectory(std::string* why) {
    if (mkdir(kInstanceLockDir, 0700) != 0 && errno != EEXIST) {
        *why = errnoText(std::string("mkdir ") + kInstanceLockDir);
        return -1;
    }
    int dir = open(kInstanceLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        *why = errnoText(std::string("open ") + kInstanceLockDir);
        return -1;
    }
    struct stat st;
    // 022 are the group and other write bits: mode 0755 passes, 0775 fails.
    if (fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        *why = std::string(kInstanceLockDir) + " is not a directory that only root can write";
        close(dir);
        return -1;
    }
    return dir;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) close(m_fd);
}

InstanceLock::Result InstanceLock::acquire(std::string* why) {
    if (m_fd >= 0) return Result::kTaken;
    int dir = openLockDirectory(why);
    if (dir < 0) return Result::kFailed;
    // Opened relative to the directory descriptor just checked, not by its path again.
    int fd = openat(dir, kInstanceLockName,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    close(dir);
    std::string path = std::string(kInstanceLockDir) + "/" + kInstanceLockName;
    if (fd < 0) {
        *why = errnoText("open " + path);
        return Result::kFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        *why = path + " is not root's regular file";
        close(fd);
        return Result::kFailed;
    }
    int r;
    // A signal interrupting flock is retried rather than reported.
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // For kHeldElsewhere *why is set as well.
        Result result = errno == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kFailed;
        *why = errnoText("flock " + path);
        close(fd);
        return result;
    }
    m_fd = fd;
    return Result::kTaken;
}

}  // namespace qxsvc
