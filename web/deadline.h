// Monotonic deadlines and single-descriptor waits for the timed calls of
// the TLS and HTTP layer (internal to web/).
#pragma once

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <climits>

namespace dsweb {

inline long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline long long deadlineAfter(int seconds) {
    return monotonicMs() + static_cast<long long>(seconds) * 1000;
}

// Milliseconds until the deadline, 0 once it has passed.
inline int msLeft(long long deadline) {
    long long left = deadline - monotonicMs();
    if (left < 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// One poll() of fd for the events, up to ms. *ready tells whether anything
// was reported; an interrupted wait is no readiness. Returns 0 or an errno.
inline int waitFd(int fd, short events, int ms, bool* ready) {
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms);
    *ready = n > 0;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errno;
    return 0;
}

}  // namespace dsweb
