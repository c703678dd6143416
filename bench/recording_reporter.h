// Older reporter helpers, kept for benchmarks written against them; new
// benchmarks use bench_run.h (the smoke and full runs, RATIO lines).
// Console reporters that keep what a benchmark binary checks after the run:
// RecordingReporter each run's adjusted real time and its
// "allocs_per_packet" counter; BestRateReporter each benchmark's best
// bytes per second over its repetitions (the run least disturbed by other
// load). runInterleaved runs the benchmarks in random order, so that a
// change in the machine's load hits a baseline and its rival alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            auto it = r.counters.find("allocs_per_packet");
            if (it != r.counters.end()) allocs[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> allocs;
};

class BestRateReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by "function" or "function/args", e.g. "BM_Qxp/0/1".
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            rates[name] = std::max(rates[name], static_cast<double>(it->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline void runInterleaved(int argc, char** argv, benchmark::BenchmarkReporter* reporter) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    benchmark::Initialize(&argc, args.data());
    benchmark::RunSpecifiedBenchmarks(reporter);
}
