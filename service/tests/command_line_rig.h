// Pieces shared by the tests of what qxsvc's command line shows: argument
// words laid out as the kernel lays them out, and whether the running
// kernel lets a process show a copy of its command line.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

#include "tests/support/file_text.h"

namespace qxsvc_test {

// The argument words as the kernel lays them out: one after the other in
// one area, each ended by a zero byte.
struct ArgumentArea {
    explicit ArgumentArea(const std::vector<std::string>& args) {
        for (const std::string& a : args)
            bytes.insert(bytes.end(), a.c_str(), a.c_str() + a.size() + 1);
        size_t at = 0;
        for (const std::string& a : args) {
            argv.push_back(bytes.data() + at);
            at += a.size() + 1;
        }
        argv.push_back(nullptr);
    }
    int argc() const { return (int)argv.size() - 1; }
    // The area as /proc/<pid>/cmdline shows it, zero bytes as '0'.
    std::string shown() const {
        std::string out(bytes.begin(), bytes.end());
        for (char& c : out)
            if (c == '\0')
                c = '0';
        return out;
    }
    std::vector<char> bytes;
    std::vector<char*> argv;
};

// Whether a process started here (set-uid root or not) may point the
// kernel at a copy of its command line: the kernel takes PR_SET_MM_MAP
// (built with checkpoint/restore; no privilege needed), or this process
// holds CAP_SYS_RESOURCE for the single bounds.
inline bool kernelShowsCopies() {
    unsigned int size = 0;
    if (prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)&size, 0, 0) == 0 && size == 104)
        return true;
    const std::string status = qxtest::readFile("/proc/self/status");
    const size_t at = status.find("CapEff:\t");
    if (at == std::string::npos) return false;
    const unsigned long long effective = strtoull(status.c_str() + at + 8, nullptr, 16);
    const int capSysResource = 24;
    return effective & (1ULL << capSysResource);
}

}  // namespace qxsvc_test
