// LogLimiter: lets one log line of a kind through per interval and counts
// the ones held back, so that a peer or the kernel repeating the same fault
// many times a second cannot flood the log.
//
// Contract: one thread; no allocation; the clock is CLOCK_MONOTONIC.
#pragma once

#include <time.h>

class LogLimiter {
public:
    explicit LogLimiter(int intervalSeconds = 10) : m_interval(intervalSeconds) {}

    // True when a line may be written now; *suppressed then holds the
    // number of lines held back since the last one that was let through.
    bool allow(unsigned* suppressed) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (m_started && now.tv_sec - m_last < m_interval) {
            ++m_held;
            return false;
        }
        m_started = true;
        m_last = now.tv_sec;
        *suppressed = m_held;
        m_held = 0;
        return true;
    }

private:
    int m_interval;
    bool m_started = false;
    time_t m_last = 0;
    unsigned m_held = 0;
};
