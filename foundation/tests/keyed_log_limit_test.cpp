// The per-key budget of log lines that other parties can cause: the first
// event of a key in a period is written, later ones are counted and summed
// up once, and the table stays bounded however many keys appear.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "foundation/keyed_log_limit.h"

namespace {

constexpr int64_t kPeriod = 60;
constexpr uint64_t kOverflow = KeyedLogLimit::kOverflow;

// One admit and what it must answer.
struct Step {
    int64_t now;
    uint64_t key;
    bool full;          // written in full
    unsigned dueCount;  // summary to write first (0: none)
    uint64_t dueKey;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(KeyedLogLimit, AdmitsTheFirstEventOfAPeriodAndCountsTheRest) {
    const Case cases[] = {
        {"first in full, the rest of the period counted, summary before the next period's first",
         {{0, 7, true, 0, 0},
          {1, 7, false, 0, 0},
          {59, 7, false, 0, 0},
          {60, 7, true, 2, 7},
          {61, 7, false, 0, 0},
          {119, 7, false, 0, 0},
          {500, 7, true, 2, 7}}},
        {"each key has its own budget",
         {{0, 1, true, 0, 0},
          {0, 2, true, 0, 0},
          {1, 1, false, 0, 0},
          {1, 2, false, 0, 0},
          {2, 3, true, 0, 0},
          {3, 1, false, 0, 0}}},
        {"a period with nothing counted has no summary",
         {{0, 5, true, 0, 0}, {100, 5, true, 0, 0}, {160, 5, true, 0, 0}}},
        {"a clock that goes back ends the period",
         {{100, 5, true, 0, 0}, {101, 5, false, 0, 0}, {50, 5, true, 1, 5}}},
    };
    for (const Case& c : cases) {
        KeyedLogLimit limit(kPeriod);
        int i = 0;
        for (const Step& s : c.steps) {
            KeyedLogLimit::Summary due;
            due.count = 99;
            EXPECT_EQ(limit.admit(s.key, s.now, &due), s.full) << c.name << ", step " << i;
            EXPECT_EQ(due.count, s.dueCount) << c.name << ", step " << i;
            if (s.dueCount) {
                EXPECT_EQ(due.key, s.dueKey) << c.name << ", step " << i;
            }
            ++i;
        }
    }
}

TEST(KeyedLogLimit, SummariesComeDueWhenTheirPeriodEndsWithoutAFurtherEvent) {
    KeyedLogLimit limit(kPeriod);
    KeyedLogLimit::Summary due, s;
    EXPECT_EQ(limit.nextDue(), -1);
    EXPECT_TRUE(limit.admit(1, 0, &due));
    EXPECT_EQ(limit.nextDue(), -1);  // nothing counted yet
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(limit.admit(1, 1, &due));
    EXPECT_TRUE(limit.admit(2, 10, &due));
    EXPECT_FALSE(limit.admit(2, 11, &due));
    EXPECT_EQ(limit.nextDue(), 60);

    EXPECT_FALSE(limit.takeDue(59, &s));
    ASSERT_TRUE(limit.takeDue(60, &s));
    EXPECT_EQ(s.key, 1u);
    EXPECT_EQ(s.count, 3u);
    EXPECT_FALSE(limit.takeDue(60, &s));
    EXPECT_EQ(limit.nextDue(), 70);
    ASSERT_TRUE(limit.takeDue(75, &s));
    EXPECT_EQ(s.key, 2u);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(limit.nextDue(), -1);

    // A key whose summary was written starts afresh: its next event is
    // written in full and owes no second summary.
    EXPECT_TRUE(limit.admit(1, 76, &due));
    EXPECT_EQ(due.count, 0u);
    EXPECT_FALSE(limit.takeAny(&s));
}

TEST(KeyedLogLimit, TheEndHandsOutEveryCountStillHeld) {
    KeyedLogLimit limit(kPeriod);
    KeyedLogLimit::Summary due, s;
    limit.admit(4, 0, &due);
    limit.admit(4, 1, &due);
    limit.admit(5, 2, &due);  // nothing counted: no summary
    limit.admit(6, 3, &due);
    limit.admit(6, 3, &due);
    limit.admit(6, 3, &due);
    std::map<uint64_t, unsigned> got;
    while (limit.takeAny(&s))
        got[s.key] += s.count;
    EXPECT_EQ(got, (std::map<uint64_t, unsigned>{{4, 1}, {6, 2}}));
}

TEST(KeyedLogLimit, ManyKeysShareOneOverflowBudget) {
    KeyedLogLimit limit(kPeriod);
    KeyedLogLimit::Summary due;
    unsigned full = 0, summaries = 0;
    // A flood of 1,000 distinct keys, each twice, in one period.
    for (int round = 0; round < 2; ++round) {
        for (uint64_t key = 0; key < 1000; ++key) {
            full += limit.admit(key, 10, &due);
            summaries += due.count != 0;
        }
    }
    EXPECT_EQ(full, KeyedLogLimit::kSlots + 1);
    EXPECT_EQ(summaries, 0u);
    std::map<uint64_t, unsigned> held;
    KeyedLogLimit::Summary s;
    while (limit.takeAny(&s))
        held[s.key] = s.count;
    // The tracked keys counted their second event; everything else went to
    // the overflow: 984 keys twice, less the one event written in full.
    ASSERT_EQ(held.size(), KeyedLogLimit::kSlots + 1);
    for (uint64_t key = 0; key < KeyedLogLimit::kSlots; ++key)
        EXPECT_EQ(held[key], 1u) << key;
    EXPECT_EQ(held[kOverflow], 2 * (1000 - KeyedLogLimit::kSlots) - 1);
}

TEST(KeyedLogLimit, ANewKeyTakesTheSlotOfAnEndedPeriodAndItsSummaryComesFirst) {
    KeyedLogLimit limit(kPeriod);
    KeyedLogLimit::Summary due;
    for (uint64_t key = 0; key < KeyedLogLimit::kSlots; ++key) {
        limit.admit(key, 0, &due);
        limit.admit(key, 0, &due);
    }
    // Later, a key not seen before: no overflow, a slot whose period ended
    // is taken over and what it counted is written first.
    EXPECT_TRUE(limit.admit(1000, kPeriod, &due));
    EXPECT_EQ(due.count, 1u);
    EXPECT_LT(due.key, KeyedLogLimit::kSlots);
    EXPECT_FALSE(limit.admit(1000, kPeriod, &due));
    KeyedLogLimit::Summary s;
    unsigned left = 0;
    while (limit.takeDue(kPeriod, &s)) {
        EXPECT_NE(s.key, kOverflow);
        EXPECT_NE(s.key, 1000u);  // its period runs on
        ++left;
    }
    EXPECT_EQ(left, KeyedLogLimit::kSlots - 1);
}

}  // namespace
