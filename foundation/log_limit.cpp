// The per-call-site limits of log lines triggered by outside input.
#include "foundation/log_limit.h"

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
    // Its own clock: the loop's is not to be read from other threads.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec);
    int64_t second = m_second.load(std::memory_order_relaxed);
    // The thread that opens the new second starts its count again.
    if (now != second && m_second.compare_exchange_strong(second, now, std::memory_order_relaxed))
        m_lines.store(0, std::memory_order_relaxed);
    if (m_lines.fetch_add(1, std::memory_order_relaxed) >= kLinesPerSecond) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    *dropped = m_dropped.exchange(0, std::memory_order_relaxed);
    return true;
}

namespace {
// Every fault site made so far, newest first.
LogFaultLimit* g_faultSites = nullptr;
}  // namespace

LogFaultLimit::LogFaultLimit(const char* tag, int level, const char* file, int line,
                             const char* format)
    : m_tag(tag),
      m_level(level),
      m_file(file),
      m_line(line),
      m_format(format),
      m_next(g_faultSites) {
    g_faultSites = this;
}

bool LogFaultLimit::admit(unsigned* dropped) {
    KeyedLogLimit::Summary due;
    const bool full = m_limit.admit(0, LogRateLimitNow(), &due);
    *dropped = due.count;
    return full;
}

void LogLimitFlush() {
    DSLog* log = DSLogGetDefault();
    for (LogFaultLimit* site = g_faultSites; site; site = site->m_next) {
        KeyedLogLimit::Summary held;
        if (site->m_limit.takeAny(&held) && DSLogWouldWrite(log, site->m_level))
            DSLogWriteFormat(log, site->m_tag, site->m_level, site->m_file, site->m_line,
                             "%u more lines like \"%s\" were suppressed", held.count,
                             site->m_format);
    }
}
