/*
 * Checks that DsSessionIdTable gives 5000 live objects nonzero, distinct ids that each map back to
 * their object, and that id 0 or a removed id finds nothing.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "control/session_ids.h"

namespace {

TEST(SessionIds, RandomNonZeroAndUniqueAmongTheLive) {
    DsSessionIdTable<int> table;
    std::vector<int> objects(5000);
    std::set<unsigned int> seen;
    for (int& o : objects) {
        unsigned int id = table.add(&o);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_EQ(table.find(id), &o);
    }
    EXPECT_EQ(table.size(), objects.size());
    // Not a counter and not an address: consecutive ids are unrelated.
    std::vector<unsigned int> ids(seen.begin(), seen.end());
    // seen is sorted, so this is the spread from lowest to highest id; a counter would span about
    // 5000 and element addresses about 20000 bytes.
    EXPECT_GT(ids.back() - ids.front(), 0x10000000u);
    EXPECT_EQ(table.find(0), nullptr);

    unsigned int gone = *seen.begin();
    table.remove(gone);
    EXPECT_EQ(table.find(gone), nullptr);
    EXPECT_EQ(table.size(), objects.size() - 1);
}

}  // namespace
