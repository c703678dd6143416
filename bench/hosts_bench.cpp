// The hosts file rewrite of a session (the marked block at the top, the
// former lines after it, the backup, the rename into place) of a
// 100,000-line hosts file, next to a plain read-and-write copy of the same
// file, measured in the same run, interleaved.
//
// The files live in a directory of the benchmark's own: a tmpfs mounted on
// /tmp inside a private mount namespace, so the real /etc is never touched
// and nothing is left behind even when the run is killed. (On a tmpfs the
// rewrite's fsync calls cost nothing; the plain copy does none either.)
// Without a private mount namespace (not root) the benchmark says so and
// skips.
//
// Usage: hosts_bench [--smoke] [benchmark flags]
//   --smoke  a short run of every case; ratios are printed, not gated.
// Prints "RATIO hosts_bench rewrite_vs_copy <value> <=2.0"; without --smoke
// exits 1 when the ratio misses it or a case is missing. The rewrite must
// also allocate a fixed small number of times, whatever the line count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "session/sysdeps.h"

#include "alloc_counter.h"
#include "recording_reporter.h"

namespace {

constexpr int kLines = 100000;
constexpr double kMaxRatio = 2.0;
// Allocations of one rewrite: the read buffer, the block text and a few
// for the proxy and path texts; a per-line allocation would show as 100,000.
constexpr double kMaxAllocsPerRewrite = 16;

std::string g_dir;
size_t g_bytes = 0;

std::string at(const char* name) { return g_dir + "/" + name; }

double seconds(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

bool writeHostsFile() {
    std::string text;
    text.reserve(kLines * 40);
    char line[96];
    for (int i = 0; i < kLines; ++i) {
        int n = snprintf(line, sizeof line, "10.%d.%d.%d\thost%06d.lab.example.test h%06d\n",
                         i >> 16 & 255, i >> 8 & 255, i & 255, i, i);
        text.append(line, static_cast<size_t>(n));
    }
    int fd = open(at("hosts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    g_bytes = text.size();
    return close(fd) == 0 && ok;
}

// A private /tmp on a tmpfs of this process's own mount namespace.
bool makeWorkspace(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("no private mount namespace: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qx-hosts-bench", "/tmp", "tmpfs", 0, "size=65536k,mode=0700") != 0) {
        *why = std::string("no private tmpfs: ") + strerror(errno);
        return false;
    }
    char tmpl[] = "/tmp/hosts-bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    g_dir = tmpl;
    if (!writeHostsFile()) {
        *why = "cannot write the hosts file";
        return false;
    }
    return true;
}

void removeWorkspace() {
    for (const char* f : {"hosts", "copy", "crvn-qx-hosts.bak", "crvn-qx-hosts.new"})
        unlink(at(f).c_str());
    rmdir(g_dir.c_str());
    umount2("/tmp", MNT_DETACH);
}

void BM_HostsRewrite(benchmark::State& state) {
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    inet_pton(AF_INET, "198.18.0.7", &gw.sin_addr);
    unsigned long allocs = 0;
    for (auto _ : state) {
        timespec t0, t1;
        unsigned long before = g_allocs.load();
        clock_gettime(CLOCK_MONOTONIC, &t0);
        bool ok = sysdeps::addHostsEntriesIn(g_dir.c_str(), reinterpret_cast<sockaddr*>(&gw),
                                             "gw.example.test", nullptr, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        allocs += g_allocs.load() - before;
        if (!ok) {
            state.SkipWithError("the rewrite failed");
            break;
        }
        state.SetIterationTime(seconds(t0, t1));
        sysdeps::restoreDnsSettingsIn(g_dir.c_str());  // back to the original, untimed
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
    state.counters["allocs_per_rewrite"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// Baseline: read the file whole and write it to a new file.
void BM_PlainCopy(benchmark::State& state) {
    std::string src = at("hosts"), dst = at("copy");
    for (auto _ : state) {
        unlink(dst.c_str());
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(in, &st);
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(st.st_size)));
        ssize_t n = read(in, buf, static_cast<size_t>(st.st_size));
        close(in);
        int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ok = n == st.st_size && write(out, buf, static_cast<size_t>(n)) == n;
        ok = close(out) == 0 && ok;
        free(buf);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (!ok) {
            state.SkipWithError("the copy failed");
            break;
        }
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

// Best rates and the rewrite's allocation counter.
class HostsReporter : public BestRateReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("allocs_per_rewrite");
            if (r.run_type == Run::RT_Iteration && it != r.counters.end())
                maxAllocs = std::max(maxAllocs, static_cast<double>(it->second));
        }
        BestRateReporter::ReportRuns(runs);
    }
    double maxAllocs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    if (smoke) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    std::string why;
    if (!makeWorkspace(&why)) {
        printf("hosts_bench: skipped: %s\n", why.c_str());
        if (!g_dir.empty()) removeWorkspace();
        return 0;
    }
    double minTime = smoke ? 0.05 : 0.5;
    int reps = smoke ? 1 : 9;
    benchmark::RegisterBenchmark("BM_HostsRewrite", BM_HostsRewrite)
        ->MinTime(minTime)->Repetitions(reps)->UseManualTime();
    benchmark::RegisterBenchmark("BM_PlainCopy", BM_PlainCopy)
        ->MinTime(minTime)->Repetitions(reps)->UseManualTime();

    HostsReporter reporter;
    runInterleaved(argc, argv, &reporter);
    removeWorkspace();

    int status = 0;
    double rewrite = reporter.rates["BM_HostsRewrite"], copy = reporter.rates["BM_PlainCopy"];
    if (rewrite <= 0 || copy <= 0) {
        printf("hosts_bench: a case is missing\n");
        return 1;
    }
    double ratio = copy / rewrite;  // time of a rewrite over time of a copy
    printf("hosts rewrite of %d lines (%zu bytes): %.2f ms, plain copy %.2f ms\n", kLines, g_bytes,
           g_bytes / rewrite * 1e3, g_bytes / copy * 1e3);
    printf("RATIO hosts_bench rewrite_vs_copy %.3f <=%.1f\n", ratio, kMaxRatio);
    printf("allocations per rewrite: %.0f (at most %.0f)\n", reporter.maxAllocs, kMaxAllocsPerRewrite);
    if (reporter.maxAllocs > kMaxAllocsPerRewrite) status = 1;
    if (!smoke && ratio > kMaxRatio) status = 1;
    return status;
}
