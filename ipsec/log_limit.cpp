// The per-call-site limit of log lines triggered by outside input.
#include "ipsec/log_limit.h"

#include <time.h>

#include "foundation/dsio_impl.h"

int64_t LogRateLimitNow() {
    if (DsIoImpl::the_ioImpl)
        return DsIoImpl::the_ioImpl->currentTime();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

bool LogRateLimit::admit(unsigned* dropped) {
    const int64_t now = LogRateLimitNow();
    // A clock that went back (a test resetting its clock) opens a new
    // second as well.
    if (now != m_second) {
        m_second = now;
        m_lines = 0;
    }
    if (m_lines >= kLinesPerSecond) {
        ++m_dropped;
        return false;
    }
    ++m_lines;
    *dropped = m_dropped;
    m_dropped = 0;
    return true;
}
