// One qxsvc at a time on the host: an exclusive lock on a root-only file,
// taken before the program touches the host's files. A second instance
// finds it held and ends without touching anything of the live session.
//
// The lock file lives in a root-only directory (created 0700 when missing;
// an existing one must be root's and writable by nobody else), is opened
// without following links, must be root's regular file, and stays locked
// until the process ends (the descriptor is close-on-exec, so no child
// inherits the lock).
#pragma once

#include <string>

namespace qxsvc {

constexpr const char kInstanceLockDir[] = "/run/quexa";
constexpr const char kInstanceLockName[] = "qxsvc.lock";

class InstanceLock {
public:
    enum class Result { kTaken, kHeldElsewhere, kFailed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting; for kFailed *why says what went wrong.
    Result acquire(std::string* why);

private:
    int m_fd = -1;
};

}  // namespace qxsvc
