// Whether a process of a test's has ended, seen through /proc: gone, or a
// zombie that its parent has not reaped yet (the grandchildren a test's
// scripts leave are reaped by whoever adopted them, not by the test); and
// the pid such a script writes down.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "tests/support/file_text.h"
#include "tests/support/load_margin.h"

namespace qxtest {

// Waits (a busy machine's margin at most) until `pid` has ended; false
// when it still runs then.
inline bool waitForProcessEnd(pid_t pid) {
    for (int i = 0; i < kLoadMarginSeconds * 100; ++i) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0))
            return true;
        usleep(10000);
    }
    return false;
}

// Waits (a busy machine's margin at most) until the file at `path` holds
// something, a pid that a test's script wrote there; that pid, or 0 when
// none came.
inline pid_t waitForPidFile(const std::string& path) {
    for (int i = 0; i < kLoadMarginSeconds * 100 && readFile(path).empty(); ++i)
        usleep(10000);
    return static_cast<pid_t>(atoi(readFile(path).c_str()));
}

}  // namespace qxtest
