// Monotonic deadlines and single-descriptor waits for the timed calls of
// the TLS and HTTP layer (internal to web/). Every wait also ends when the
// process's stop request is raised (foundation/stop_request.h): it then
// fails with ECANCELED, so a stop never waits for a budget to run out.
#pragma once

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <climits>

#include "foundation/stop_request.h"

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
// was reported; an interrupted wait is no readiness. Returns 0 or an errno
// (ECANCELED once a stop was requested).
inline int waitFd(int fd, short events, int ms, bool* ready) {
    struct pollfd p = {fd, events, 0};
    int n = DsPollUnlessStopped(&p, 1, ms);
    *ready = n > 0;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errno;
    return 0;
}

}  // namespace dsweb
