/*
 * Builds, links and checks that a DSStr takes at least 16 bytes.
 */
#include <gtest/gtest.h>

#include "foundation/str.h"

TEST(Smoke, Builds) { EXPECT_EQ(sizeof(DSStr) >= 16, true); }
