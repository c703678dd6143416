// The bounded waits themselves, without GoogleTest, for the test programs
// too (the service stand-in): a child's end and a pipe's end, each within
// a number of seconds. tests/support/child_end.h builds the fixtures'
// waits, with their messages, on these.
//
// Contract: the caller is the child's parent; one thread waits for a
// given child or reads a given descriptor.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace qxtest {

// The monotonic clock in milliseconds, for the deadlines of the waits.
inline long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
inline long long deadlineAfterMs(long long ms) { return monotonicMs() + ms; }

// Waits up to `seconds` for child `pid` to end and reaps it: true, with
// its wait status in *status; false while it still runs then (not
// reaped). A pid that is no child of this process (any more: one that the
// code under test reaped itself) counts as ended, with status 0.
inline bool waitChildFor(pid_t pid, double seconds, int* status = nullptr) {
    const long long deadline = deadlineAfterMs(static_cast<long long>(seconds * 1000));
    long pauseUs = 1000;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status) *status = st;
            return true;
        }
        if (r < 0 && errno == ECHILD) {
            if (status) *status = 0;
            return true;
        }
        if (monotonicMs() >= deadline) return false;
        usleep(static_cast<useconds_t>(pauseUs));
        if (pauseUs < 20000) pauseUs *= 2;
    }
}

// Waits until `fd` is readable (data, its end or an error) or `deadline`
// (deadlineAfterMs) has come: false then, or when poll() failed.
inline bool readableBy(int fd, long long deadline) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const long long left = deadline - monotonicMs();
        const int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Reads `fd` (a child's output) up to its end, appending to *out, for
// `seconds` at most: false when the end did not come by then.
inline bool readToEndWithin(int fd, int seconds, std::string* out) {
    const long long deadline = deadlineAfterMs(seconds * 1000LL);
    for (;;) {
        if (!readableBy(fd, deadline)) return false;
        char buf[4096];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return true;
        out->append(buf, static_cast<size_t>(got));
    }
}

}  // namespace qxtest
