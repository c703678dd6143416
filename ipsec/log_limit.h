// Rate-limited log lines, for texts that outside input can trigger once per
// datagram (refused packets, unknown SPIs, send errors). A limited line
// keeps its text, tag and level; each call site writes at most
// kLinesPerSecond lines a second, and the lines it dropped meanwhile are
// reported, with their count, in one line just before its next line.
//
// Contract: nothing is counted or formatted when the level is above the
// log's threshold. Event-loop thread only (the counters are not locked).
#pragma once

#include <cstdint>

#include "foundation/log.h"

class LogRateLimit {
public:
    static const unsigned kLinesPerSecond = 5;

    // True when a line may be written now; *dropped then holds the number
    // of lines refused since the last admitted one.
    bool admit(unsigned* dropped);

private:
    int64_t m_second = INT64_MIN;
    unsigned m_lines = 0;
    unsigned m_dropped = 0;
};

// The clock of the limit, in seconds: the event loop's (which tests move by
// hand) when a loop exists, else the monotonic clock.
int64_t LogRateLimitNow();

#define DS_LOG_LIMITED(tag, level, ...)                                                          \
    do {                                                                                         \
        DSLog* ds_log_ = DSLogGetDefault();                                                      \
        if (DSLogWouldWrite(ds_log_, (level))) {                                                 \
            static LogRateLimit ds_limit_;                                                       \
            unsigned ds_dropped_ = 0;                                                            \
            if (ds_limit_.admit(&ds_dropped_)) {                                                 \
                if (ds_dropped_)                                                                 \
                    DSLogWriteFormat(ds_log_, (tag), (level), __FILE__, __LINE__,                \
                                     "%u lines like the next one were suppressed", ds_dropped_); \
                DSLogWriteFormat(ds_log_, (tag), (level), __FILE__, __LINE__, __VA_ARGS__);      \
            }                                                                                    \
        }                                                                                        \
    } while (0)
