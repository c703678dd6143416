/*
 * Keeps one process-wide stop flag, the first signal number and a self-pipe, all atomics so that a
 * signal catcher may touch them. DsStopRequestRaise sets the flag, and it writes to the pipe once
 * DsStopRequestArm has made it. DsStopRequested and DsPollUnlessStopped read the flag and the
 * pipe, and also the calling thread's innermost DsThreadStop, which the DsThreadStop objects link
 * through a thread-local pointer.
 */
#include "foundation/stop_request.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/log.h"

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_readEnd{-1};
std::atomic<int> g_writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the catcher needs lock-free flags");

void raiseOnSignal(int signal) { DsStopRequestRaise(signal); }

// The calling thread's own stop, if one is in place.
thread_local DsThreadStop* t_threadStop = nullptr;

}  // namespace

DsThreadStop::DsThreadStop(bool (*requested)(), int fd)
    : m_requested(requested), m_fd(fd), m_outer(t_threadStop) {
    t_threadStop = this;
}

DsThreadStop::~DsThreadStop() { t_threadStop = m_outer; }

bool DsStopRequestArm() {
    static std::mutex once;
    std::lock_guard<std::mutex> lock(once);
    // The mutex makes concurrent first calls create a single pipe; later calls find it made.
    if (g_readEnd.load() >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        DS_LOG("stop", 0, "cannot create the stop request's pipe: %s", strerror(errno));
        return false;
    }
    // The write end is stored before the flag is read, and Raise sets the flag before it reads the
    // write end, so a raise that races with arming still leaves a byte in the pipe.
    g_writeEnd.store(fds[1]);
    g_readEnd.store(fds[0]);
    // Raised before it was armed: the pipe says so too.
    if (g_requested.load()) DsStopRequestRaise(g_signal.load());
    return true;
}

void DsStopRequestRaise(int signal) {
    // errno is restored because the catcher may interrupt code that reads it.
    int savedErrno = errno;
    int none = 0;
    // Stores only while the number is still 0, so the first nonzero signal stays.
    g_signal.compare_exchange_strong(none, signal);
    g_requested.store(true);
    int fd = g_writeEnd.load();
    if (fd >= 0) {
        char byte = 0;
        // One byte is enough and nobody reads it: a full pipe is no loss.
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

bool DsStopRequested() {
    if (g_requested.load()) return true;
    const DsThreadStop* own = t_threadStop;
    return own && own->m_requested && own->m_requested();
}

int DsStopRequestSignal() { return g_signal.load(); }

int DsStopRequestFd() { return g_readEnd.load(); }

int DsPollUnlessStopped(struct pollfd* fds, int count, int timeoutMs) {
    // The bound keeps the caller's entries plus the two stop entries inside all.
    if (count < 0 || count > kDsPollUnlessStoppedMax) {
        errno = EINVAL;
        return -1;
    }
    if (DsStopRequested()) {
        errno = ECANCELED;
        return -1;
    }
    const int stopFd = DsStopRequestFd();
    const int ownFd = t_threadStop ? t_threadStop->m_fd : -1;
    if (stopFd < 0 && ownFd < 0) return poll(fds, static_cast<nfds_t>(count), timeoutMs);
    // The stops' entries follow the caller's; poll() passes over a -1.
    struct pollfd all[kDsPollUnlessStoppedMax + 2];
    for (int i = 0; i < count; ++i) all[i] = fds[i];
    all[count] = {stopFd, POLLIN, 0};
    all[count + 1] = {ownFd, POLLIN, 0};
    int n = poll(all, static_cast<nfds_t>(count) + 2, timeoutMs);
    // A stop wins even when the caller's entries are ready too; their revents are then not copied
    // back.
    if (n > 0 && (all[count].revents != 0 || all[count + 1].revents != 0)) {
        errno = ECANCELED;
        return -1;
    }
    for (int i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return n;
}

int DsStopAwareLevel(int failureLevel) { return DsStopRequested() ? 30 : failureLevel; }

bool DsStopRequestCatch(const int* signals, int count) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = raiseOnSignal;
    sigemptyset(&sa.sa_mask);
    bool all = true;
    for (int i = 0; i < count; ++i) {
        if (sigaction(signals[i], &sa, nullptr) == 0) continue;
        DS_LOG("stop", 10, "sigaction(%d) failed: %s", signals[i], strerror(errno));
        all = false;
    }
    return all;
}

void DsStopRequestResetForTesting() {
    g_requested.store(false);
    g_signal.store(0);
    int fd = g_readEnd.load();
    if (fd < 0) return;
    char buf[64];
    // The read end is non-blocking, so the loop ends once the pipe is empty.
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}
