// Evaluates a proxy auto-configuration script with the pacparser fixture
// (tests/pac/pac_eval.py): one FindProxyForURL result per (url, host) pair.
// For GoogleTest tests; the script goes through a temporary file that is
// removed before the function returns.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/list.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/python_child.h"
#include "tests/support/temp_dir.h"

inline std::vector<std::string> evaluatePac(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string path = qxtest::tempBase() + "/pac_eval_XXXXXX";
    int fd = mkstemp(&path[0]);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
    std::vector<std::string> args = {std::string(QX_TESTS_DIR) + "/pac/pac_eval.py", path};
    for (const auto& c : calls) {
        args.push_back(c.first);
        args.push_back(c.second);
    }
    // The evaluator answers at once (pacparser's start included); the
    // margin is for a busy machine.
    std::string text;
    qxtest::PythonChild child = qxtest::startPython(args, false);
    EXPECT_GE(child.pid, 0) << (child.failure ? child.failure : "");
    if (child.pid >= 0) {
        if (!qxtest::readToEndWithin(child.out, qxtest::kLoadMarginSeconds, &text))
            ADD_FAILURE() << "tests/pac/pac_eval.py gave no end of its answers within "
                          << qxtest::kLoadMarginSeconds << " s";
        close(child.out);
        const int status =
            qxtest::awaitChild(child.pid, "tests/pac/pac_eval.py", qxtest::kLoadMarginSeconds);
        EXPECT_EQ(status, 0);
    }
    unlink(path.c_str());
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    if (at < text.size()) out.push_back(text.substr(at));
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
