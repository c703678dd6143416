// The lines of a program's log as tests read them: each begins with its
// stamp, the local time to the microsecond ("20261213225837.089699 "),
// then the program with its process and thread ids, the tag and the level
// word, the message and the source piece.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace qxtest {

// The lines of `log` (its last line ends with a newline) that do not begin
// with a stamp.
inline std::vector<std::string> unstampedLogLines(const std::string& log) {
    static const std::regex stamp(R"(^\d{14}\.\d{6} )");
    std::vector<std::string> found;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (!std::regex_search(line, stamp)) found.push_back(line);
        start = end + 1;
    }
    return found;
}

// A whole line of `program` (its module name) with `tagAndWord` ("qxsvc.info")
// and `message`, stamped, with any source piece: a pattern for
// std::regex_search over a log.
inline std::string logLinePattern(const std::string& program, const std::string& tagAndWord,
                                  const std::string& message) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const std::string quoted = std::regex_replace(message, special, R"(\$&)");
    return R"((^|\n)\d{14}\.\d{6} )" + program + R"(\[p\d+\.t\d+\] )" +
           std::regex_replace(tagAndWord, special, R"(\$&)") + " " + quoted +
           R"(( \([^ ()]+:\d+\))?\n)";
}

}  // namespace qxtest
