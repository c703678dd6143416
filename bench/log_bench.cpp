// Cost of logging: a call below the threshold (nothing is formatted),
// against formatting the same message; and written lines per second with
// one and eight threads, against bare write() calls of lines of the same
// size. Interleaved; the ratios (ours / baseline speed) are reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "tests/support/temp_dir.h"

#include "bench_run.h"

namespace {

class BenchLog {
public:
    BenchLog() {
        log = DSLogCreate("Corvane Networks", "Quexa", "bench");
        DSLogSetLogDir(log, dir.path().c_str());
        DSLogSetMaxSize(log, 1 << 30);  // no rotation inside a run
        DSLogOpenWithBaseDir(log, false);
        DSLogSetLevel(log, 30);
        DSLogSetDefault(log);
    }
    ~BenchLog() {
        DSLogClose(log);
        DSLogSetDefault(nullptr);
    }
    qxtest::TempDir dir{"qxlogbench"};  // goes with the log's files, after the close
    DSLog* log;
};

BenchLog& benchLog() {
    static BenchLog instance;
    return instance;
}

void BM_LogBelowThreshold(benchmark::State& state) {
    benchLog();
    int packet = 0;
    for (auto _ : state) {
        DS_LOG("ipsec", 50, "packet %d of %zu bytes from %s", ++packet, sizeof(packet), "gw");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogBelowThreshold);

// Baseline: what formatting the same message alone would cost.
void BM_FormatBaseline(benchmark::State& state) {
    char buf[256];
    int packet = 0;
    for (auto _ : state) {
        snprintf(buf, sizeof(buf), "packet %d of %zu bytes from %s", ++packet, sizeof(packet),
                 "gw");
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_FormatBaseline);

void BM_LogLines(benchmark::State& state) {
    DSLog* log = benchLog().log;
    int n = 0;
    for (auto _ : state)
        DSLogWriteFormat(log, "session", 30, __FILE__, __LINE__, "thread %d line %d of the run",
                         state.thread_index(), ++n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: one write() per line of about the same size, same file.
void BM_WriteBaseline(benchmark::State& state) {
    int fd = DSLogGetFileDescriptor(benchLog().log);
    std::string line =
        "20260102030405.123456 bench[p1234.t1234] session.info thread 0 line 1 of the run "
        "(log_bench.cpp:70)\n";
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteBaseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run("log_bench", argc, argv, {0.2, 3, true});
    if (!run.execute()) return 1;
    run.speedRatio("below_threshold_vs_snprintf", "BM_LogBelowThreshold", "BM_FormatBaseline");
    for (const char* t : {"1", "8"})
        run.speedRatio(std::string("lines_") + t + "_threads_vs_write",
                       std::string("BM_LogLines/threads:") + t,
                       std::string("BM_WriteBaseline/threads:") + t);
    return run.finish();
}
