// Helpers shared by the logging tests: a temporary directory that removes
// itself, whole-file reads and a settable test clock for DSLog.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

// A temporary directory that removes itself.
class TempDir : public qxtest::TempDir {
public:
    TempDir() : qxtest::TempDir("qxlogtest") {}
};

using qxtest::readFile;

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A clock for DSLog that stands still until a test moves it.
struct TestClock {
    static std::atomic<long long> seconds;
    static std::atomic<long> micros;
    static void read(struct timeval* tv) {
        tv->tv_sec = (time_t)seconds.load();
        tv->tv_usec = (suseconds_t)micros.load();
    }
    static void install(long long s, long us) {
        seconds.store(s);
        micros.store(us);
        DSLogSetClockForTesting(&TestClock::read);
    }
};
inline std::atomic<long long> TestClock::seconds{0};
inline std::atomic<long> TestClock::micros{0};
