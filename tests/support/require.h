// Skipping a test for a missing capability (root, namespaces, a real peer):
// on a developer's machine the test skips with the reason; under CI=true a
// missing capability is a failure, so CI never passes a test it did not run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace qxtest {

inline bool inCi() {
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

}  // namespace qxtest

// Use inside a TEST body or a fixture's SetUp (returns from it).
#define QX_SKIP_UNLESS(cond, reason)                                          \
    do {                                                                      \
        if (!(cond)) {                                                        \
            if (::qxtest::inCi()) {                                           \
                GTEST_FAIL() << "missing under CI: " << (reason);             \
            } else {                                                          \
                GTEST_SKIP() << (reason);                                     \
            }                                                                 \
        }                                                                     \
    } while (0)
