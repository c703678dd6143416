// Evaluates a proxy auto-configuration script with the pacparser fixture
// (tests/pac/pac_eval.py): one FindProxyForURL result per (url, host) pair.
// For GoogleTest tests; the script goes through a temporary file that is
// removed before the function returns.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/list.h"

inline std::vector<std::string> evaluatePac(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& calls) {
    char path[] = "/tmp/pac_eval_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + QX_TESTS_DIR + "/pac/pac_eval.py " + path;
    for (const auto& c : calls) cmd += " '" + c.first + "' '" + c.second + "'";
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[512];
    while (p && fgets(line, sizeof(line), p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    if (p) {
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
}

// A network list for the PAC builders (8 bytes per entry: address and mask
// in network order) whose entries live as long as the list.
struct PacNetworks {
    std::vector<std::vector<unsigned char>> entries;
    DSList list;
    PacNetworks(std::initializer_list<std::pair<const char*, const char*>> nets) {
        entries.reserve(nets.size());
        for (const auto& n : nets) {
            std::vector<unsigned char> e(8);
            inet_pton(AF_INET, n.first, e.data());
            inet_pton(AF_INET, n.second, e.data() + 4);
            entries.push_back(e);
            list.insertTail(entries.back().data());
        }
    }
};
