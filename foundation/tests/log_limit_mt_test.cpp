// The per-packet trace limit: the first lines of each second per call site,
// from any thread, and nothing counted while its level is not logged.
#include "foundation/log_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The default log at `level`, collecting its lines from any thread.
class ThreadedLog {
public:
    explicit ThreadedLog(int level) {
        m_log = DSLogCreate("Corvane Networks", "Quexa", "limittest");
        DSLogSetLevel(m_log, level);
        DSLogSetFormatFlags(m_log, 0);
        DSLogSetCallBack(m_log, &ThreadedLog::collect);
        DSLogSetUserInfo(m_log, this);
        DSLogSetDefault(m_log);
    }
    ~ThreadedLog() { DSLogSetDefault(nullptr); }
    void setLevel(int level) { DSLogSetLevel(m_log, level); }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_mutex);
        int n = 0;
        for (const std::string& l : m_lines)
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }

private:
    static int collect(DSLog*, int, int, const char* line, void* info) {
        ThreadedLog* self = static_cast<ThreadedLog*>(info);
        std::lock_guard<std::mutex> hold(self->m_mutex);
        self->m_lines.push_back(line);
        return 0;
    }
    DSLog* m_log;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

void tracePackets(int n) {
    for (int i = 0; i < n; ++i)
        DS_LOG_LIMITED("test", 50, "packet %d", i);
}

TEST(LogTraceLimit, ASiteWritesTheFirstLinesOfEachSecondFromEveryThread) {
    ThreadedLog log(50);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(tracePackets, 20000);
    for (std::thread& t : threads)
        t.join();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    const int written = log.count("packet ");
    EXPECT_GE(written, static_cast<int>(LogRateLimit::kLinesPerSecond));
    // The seconds the run touched, one more for a start inside a second.
    EXPECT_LE(written, static_cast<int>(LogRateLimit::kLinesPerSecond * (seconds + 2)));
}

TEST(LogTraceLimit, NothingIsCountedWhileTheLevelIsNotLogged) {
    ThreadedLog log(30);
    for (int i = 0; i < 100; ++i)
        DS_LOG_LIMITED("test", 50, "unlogged %d", i);
    log.setLevel(50);
    for (int i = 0; i < 3; ++i)
        DS_LOG_LIMITED("test", 50, "unlogged %d", i);
    EXPECT_EQ(log.count("unlogged "), 3);
    EXPECT_EQ(log.count("suppressed"), 0);
}

}  // namespace
