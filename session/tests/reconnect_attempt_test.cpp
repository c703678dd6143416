// What a reconnect attempt may take: its own bound, cut so that it ends
// before the reconnect period does, and none in the period's last seconds.
#include <gtest/gtest.h>

#include "session/session.h"

namespace {

TEST(ReconnectAttempt, EachAttemptHasItsBoundAndEndsBeforeThePeriod) {
    static_assert(IpsecSession::kReconnectAttemptSeconds == 10, "the table below assumes it");
    static_assert(IpsecSession::kReconnectPeriod == 60 && IpsecSession::kAttemptMarginSeconds == 3,
                  "the table below assumes them");
    struct Case {
        int64_t periodStart;  // 0: the attempt begins the period
        int64_t now;
        int seconds;
    } cases[] = {
        {0, 5000, 10},     {5000, 5000, 10}, {5000, 5020, 10}, {5000, 5047, 10},
        {5000, 5048, 9},   {5000, 5050, 7},  {5000, 5056, 1},  {5000, 5057, 0},
        {5000, 5059, -2},  {5000, 5070, -13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now - c.periodStart);
        EXPECT_EQ(c.seconds, IpsecSession::reconnectAttemptSeconds(c.periodStart, c.now));
    }
}

}  // namespace
