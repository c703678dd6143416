#include "controller/service_end.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "controller/service_process.h"
#include "foundation/proc_scan.h"

namespace qxapp {

namespace {

constexpr int kLookEveryMs = 50;  // without a pidfd

long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ServiceEnd::~ServiceEnd() { forget(); }

void ServiceEnd::watch(pid_t pid, int pidfd) {
    forget();
    m_pid = pid;
    m_pidfd = pidfd;
    // Only a child answers waitpid: 0 while it runs; another process's
    // child gives ECHILD. The pid is still the checked process here.
    int status;
    m_child = waitpid(pid, &status, WNOHANG) == 0;
}

void ServiceEnd::forget() {
    if (m_pidfd >= 0) close(m_pidfd);
    m_pidfd = -1;
    m_pid = 0;
    m_child = false;
}

bool ServiceEnd::endedNow() {
    if (m_pidfd >= 0) {
        struct pollfd p = {m_pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    if (m_child) {
        int status;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == 0) return false;
        m_child = false;  // reaped now, or by someone else already
        return true;
    }
    return !ds::processMatches(m_pid, ownServiceFilter());
}

void ServiceEnd::reapChild() {
    if (!m_child) return;
    // It has ended: this returns at once (ECHILD when reaped elsewhere).
    int status;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_child = false;
}

bool ServiceEnd::waitForEnd(int timeoutMs) {
    if (m_pid <= 0) return false;
    long long deadline = monotonicMs() + timeoutMs;
    for (;;) {
        if (endedNow()) {
            reapChild();
            forget();
            return true;
        }
        long long left = deadline - monotonicMs();
        if (left <= 0) return false;
        if (m_pidfd >= 0) {
            struct pollfd p = {m_pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));  // EINTR: look again
        } else {
            long long ms = left < kLookEveryMs ? left : kLookEveryMs;
            struct timespec pause = {0, static_cast<long>(ms) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace qxapp
