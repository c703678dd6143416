/*
 * Holds the process-wide state that several threads share: a copy of the session values, the
 * doorbell socket pair and the stop flag. The values and the doorbell descriptors sit behind one
 * mutex, while the stop flag and svc_pid are atomics read without it. The loop owns the doorbell's
 * read end, and any thread may ring its write end.
 */
#include "controller/session_values.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "foundation/log.h"

std::atomic<int> svc_pid{0};

namespace {

const char kTag[] = "qxui";

// The one mutex of this file; guards everything below it.
std::mutex g_session_lock;
QxSessionValues g_session;
int g_pipe_fds[2] = {-1, -1};

std::atomic<bool> g_stop_requested{false};

}  // namespace

QxSessionValues qxsessionLoad() {
    std::lock_guard<std::mutex> lock(g_session_lock);
    return g_session;
}

void qxsessionStore(QxSessionValues const& values) {
    // The copy is made before the lock, the old values freed after it.
    QxSessionValues next = values;
    {
        std::lock_guard<std::mutex> lock(g_session_lock);
        // After the swap, `next` holds the old values, which are destroyed once the lock has been
        // released.
        std::swap(g_session, next);
    }
}

std::optional<std::string> qxsessionCookies() {
    std::lock_guard<std::mutex> lock(g_session_lock);
    return g_session.cookies;
}

std::optional<std::string> qxsessionCertHash() {
    std::lock_guard<std::mutex> lock(g_session_lock);
    return g_session.certHash;
}

bool qxuiDoorbellOpen(int* readFd) {
    std::lock_guard<std::mutex> lock(g_session_lock);
    // Only one doorbell may be open at a time; a second open fails with EBUSY until
    // qxuiDoorbellClose.
    if (g_pipe_fds[0] != -1) {
        DS_LOG(kTag, 10, "the doorbell is open already");
        errno = EBUSY;
        return false;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        int err = errno;
        DS_LOG(kTag, 10, "Failed to create socketpair. Error %d", err);
        errno = err;
        return false;
    }
    g_pipe_fds[0] = fds[0];
    g_pipe_fds[1] = fds[1];
    *readFd = fds[0];
    return true;
}

void qxuiDoorbellClose() {
    std::lock_guard<std::mutex> lock(g_session_lock);
    for (int& fd : g_pipe_fds) {
        if (fd != -1)
            close(fd);
        // Resetting both ends to -1 lets a later open succeed and makes a ring after close return
        // -1.
        fd = -1;
    }
}

int qxuiDoorbellRing(unsigned char const* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(g_session_lock);
    if (g_pipe_fds[1] == -1)
        return -1;
    ssize_t r;
    // MSG_DONTWAIT makes a full socket fail with EAGAIN instead of blocking while the lock is
    // held. MSG_NOSIGNAL turns a closed read end into EPIPE rather than SIGPIPE.
    do r = send(g_pipe_fds[1], bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

void qxuiRequestStop() {
    // The flag is set before the ring, so a loop woken by the doorbell already sees it. With no
    // doorbell open, only the flag records the stop.
    g_stop_requested.store(true);
    static const unsigned char bytes[] = {kDoorbellDisconnect, kDoorbellClose};
    qxuiDoorbellRing(bytes, sizeof bytes);
}

bool qxuiStopRequested() { return g_stop_requested.load(); }

void qxuiClearStopRequest() { g_stop_requested.store(false); }
