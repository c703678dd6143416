// The event loop's signal catcher. It may run on any thread of the process
// (inside a JVM rarely on the loop's own), so it only sets a per-signal
// atomic flag and writes one byte to a non-blocking pipe that every pass
// polls: a loop blocked in poll() wakes at once, whichever thread caught
// the signal. The pipe lives as long as the process, so a catcher that is
// still running while an engine goes away never writes to a descriptor
// that something else owns by then. A stop signal's catcher also raises
// the process's stop request (foundation/stop_request.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/dsio_impl.h"
#include "foundation/log.h"
#include "foundation/stop_request.h"

namespace {

std::atomic<int> g_pending[DsIoImpl::kMaxSignal + 1];
// Signals whose catcher raises the stop request too.
std::atomic<int> g_raisesStop[DsIoImpl::kMaxSignal + 1];
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the catcher needs lock-free flags");

void sigCatcher(int signal, siginfo_t*, void*) {
    int savedErrno = errno;
    if (signal > 0 && signal <= DsIoImpl::kMaxSignal) {
        g_pending[signal].store(1);
        if (g_raisesStop[signal].load()) DsStopRequestRaise(signal);
    }
    int fd = g_wakeWrite.load();
    if (fd >= 0) {
        char byte = 0;
        // A full pipe already holds a wake-up; nothing is lost.
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

}  // namespace

bool DsIoSignalInit() {
    static std::mutex once;
    std::lock_guard<std::mutex> lock(once);
    // Marks left from an earlier engine belong to nobody now.
    for (std::atomic<int>& pending : g_pending) pending.store(0);
    if (g_wakeRead.load() >= 0) {
        DsIoSignalDrain();
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        DS_LOG("dsio", 0, "cannot create the signal pipe: %s", strerror(errno));
        return false;
    }
    g_wakeRead.store(fds[0]);
    g_wakeWrite.store(fds[1]);
    return true;
}

bool DsIoSignalInstall(int signal, struct sigaction* saved, bool raisesStop) {
    // Set before the catcher can run, so that its first call already raises.
    g_raisesStop[signal].store(raisesStop ? 1 : 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = sigCatcher;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a waiting poll() returns
    sigemptyset(&sa.sa_mask);
    if (sigaction(signal, &sa, saved) != 0) {
        g_raisesStop[signal].store(0);
        DS_LOG("dsio", 10, "sigaction(%d) failed: %s", signal, strerror(errno));
        return false;
    }
    return true;
}

void DsIoSignalRestore(int signal, const struct sigaction* saved) {
    if (sigaction(signal, saved, nullptr) != 0)
        DS_LOG("dsio", 10, "restoring the action of signal %d failed: %s", signal,
               strerror(errno));
    g_raisesStop[signal].store(0);
}

int DsIoSignalWakeFd() { return g_wakeRead.load(); }

void DsIoSignalDrain() {
    int fd = g_wakeRead.load();
    if (fd < 0) return;
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

bool DsIoSignalTakePending(int signal) {
    if (g_pending[signal].load(std::memory_order_relaxed) == 0) return false;
    return g_pending[signal].exchange(0) != 0;
}
