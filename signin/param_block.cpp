/*
 * Reads the key and value lines of the parameter block from a descriptor under one deadline. feed
 * splits bytes at newlines into m_partial, capped at kParamLineMax, and hands each whole line to
 * takeLine. takeLine alternates between remembering a key and storing the next line under it in
 * the caller's ParamValues. finish flushes an unterminated last line at end of input, and
 * endedEarlyText words what is still missing from the parser's state. readParamBlock drives the
 * parser one byte per poll and read, and calls finish when the read reports end of input or an
 * error.
 */
#include "signin/param_block.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "foundation/stop_request.h"
#include "foundation/strutil.h"

namespace {

// Milliseconds on a clock that changes to the wall clock do not move, so the deadline cannot jump:
// 5 s and 250000000 ns give 5250.
long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The counter rises for every line, keys included, before the checks, so the line that completes
// the block counts toward the limit too.
ParamBlockStatus ParamBlockParser::takeLine(std::string&& line) {
    ++m_lines;
    if (!m_haveKey) {
        m_key = std::move(line);
        m_haveKey = true;
    } else {
        m_haveKey = false;
        if (m_key == "cookie")
            m_values->cookie = std::move(line);
        else if (m_key == "vrxhost")
            m_values->host = std::move(line);
        else if (m_key == "cert_md5")
            m_values->certHash = std::move(line);
    }
    // Completeness is tested before the limit, so a twelfth line that completes the block gives
    // kComplete, not kTooManyLines.
    if (m_values->complete()) return ParamBlockStatus::kComplete;
    if (m_lines >= kParamMaxLines) return ParamBlockStatus::kTooManyLines;
    return ParamBlockStatus::kNeedMore;
}

ParamBlockStatus ParamBlockParser::feed(const char* data, size_t len, size_t* used) {
    size_t pos = 0;
    ParamBlockStatus status = ParamBlockStatus::kNeedMore;
    while (pos < len && status == ParamBlockStatus::kNeedMore) {
        const char* nl = static_cast<const char*>(memchr(data + pos, '\n', len - pos));
        size_t end = nl ? (size_t)(nl - data) : len;
        // The cap counts bytes held from earlier calls: with 16380 held and 10 more before the
        // newline, 16390 exceeds 16384 and the block ends.
        if (m_partial.size() + (end - pos) > kParamLineMax) {
            // The flag makes a later finish report the same failure, though nothing more is fed.
            m_tooLong = true;
            status = ParamBlockStatus::kLineTooLong;
            pos = end;
            break;
        }
        m_partial.append(data + pos, end - pos);
        if (!nl) {
            pos = len;
            break;
        }
        // The newline is consumed but never stored; m_partial is cleared after the move because a
        // moved-from string's contents are unspecified.
        pos = end + 1;
        status = takeLine(std::move(m_partial));
        m_partial.clear();
    }
    // pos stops just after the newline of the line that ended the block, so the bytes after it
    // stay with the caller.
    if (used) *used = pos;
    return status;
}

ParamBlockStatus ParamBlockParser::finish() {
    if (m_tooLong) return ParamBlockStatus::kLineTooLong;
    if (!m_partial.empty()) {
        ParamBlockStatus status = takeLine(std::move(m_partial));
        m_partial.clear();
        if (status != ParamBlockStatus::kNeedMore) return status;
    }
    return m_values->complete() ? ParamBlockStatus::kComplete : ParamBlockStatus::kEndedEarly;
}

std::string ParamBlockParser::endedEarlyText() const {
    std::string text = m_lines == 0 ? "the input ended before the first line"
                                    : "the input ended after line " + std::to_string(m_lines);
    const bool knownKey = m_key == "cookie" || m_key == "vrxhost" || m_key == "cert_md5";
    if (m_haveKey && knownKey)
        return text + ", without the value of \"" + m_key + "\" (line " +
               std::to_string(m_lines + 1) + ")";
    std::vector<std::string> missing;
    if (!m_values->cookie) missing.push_back("\"cookie\"");
    if (!m_values->host) missing.push_back("\"vrxhost\"");
    if (!m_values->certHash) missing.push_back("\"cert_md5\"");
    return text + ", without the " + ds::listInWords(missing) +
           (missing.size() == 1 ? " line and its value" : " lines and their values");
}

ParamBlockStatus readParamBlock(int fd, int budgetMs, ParamValues* values,
                                std::string* missing) {
    ParamBlockParser parser(values);
    // Values set before the block may complete it without any input.
    if (values->complete()) return ParamBlockStatus::kComplete;
    const long long deadline = monotonicMs() + budgetMs;
    // A byte at a time: what follows the block stays on the descriptor.
    char buf[1];
    for (;;) {
        long long left = deadline - monotonicMs();
        // The time left is recomputed on every pass, so retries after EINTR or EAGAIN never extend
        // the budget.
        if (left <= 0) return ParamBlockStatus::kTimedOut;
        struct pollfd p = {fd, POLLIN, 0};
        int n = DsPollUnlessStopped(&p, 1, (int)left);
        if (n < 0 && errno == ECANCELED) return ParamBlockStatus::kStopped;
        if (n == 0) return ParamBlockStatus::kTimedOut;
        if (n < 0 && errno == EINTR) continue;  // the time left is recomputed
        // A failed wait counts as input: the read tells what is wrong.
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // End of input and a hard read error both go through finish, so a last line without a
        // newline still counts.
        if (got <= 0) {
            ParamBlockStatus status = parser.finish();
            if (status == ParamBlockStatus::kEndedEarly && missing)
                *missing = parser.endedEarlyText();
            return status;
        }
        ParamBlockStatus status = parser.feed(buf, (size_t)got, nullptr);
        if (status != ParamBlockStatus::kNeedMore) return status;
    }
}
