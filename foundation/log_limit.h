// Limited log lines, for texts that outside input can trigger once per
// datagram or packet: whoever can send a datagram to the ESP port, or
// traffic through the tunnel, must not be able to fill or rotate the log.
// Each call site has its own budget; a limited line keeps its text, tag and
// level.
//
//   DS_LOG_REFUSED   what arrives from outside and is refused (a
//                    datagram too short, an unknown SPI, a failed
//                    authentication): the first line of each minute
//                    (LogFaultLimit::kPeriodSeconds) in full; the others
//                    of that minute are counted, and their count comes in
//                    one line just before the site's next line, or from
//                    LogLimitFlush.
//   DS_LOG_LIMITED   the per-packet trace (level 50) and faults of this
//                    host that may repeat per packet (a failed send): the
//                    first kLinesPerSecond lines of each second of the
//                    monotonic clock, the count of the rest just before
//                    the site's next line.
//
// Contract: nothing is counted or formatted when the level is above the
// log's threshold; nothing is allocated. DS_LOG_REFUSED on the event-loop
// thread only (the counts and the list of its sites are not locked);
// DS_LOG_LIMITED on any thread (its counters are atomic, so threads
// that share a site share its budget).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/keyed_log_limit.h"
#include "foundation/log.h"

class LogRateLimit {
public:
    static const unsigned kLinesPerSecond = 5;

    // True when a line may be written now; *dropped then holds the number
    // of lines refused since the last admitted one.
    bool admit(unsigned* dropped);

private:
    std::atomic<int64_t> m_second{INT64_MIN};
    std::atomic<unsigned> m_lines{0};
    std::atomic<unsigned> m_dropped{0};
};

// The budget of one fault line's call site. Each one made joins a list
// that LogLimitFlush walks; sites are static and live as long as the
// program.
class LogFaultLimit {
public:
    static constexpr int64_t kPeriodSeconds = 60;

    LogFaultLimit(const char* tag, int level, const char* file, int line, const char* format);
    LogFaultLimit(LogFaultLimit const&) = delete;
    LogFaultLimit& operator=(LogFaultLimit const&) = delete;

    // True when a line may be written now; *dropped then holds the number
    // of lines refused in the site's last period, to be reported first.
    bool admit(unsigned* dropped);

private:
    friend void LogLimitFlush();

    const char* m_tag;
    int m_level;
    const char* m_file;
    int m_line;
    const char* m_format;
    // One key: the site's own period.
    KeyedLogLimit m_limit{kPeriodSeconds};
    LogFaultLimit* m_next;
};

// Writes the count of every fault site that holds one ("N more lines like
// "unknown spi 0x%08X " were suppressed"), so that the count of a burst that
// stopped is not lost: called when the ESP socket closes.
void LogLimitFlush();

// The clock of the limits, in seconds: the event loop's (which tests move by
// hand) when a loop exists, else the monotonic clock.
int64_t LogRateLimitNow();

#define DS_LOG_LIMIT_FORMAT_(format, ...) format

// The line, when `declare` (which declares the site's ds_limit_) admits it,
// after the count of the lines it held back.
#define DS_LOG_UNDER_LIMIT_(declare, tag, level, ...)                                            \
    do {                                                                                         \
        DSLog* ds_log_ = DSLogGetDefault();                                                      \
        if (DSLogWouldWrite(ds_log_, (level))) {                                                 \
            declare;                                                                             \
            unsigned ds_dropped_ = 0;                                                            \
            if (ds_limit_.admit(&ds_dropped_)) {                                                 \
                if (ds_dropped_)                                                                 \
                    DSLogWriteFormat(ds_log_, (tag), (level), __FILE__, __LINE__,                \
                                     "%u lines like the next one were suppressed", ds_dropped_); \
                DSLogWriteFormat(ds_log_, (tag), (level), __FILE__, __LINE__, __VA_ARGS__);      \
            }                                                                                    \
        }                                                                                        \
    } while (0)

#define DS_LOG_REFUSED(tag, level, ...)                                                        \
    DS_LOG_UNDER_LIMIT_(static LogFaultLimit ds_limit_((tag), (level), __FILE__, __LINE__,     \
                                                       DS_LOG_LIMIT_FORMAT_(__VA_ARGS__, "")), \
                        tag, level, __VA_ARGS__)

#define DS_LOG_LIMITED(tag, level, ...) \
    DS_LOG_UNDER_LIMIT_(static LogRateLimit ds_limit_, tag, level, __VA_ARGS__)
