// Composing and writing one log line. Each call composes its line in its
// own buffer (on the stack up to 1 KiB) and hands it to the kernel with one
// write(), so lines from several threads never interleave. Nothing is
// allocated for a line of the default length, and nothing at all is done
// below the threshold. The bytes written are counted, so the size check
// costs no system call until a line takes the file past its maximum.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "foundation/log_internal.h"
#include "foundation/text_escape.h"

std::atomic<long long> g_dsLogRememberedSecond{0};

namespace {

std::atomic<DSLogClockFn> g_clock{nullptr};
constexpr size_t kStackLine = 1024;
constexpr int kMaxTag = 254;
// What ends a message cut to fit its line.
constexpr char kCutMark[] = "[cut]";
constexpr size_t kCutMarkLength = sizeof(kCutMark) - 1;
// Bytes of the line buffer past the line, where a message that fills its
// line may leave its trailing line ends (dropped, so not cut for them).
constexpr size_t kLineEndSlack = 8;
// Room for the source piece, " (file:line)".
constexpr size_t kMaxSourcePiece = 256;

// `length` less a UTF-8 character that starts validly at its end but
// goes on past it (the rest was cut off).
size_t wholeCharacters(const char* text, size_t length) {
    for (size_t back = 1; back <= 3 && back <= length; ++back) {
        const unsigned char lead = (unsigned char)text[length - back];
        if ((lead & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        const size_t need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 1;
        return need > back ? length - back : length;
    }
    return length;
}

// A line under construction: a piece is appended only when it fits whole
// with room for the terminating NUL; otherwise it is left out. The message
// alone is cut to its budget instead.
class Line {
public:
    // `size`: the bytes of `buf`, at least `cap`; what lies past the line's
    // `cap` only lets the message's trailing line ends be seen and dropped.
    Line(char* buf, size_t cap, size_t size)
        : m_buf(buf), m_cap(cap), m_size(size > cap ? size : cap) {
        m_buf[0] = '\0';
    }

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

    // The message as part of this one line, in at most `budget` bytes
    // (escapes included): its trailing line ends are dropped and the rest
    // escaped as any text from outside is (foundation/text_escape.h), so
    // that no message starts a line without a stamp. A message that does
    // not fit is cut at the last whole character (never inside an escape or
    // a UTF-8 sequence) and ends in kCutMark.
    void vappendMessage(const char* format, va_list ap, size_t budget) {
        const size_t start = m_used;
        if (budget >= room()) budget = room() - 1;
        const size_t left = m_size - start;
        int n = vsnprintf(m_buf + start, left, format, ap);
        if (n < 0) {
            m_buf[start] = '\0';
            return;
        }
        char* message = m_buf + start;
        // vsnprintf kept what fits the buffer: a longer message is cut anyway
        // (the buffer is longer than the budget, by the source piece, the
        // newline and the slack).
        const bool complete = (size_t)n < left;
        size_t length = complete ? (size_t)n : left - 1;
        while (complete && length > 0 &&
               (message[length - 1] == '\n' || message[length - 1] == '\r'))
            --length;
        // A character that vsnprintf cut off is not taken.
        if (!complete) length = wholeCharacters(message, length);
        size_t width = 0;
        size_t kept = DSEscapedPrefix(message, length, budget, &width);
        const bool cut = kept < length || !complete;
        if (cut) {
            // Again, with room for the mark.
            kept = width = 0;
            if (budget >= kCutMarkLength)
                kept = DSEscapedPrefix(message, length, budget - kCutMarkLength, &width);
        }
        if (width != kept) {
            // Moved right by what the escapes add, it escapes in place.
            memmove(message + (width - kept), message, kept);
            DSEscapeText(message + (width - kept), kept, message, width);
        }
        m_used = start + width;
        m_buf[m_used] = '\0';
        if (cut && budget >= kCutMarkLength) append(kCutMark, kCutMarkLength);
    }

    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        vappendf(format, ap);
        va_end(ap);
    }

    const char* text() const { return m_buf; }
    size_t length() const { return m_used; }
    // Bytes left, the terminating NUL's included.
    size_t room() const { return m_cap - m_used; }

private:
    char* m_buf;
    size_t m_cap;
    size_t m_size;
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

// The source piece, " (file:line)", into `out`; its length, 0 when the
// flags ask for none or it does not fit.
size_t sourcePiece(int flags, const char* file, int line, char* out, size_t size) {
    if (!(flags & kDSLogSourceFormatFlag) || !file || line <= 0) return 0;
    const char* slash = strrchr(file, '/');
    int n = snprintf(out, size, " (%s:%d)", slash ? slash + 1 : file, line);
    return n > 0 && (size_t)n < size ? (size_t)n : 0;
}

// Composes the line without its newline: the pieces the format flags ask
// for, each whole or left out, but the message, which is cut to leave room
// for the source piece and the newline.
void compose(DSLog* log, Line& text, const char* tag, int level, const char* file, int line,
             const struct timeval& tv, bool ownLine, const char* format, va_list ap) {
    int flags = log->formatFlags.load(std::memory_order_relaxed);
    if (flags & (kDSLogTimestampFormatFlag | kDSLogIsoTimestampFormatFlag))
        appendTimeStamp(text, flags, tv, ownLine);
    if (flags & kDSLogProcessIdentifierFormatFlag)
        text.appendf("%s[p%d.t%d] ", log->module, (int)log->pid, (int)gettid());
    if (tag) text.appendf("%.*s.", kMaxTag, tag);
    appendLevelWord(text, level & ~kDSLogAlwaysMark);
    char source[kMaxSourcePiece];
    const size_t sourceLength = sourcePiece(flags, file, line, source, sizeof source);
    const size_t reserve = sourceLength + 1;  // and the newline
    if (format && text.room() > reserve + 1)
        text.vappendMessage(format, ap, text.room() - reserve - 1);
    if (sourceLength) text.append(source, sourceLength);
}

// Says on standard error, once for each run of failed writes, that the
// log's file could not be written and why. Nothing is said for a log that
// is standard error itself.
void reportFailedWrite(DSLog* log, int fd, int error) {
    if (log->writeFailing.exchange(true)) return;
    if (fd == 2) return;
    // Printed without the lock: a standard error that blocks must not hold
    // up the other threads' lines.
    std::string path;
    {
        DSLogLock lock(log);
        if (log->livePath) path = log->livePath;
    }
    if (!path.empty())
        fprintf(stderr, "dslog: cannot write to %s: %s; its lines are lost until it can be "
                        "written again\n", path.c_str(), strerror(error));
    else
        fprintf(stderr, "dslog: cannot write the log (descriptor %d): %s; its lines are lost "
                        "until it can be written again\n", fd, strerror(error));
}

// Writes the line in one write(); what a short write left (at a file-size
// limit or a full disk) is tried once more, so that a failure comes with
// its reason. The bytes written go to *written; true when they are all.
bool writeLine(DSLog* log, const char* text, size_t length, size_t* written) {
    const int fd = log->fd.load(std::memory_order_relaxed);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *written = done;
            reportFailedWrite(log, fd, n < 0 ? errno : EIO);
            return false;
        }
        done += (size_t)n;
    }
    *written = done;
    if (log->writeFailing.load(std::memory_order_relaxed)) log->writeFailing.store(false);
    return true;
}

// Counts what went into the live file; a line that takes it past the
// maximum size checks it at once (and rotates it), so the file never holds
// more than the maximum and the lines written since the last check.
void countWritten(DSLog* log, size_t written) {
    if (written == 0 || !log->hasLivePath.load(std::memory_order_acquire)) return;
    const long long max = log->maxSize.load(std::memory_order_relaxed);
    if (log->liveBytes.fetch_add((long long)written, std::memory_order_relaxed) +
            (long long)written <=
        max)
        return;
    {
        DSLogLock lock(log);
        // Another thread may have rotated it meanwhile.
        if (log->liveBytes.load(std::memory_order_relaxed) > max) DSLogCheckFileLocked(log);
    }
    DSLogWriteOpenNotes(log);
}

int emit(DSLog* log, int level, Line& line) {
    DSLogCallback cb = log->callback.load();
    if (cb) return cb(log, 0, level, line.text(), log->userInfo.load()) >= 0;
    line.append("\n", 1);
    size_t written = 0;
    const bool whole = writeLine(log, line.text(), line.length(), &written);
    countWritten(log, written);
    return whole;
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
    char stackBuf[kStackLine + kLineEndSlack];
    char* buf =
        cap <= kStackLine ? stackBuf : static_cast<char*>(malloc(cap + kLineEndSlack));
    if (!buf) return 0;
    Line text(buf, cap, cap + kLineEndSlack);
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
    Line text(out, size, size);
    va_list ap;
    va_start(ap, format);
    compose(log, text, tag, level, file, line, tv, false, format, ap);
    va_end(ap);
    text.append("\n", 1);
    return text.length();
}
