// The parameter block that the Java side writes to a program's standard
// input: lines that alternate between a key and a value, the key first.
// The keys "cookie", "vrxhost" and "cert_md5" (compared whole) give the
// session cookie, the gateway host and the certificate pin; a value under
// any other key is dropped.
//
// Rules:
// - Only a real newline ends a line and is removed; a last line without
//   one keeps every byte (a key with a trailing blank or '\r' is no key).
// - A line holds at most kParamLineMax bytes; a longer one ends the block
//   with kLineTooLong instead of being split into two lines.
// - After every line the block is complete when all three values are set
//   (values set before the block count); after the twelfth line it fails.
//   End of input fails an incomplete block at once (kEndedEarly), and the
//   parser says which line was missing.
// - The whole block must arrive within one budget (30 s for the programs)
//   counted on the monotonic clock from the start; an interrupted wait is
//   resumed with the time left. The descriptor is read a byte at a time:
//   bytes after the line that completes the block are left on it (qxsvc
//   reads a proxy password there).
//
// Contract: ParamBlockParser is pure (bytes in, status out) so that a fuzz
// target can drive it; readParamBlock adds the reading. One thread.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>

constexpr size_t kParamLineMax = 16 * 1024;
constexpr int kParamMaxLines = 12;

struct ParamValues {
    std::optional<std::string> cookie;
    std::optional<std::string> host;
    std::optional<std::string> certHash;

    bool complete() const { return cookie && host && certHash; }
};

// kStopped: the process's stop request (foundation/stop_request.h) ended
// the wait.
enum class ParamBlockStatus {
    kNeedMore,
    kComplete,
    kTooManyLines,
    kEndedEarly,  // the input ended before the block was complete
    kLineTooLong,
    kTimedOut,
    kStopped
};

class ParamBlockParser {
public:
    // `values` holds what was set before the block; the parser adds to it.
    explicit ParamBlockParser(ParamValues* values) : m_values(values) {}

    // Takes bytes of input; stops at the first line that ends the block and
    // reports in *used how many bytes it took.
    ParamBlockStatus feed(const char* data, size_t len, size_t* used);
    // End of input: a last line without a newline still counts.
    ParamBlockStatus finish();
    // After kEndedEarly: what was missing, as "the input ended after line
    // 4, without the "cert_md5" line and its value".
    std::string endedEarlyText() const;

private:
    ParamBlockStatus takeLine(std::string&& line);

    ParamValues* m_values;
    std::string m_partial;
    std::string m_key;
    int m_lines = 0;
    bool m_haveKey = false;
    bool m_tooLong = false;
};

// Reads a block from `fd` within budgetMs milliseconds into *values; on
// kEndedEarly *missing (when given) says what was missing.
ParamBlockStatus readParamBlock(int fd, int budgetMs, ParamValues* values,
                                std::string* missing = nullptr);
