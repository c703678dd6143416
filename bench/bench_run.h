// The run of one benchmark binary, the same for every bench/*_bench.cpp:
//
//   <bench> --smoke [benchmark flags]   every case once, briefly (a second or
//       two in all). Allocation checks hold; ratios are printed but not
//       gated. Exit status 1 only for a failed run (a case that reported an
//       error) or a failed allocation check. The test command runs this.
//   <bench> [benchmark flags]           the full set, each case `repetitions`
//       times for `minTime` seconds, in random order when `interleave` (a
//       change in the machine's load then hits a baseline and its rival
//       alike). Exit status 1 also when a gated ratio misses its target or
//       a case that a ratio names did not run. scripts/bench.sh runs this.
//
// Every ratio is printed on a line of its own,
//   RATIO <bench> <case> <value> <op><target>     e.g. ">=0.90"
//   RATIO <bench> <case> <value> reported         (printed, never gated)
// which scripts/bench.sh gathers into one table. Case names are fixed words
// (no library version text, no timing suffixes).
//
// The timing of a run comes from the command line that BenchRun builds, so
// benchmarks must not set MinTime() or Repetitions() themselves: those would
// override the smoke run's short timing. Results are keyed by
// "function[/args][/threads:N]", e.g. "BM_Qxp/1/0" or
// "BM_Encapsulate/cipher:2/hmac:2/compr:0/bytes:1400", whatever the timing.
//
// Used from main() on one thread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qxbench {

struct Timing {
    double minTime;    // seconds per repetition of a case, full run
    int repetitions;   // of each case, full run; the best one counts
    bool interleave;   // repetitions of all cases in random order
};

// What a case achieved over its repetitions.
struct CaseResult {
    double bestBytesPerSecond = 0;  // SetBytesProcessed, best repetition
    double bestItemsPerSecond = 0;  // SetItemsProcessed, best repetition
    double bestSeconds = 0;         // adjusted real time per iteration, best
    double allocsPerPacket = -1;    // "allocs_per_packet" counter, worst; -1 none
    bool failed = false;
    std::string error;
};

class CaseReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the lines are read back by scripts/bench.sh.
    CaseReporter() : ConsoleReporter(OO_Tabular) {}

    std::map<std::string, CaseResult> cases;

    static std::string key(const Run& r) {
        std::string k = r.run_name.function_name;
        if (!r.run_name.args.empty()) k += "/" + r.run_name.args;
        if (!r.run_name.threads.empty()) k += "/" + r.run_name.threads;
        return k;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            CaseResult& c = cases[key(r)];
            if (r.error_occurred) {
                c.failed = true;
                c.error = r.error_message;
                continue;
            }
            auto counter = [&](const char* name) {
                auto it = r.counters.find(name);
                return it == r.counters.end() ? -1.0 : static_cast<double>(it->second);
            };
            c.bestBytesPerSecond = std::max(c.bestBytesPerSecond, counter("bytes_per_second"));
            c.bestItemsPerSecond = std::max(c.bestItemsPerSecond, counter("items_per_second"));
            const double seconds = r.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (seconds > 0 && (c.bestSeconds == 0 || seconds < c.bestSeconds))
                c.bestSeconds = seconds;
            c.allocsPerPacket = std::max(c.allocsPerPacket, counter("allocs_per_packet"));
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

class BenchRun {
public:
    // `bench` is the binary's name as RATIO lines show it.
    BenchRun(const char* bench, int argc, char** argv, Timing full) : m_bench(bench) {
        int first = 1;
        if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
            m_smoke = true;
            first = 2;
        }
        const Timing t = m_smoke ? Timing{0.005, 1, false} : full;
        m_flags.push_back("--benchmark_min_time=" + std::to_string(t.minTime));
        m_flags.push_back("--benchmark_repetitions=" + std::to_string(t.repetitions));
        if (t.interleave) m_flags.push_back("--benchmark_enable_random_interleaving=true");
        // Ours first: flags given on the command line come later and win.
        m_args.push_back(argv[0]);
        for (std::string& f : m_flags) m_args.push_back(&f[0]);
        for (int i = first; i < argc; ++i) m_args.push_back(argv[i]);
    }

    bool smoke() const { return m_smoke; }

    // Runs every registered case. False when the command line was refused.
    bool execute() {
        int argc = static_cast<int>(m_args.size());
        std::vector<char*> argv = m_args;
        argv.push_back(nullptr);
        benchmark::Initialize(&argc, argv.data());
        if (benchmark::ReportUnrecognizedArguments(argc, argv.data())) {
            m_failed = true;
            return false;
        }
        benchmark::RunSpecifiedBenchmarks(&m_reporter);
        benchmark::Shutdown();
        for (const auto& c : m_reporter.cases) {
            if (c.second.failed) {
                std::printf("FAILED RUN %s %s: %s\n", m_bench, c.first.c_str(),
                            c.second.error.c_str());
                m_failed = true;
            }
        }
        return true;
    }

    const std::map<std::string, CaseResult>& cases() const { return m_reporter.cases; }

    // The case's result; null (and, in the full run, a failure) when it did
    // not run or failed.
    const CaseResult* find(const std::string& key) {
        auto it = m_reporter.cases.find(key);
        if (it != m_reporter.cases.end() && !it->second.failed) return &it->second;
        if (it == m_reporter.cases.end()) {
            std::printf("MISSING %s %s: the case did not run\n", m_bench, key.c_str());
            if (!m_smoke) m_failed = true;
        }
        return nullptr;
    }

    // Work per second of a case: bytes, else items, else iterations.
    double speed(const std::string& key) {
        const CaseResult* c = find(key);
        if (!c) return 0;
        if (c->bestBytesPerSecond > 0) return c->bestBytesPerSecond;
        if (c->bestItemsPerSecond > 0) return c->bestItemsPerSecond;
        return c->bestSeconds > 0 ? 1 / c->bestSeconds : 0;
    }

    // Prints a ratio; in the full run a miss of the target fails. `op` is
    // ">=" or "<=".
    void gate(const std::string& name, double value, const char* op, double target) {
        const bool met = std::strcmp(op, "<=") == 0 ? value <= target : value >= target;
        std::printf("RATIO %s %s %.3f %s%.2f\n", m_bench, name.c_str(), value, op, target);
        if (!met && !m_smoke) m_failed = true;
    }

    // Prints a ratio that has no target.
    void report(const std::string& name, double value) {
        std::printf("RATIO %s %s %.3f reported\n", m_bench, name.c_str(), value);
    }

    // speed(ours) / speed(baseline), gated (or reported when op is null).
    // A case that did not run prints nothing here (find() said why).
    void speedRatio(const std::string& name, const std::string& ours, const std::string& base,
                    const char* op = nullptr, double target = 0) {
        const double o = speed(ours), b = speed(base);
        if (o <= 0 || b <= 0) return;
        if (op) gate(name, o / b, op, target);
        else report(name, o / b);
    }

    // Every case whose key starts with `prefix` and that counts allocations
    // must stay at or below `limit` allocations per packet, in both runs.
    void checkAllocations(const std::string& prefix, double limit) {
        for (const auto& c : m_reporter.cases) {
            if (c.first.compare(0, prefix.size(), prefix) != 0 || c.second.allocsPerPacket < 0)
                continue;
            if (c.second.allocsPerPacket > limit) {
                std::printf("ALLOCATES %s %s: %g allocations per packet (limit %g)\n", m_bench,
                            c.first.c_str(), c.second.allocsPerPacket, limit);
                m_failed = true;
            }
        }
    }

    // The exit status of the binary.
    int finish() const {
        std::printf("%s %s: %s\n", m_bench, m_smoke ? "smoke run" : "full run",
                    m_failed ? "FAILED" : "ok");
        return m_failed ? 1 : 0;
    }

private:
    const char* m_bench;
    bool m_smoke = false;
    bool m_failed = false;
    std::vector<std::string> m_flags;  // not changed once m_args points into it
    std::vector<char*> m_args;
    CaseReporter m_reporter;
};

}  // namespace qxbench
