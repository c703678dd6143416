// Composing and writing one log line. Each call composes its line in its
// own buffer (on the stack up to 1 KiB) and hands it to the kernel with one
// write(), so lines from several threads never interleave. Nothing is
// allocated for a line of the default length, and nothing at all is done
// below the threshold.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "foundation/log_internal.h"
#include "foundation/text_escape.h"

std::atomic<long long> g_dsLogRememberedSecond{0};

namespace {

std::atomic<DSLogClockFn> g_clock{nullptr};
constexpr size_t kStackLine = 1024;
constexpr int kMaxTag = 254;

// A line under construction: a piece is appended only when it fits whole
// with room for the terminating NUL; otherwise it is left out.
class Line {
public:
    Line(char* buf, size_t cap) : m_buf(buf), m_cap(cap) { m_buf[0] = '\0'; }

    void append(const char* text, size_t len) {
        if (len < room()) {
            memcpy(m_buf + m_used, text, len);
            m_used += len;
            m_buf[m_used] = '\0';
        }
    }

    void vappendf(const char* format, va_list ap) {
        size_t left = room();
        int n = vsnprintf(m_buf + m_used, left, format, ap);
        if (n >= 0 && (size_t)n < left)
            m_used += (size_t)n;
        m_buf[m_used] = '\0';
    }

    // The message, whole or not at all, as part of this one line: its
    // trailing line ends are dropped and the rest escaped as any text from
    // outside is (foundation/text_escape.h), so that no message starts a
    // line without a stamp. (A message too long for the room left, escapes
    // included, is left out.)
    void vappendMessage(const char* format, va_list ap) {
        const size_t start = m_used;
        const size_t left = room();
        int n = vsnprintf(m_buf + start, left, format, ap);
        if (n < 0 || (size_t)n >= left) {
            m_buf[start] = '\0';
            return;
        }
        char* message = m_buf + start;
        size_t length = (size_t)n;
        while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
            --length;
        const size_t total = DSEscapedLength(message, length);
        if (total >= left) {
            message[0] = '\0';
            return;
        }
        if (total != length) {
            // Moved right by what the escapes add, it escapes in place.
            memmove(message + (total - length), message, length);
            DSEscapeText(message + (total - length), length, message, total);
        }
        m_used = start + total;
        m_buf[m_used] = '\0';
    }

    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        vappendf(format, ap);
        va_end(ap);
    }

    const char* text() const { return m_buf; }
    size_t length() const { return m_used; }

private:
    size_t room() const { return m_cap - m_used; }
    char* m_buf;
    size_t m_cap;
    size_t m_used = 0;
};

void now(struct timeval* tv) {
    DSLogClockFn clock = g_clock.load(std::memory_order_relaxed);
    if (clock)
        clock(tv);
    else
        gettimeofday(tv, nullptr);
}

void appendLevelWord(Line& line, int level) {
    static const char* const kWords[] = {"error ", "warn ", "info ", "debug ", "para "};
    if (level <= 0)
        line.append("panic ", 6);
    else if (level <= 50) {
        const char* word = kWords[(level - 1) / 10];
        line.append(word, strlen(word));
    } else
        line.appendf("debug%d ", level - 51);
}

// `remember`: the stamp is one of this log's own lines, whose second the
// once-a-second file check goes by.
void appendTimeStamp(Line& line, int flags, const struct timeval& tv, bool remember) {
    char stamp[64];
    struct tm tm;
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &tm);
    if (flags & kDSLogTimestampFormatFlag) {
        strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
        // Six digits, so that the digits read as a fraction of a second and
        // the lines sort by their stamps.
        line.appendf("%s.%06lu ", stamp, (unsigned long)tv.tv_usec);
    } else {
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
        line.appendf("%s.%03lu ", stamp, (unsigned long)(tv.tv_usec / 1000));
    }
    if (remember) g_dsLogRememberedSecond.store(tv.tv_sec, std::memory_order_relaxed);
}

// Re-open and rotation check, at most once per second while lines carry a
// time stamp. What the open noted (a directory narrowed to 0700) is
// written once the lock is released.
void checkFile(DSLog* log, const struct timeval& tv) {
    if (tv.tv_sec == g_dsLogRememberedSecond.load(std::memory_order_relaxed)) return;
    if (!log->hasLivePath.load(std::memory_order_acquire)) return;
    {
        DSLogLock lock(log);
        DSLogCheckFileLocked(log);
    }
    DSLogWriteOpenNotes(log);
}

// Composes the line without its newline: the pieces the format flags ask
// for, each whole or left out.
void compose(DSLog* log, Line& text, const char* tag, int level, const char* file, int line,
             const struct timeval& tv, bool ownLine, const char* format, va_list ap) {
    int flags = log->formatFlags.load(std::memory_order_relaxed);
    if (flags & (kDSLogTimestampFormatFlag | kDSLogIsoTimestampFormatFlag))
        appendTimeStamp(text, flags, tv, ownLine);
    if (flags & kDSLogProcessIdentifierFormatFlag)
        text.appendf("%s[p%d.t%d] ", log->module, (int)log->pid, (int)gettid());
    if (tag) text.appendf("%.*s.", kMaxTag, tag);
    appendLevelWord(text, level & ~kDSLogAlwaysMark);
    if (format) text.vappendMessage(format, ap);
    if ((flags & kDSLogSourceFormatFlag) && file && line > 0) {
        const char* slash = strrchr(file, '/');
        text.appendf(" (%s:%d)", slash ? slash + 1 : file, line);
    }
}

int emit(DSLog* log, int level, Line& line) {
    DSLogCallback cb = log->callback.load();
    if (cb) return cb(log, 0, level, line.text(), log->userInfo.load()) >= 0;
    line.append("\n", 1);
    ssize_t n;
    do {
        n = write(log->fd.load(std::memory_order_relaxed), line.text(), line.length());
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

}  // namespace

void DSLogSetClockForTesting(DSLogClockFn clock) { g_clock.store(clock); }

int DSLogWriteFormat(DSLog* log, const char* tag, int level, const char* file, int line,
                     const char* format, ...) {
    if (!DSLogWouldWrite(log, level)) return 0;
    level &= ~kDSLogAlwaysMark;
    struct timeval tv;
    now(&tv);
    checkFile(log, tv);

    int maxLen = log->maxLineLength.load(std::memory_order_relaxed);
    size_t cap = maxLen > 1 ? (size_t)maxLen : 1;
    char stackBuf[kStackLine];
    char* buf = cap <= kStackLine ? stackBuf : static_cast<char*>(malloc(cap));
    if (!buf) return 0;
    Line text(buf, cap);
    va_list ap;
    va_start(ap, format);
    compose(log, text, tag, level, file, line, tv, true, format, ap);
    va_end(ap);
    int result = emit(log, level, text);
    if (buf != stackBuf) free(buf);
    return result;
}

size_t DSLogComposeLine(DSLog* log, const char* tag, int level, const char* file, int line,
                        char* out, size_t size, const char* format, ...) {
    if (!log || !out || size == 0) return 0;
    struct timeval tv;
    now(&tv);
    Line text(out, size);
    va_list ap;
    va_start(ap, format);
    compose(log, text, tag, level, file, line, tv, false, format, ap);
    va_end(ap);
    text.append("\n", 1);
    return text.length();
}
