// The loopback test's thread hands its listener's port over to the main
// thread (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include "diag/checks.h"

namespace qxdiag {
namespace {

TEST(LoopbackTest, ConnectsToItsOwnListenerEveryTime) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(loopbackTest(), 0) << "run " << i;
}

}  // namespace
}  // namespace qxdiag
