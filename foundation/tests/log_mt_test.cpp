// The logging library under several writing threads: whole lines, and
// re-opening and rotation while others write, without a line ever landing
// in a descriptor that something else owns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/tests/log_test_util.h"

namespace {

// A fixed start second for the test clock, which the test advances by hand to trigger the log's
// per-second checks.
constexpr long long kSecond = 1767323045;

class LogThreads : public ::testing::Test {
protected:
    void SetUp() override {
        TestClock::install(kSecond, 0);
        log = DSLogCreate("Corvane Networks", "Quexa", "qxmt");
        ASSERT_NE(log, nullptr);
        DSLogSetLogDir(log, dir.path().c_str());
        // A descriptor above 2 means the log writes to its own file and not to a standard stream.
        ASSERT_GT(DSLogOpenWithBaseDir(log, false), 2);
        // With time stamps on, the file is checked only on the first line of a new second, not on
        // every line.
        DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag);
        live = dir / "qxmt.log";
        old = dir / "qxmt.old";
    }
    void TearDown() override {
        DSLogClose(log);
        DSLogDeallocate(log);
        // Restores the real clock so that later tests do not inherit the fake one.
        DSLogSetClockForTesting(nullptr);
    }
    // Every line reads "<stamp> w.error thread <t> line <n>".
    static void checkWholeLines(const std::string& text, std::map<int, int>* lastPerThread) {
        for (const std::string& line : splitLines(text)) {
            int t = -1, n = -1;
            char tail = 0;
            // %*s skips the stamp. A count of exactly 2 means the text ended right after the line
            // number; any trailing character would fill tail and make the count 3.
            int matched = sscanf(line.c_str(), "%*s w.error thread %d line %d%c", &t, &n, &tail);
            ASSERT_EQ(matched, 2) << "torn line: " << line;
            if (lastPerThread) {
                // Each thread's numbers must rise. A thread missing from the map starts at 0,
                // which is below its first line, 1.
                EXPECT_GT(n, (*lastPerThread)[t]) << line;
                (*lastPerThread)[t] = n;
            }
        }
    }

    TempDir dir;
    DSLog* log = nullptr;
    std::string live, old;
};

TEST_F(LogThreads, EightWritersProduceWholeLinesInOrder) {
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([this, t] {
            // Eight threads write 2000 numbered lines each, and nothing limits the size. The test
            // expects all 16000 lines, each one whole, with every thread's last number at 2000.
            for (int n = 1; n <= kLines; ++n)
                DSLogWriteFormat(log, "w", 10, nullptr, 0, "thread %d line %d", t, n);
        });
    for (std::thread& w : writers) w.join();
    std::string text = readFile(live);
    std::map<int, int> last;
    checkWholeLines(text, &last);
    EXPECT_EQ(splitLines(text).size(), (size_t)(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kLines);
}

TEST_F(LogThreads, ReopenAndRotationNeverWriteIntoForeignDescriptors) {
    // An 8192-byte maximum makes rotations frequent while the four writers loop.
    DSLogSetMaxSize(log, 8192);
    const int fd = DSLogGetFileDescriptor(log);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &stop] {
            for (int n = 1; !stop.load(); ++n)
                DSLogWriteFormat(log, "w", 10, nullptr, 0, "thread %d line %d", t, n);
        });
    // Takes every descriptor number that becomes free, as another part of
    // the program would.
    std::string victim = dir / "victim";
    // Two threads open and close a file in a loop, so any descriptor number the log briefly frees
    // is quickly taken. If the log then wrote to that number, its text would appear in the victim
    // file.
    for (int v = 0; v < 2; ++v)
        threads.emplace_back([&] {
            while (!stop.load()) {
                int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd >= 0) close(fd);
            }
        });
    testing::internal::CaptureStderr();  // the re-opening messages
    for (int round = 0; round < 1000; ++round) {
        // Every other round removes the live file, which forces a re-open at the next new second.
        // The other rounds only advance time, which leaves room for size checks and rotations.
        if (round % 2 == 0) unlink(live.c_str());
        TestClock::seconds += 1;  // the next line checks the file
        // Gives the writers time to write a line in the new second before the descriptor is
        // compared.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // The log keeps its descriptor number across every re-open.
        if (DSLogGetFileDescriptor(log) != fd) {
            ADD_FAILURE() << "descriptor moved from " << fd;
            break;
        }
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    testing::internal::GetCapturedStderr();
    // The victim file must stay empty, and both the live file and the rotated file must hold only
    // whole lines. Order is not checked here.
    EXPECT_EQ(readFile(victim), "");
    checkWholeLines(readFile(live), nullptr);
    checkWholeLines(readFile(old), nullptr);
    EXPECT_TRUE(DSLogIsOpened(log));
}

}  // namespace
