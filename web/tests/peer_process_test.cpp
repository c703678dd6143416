// PeerProcess's own bounds: a peer that does not end, or never says READY,
// holds the test no longer than its bound, fails it with a message that
// names the peer and what did not come, and goes with what it started.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/child_wait.h"
#include "tests/support/load_margin.h"
#include "tests/support/process_end.h"
#include "web/tests/peer_process.h"

namespace {

using ::testing::HasSubstr;

// The failures that `body` reports, taken instead of failing this test.
template <typename Body>
std::vector<std::string> failuresOf(Body body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i)
        messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

double now() { return qxtest::monotonicMs() / 1000.0; }

TEST(PeerProcessBounds, APeerThatIgnoresSigtermIsKilledWithWhatItStartedAndNamed) {
    PeerProcess peer;
    ASSERT_TRUE(peer.start({"support/stubborn_peer.py"}));
    const pid_t pid = peer.pid();
    const pid_t child = atoi(peer.value("CHILD").c_str());
    ASSERT_GT(child, 0);
    peer.setStopSeconds(1);
    const double start = now();
    const std::vector<std::string> failures = failuresOf([&] { peer.stop(); });
    // Its bound, then the kill and its wait.
    EXPECT_LT(now() - start, 1 + qxtest::kLoadMarginSeconds);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("peer support/stubborn_peer.py (pid " + std::to_string(pid) +
                                       ") did not end within 1 s of SIGTERM; killed"));
    EXPECT_TRUE(qxtest::waitForProcessEnd(child)) << "the peer's child outlived it";
}

TEST(PeerProcessBounds, APeerThatNeverSaysReadyFailsItsStartAndGoes) {
    PeerProcess peer;
    bool started = true;
    const double start = now();
    const std::vector<std::string> failures =
        failuresOf([&] { started = peer.start({"support/stubborn_peer.py", "--silent"}, 1); });
    EXPECT_LT(now() - start, 1 + qxtest::kLoadMarginSeconds);
    EXPECT_FALSE(started);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("peer support/stubborn_peer.py --silent (pid "));
    EXPECT_THAT(failures[0], HasSubstr(") printed no READY within 1 s"));
    const pid_t child = atoi(peer.value("CHILD").c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(qxtest::waitForProcessEnd(child)) << "the peer's child outlived it";
    EXPECT_EQ(peer.pid(), -1);
}

// A peer that cannot run here ends before READY: no failure of the
// fixture's own, the caller decides (a skip outside CI, say).
TEST(PeerProcessBounds, APeerThatEndsBeforeReadyLeavesTheVerdictToTheCaller) {
    PeerProcess peer;
    bool started = true;
    const std::vector<std::string> failures =
        failuresOf([&] { started = peer.start({"proxy/proxies.py", "no-such-proxy"}); });
    EXPECT_FALSE(started);
    EXPECT_TRUE(failures.empty()) << failures[0];
    EXPECT_THAT(peer.why(), HasSubstr("peer proxy/proxies.py no-such-proxy (pid "));
    EXPECT_THAT(peer.why(), HasSubstr(") ended before it printed READY"));
}

}  // namespace
