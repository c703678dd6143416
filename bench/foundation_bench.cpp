// Baselines for the foundation's core types, each next to the standard
// library's (or libc's) counterpart measured in the same run, interleaved.
// The ratios (ours / baseline speed) are reported, not gated.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/hash.h"
#include "foundation/mempool.h"
#include "foundation/str.h"

#include "bench_run.h"

namespace {

const char kChunk[] = "Set-Cookie: a=b;";  // 16 bytes

// Appends 16-byte pieces until the text holds state.range(0) bytes.
void BM_StrAppend(benchmark::State& state) {
    // The bytes reported are pieces × 16, which equals the argument exactly because every
    // registered argument is a multiple of 16. For example, 4096 gives 256 pieces.
    const int pieces = static_cast<int>(state.range(0)) / 16;
    for (auto _ : state) {
        // A fresh string each iteration means every iteration measures growth from empty,
        // including each reallocation along the way.
        DSStr s;
        // kChunk is 16 characters plus its terminator, so each append adds 16 bytes. That is why
        // the byte counts below use 16 per piece.
        for (int i = 0; i < pieces; ++i)
            s += kChunk;
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetBytesProcessed(state.iterations() * pieces * 16);
}
BENCHMARK(BM_StrAppend)->Arg(256)->Arg(4096)->Arg(65536);

void BM_StdStringAppend(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0)) / 16;
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < pieces; ++i)
            s += kChunk;
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * pieces * 16);
}
BENCHMARK(BM_StdStringAppend)->Arg(256)->Arg(4096)->Arg(65536);

void BM_StrPooledAppend(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0)) / 16;
    for (auto _ : state) {
        // The pool is built and destroyed inside the timed loop, so its teardown counts. The
        // string is declared after the pool, so it is destroyed first and never outlives its pool.
        DSUtilMemPool pool;
        DSStr s(&pool);
        for (int i = 0; i < pieces; ++i)
            s += kChunk;
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetBytesProcessed(state.iterations() * pieces * 16);
}
BENCHMARK(BM_StrPooledAppend)->Arg(256)->Arg(4096)->Arg(65536);

// A request line and a header, as the HTTP code formats them.
void BM_StrSprintf(benchmark::State& state) {
    // The string lives outside the loop, so its storage can carry over between iterations. The
    // snprintf baseline likewise reuses one stack buffer.
    DSStr s;
    for (auto _ : state) {
        s.sprintf("POST /%s HTTP/1.1\r\n", "tovo-na/auth/url_default/login.cgi");
        s.sprintfAdd("Content-Length: %d\r\nX-Id: %08x\r\n", 1234, 0xbeefu);
        benchmark::DoNotOptimize(s.c_str());
    }
}
BENCHMARK(BM_StrSprintf);

void BM_Snprintf(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "POST /%s HTTP/1.1\r\n",
                         "tovo-na/auth/url_default/login.cgi");
        // This writes at offset n, the length of the first line, with only the space left in the
        // 256-byte buffer. Both lines fit well within it.
        snprintf(buf + n, sizeof buf - static_cast<size_t>(n),
                 "Content-Length: %d\r\nX-Id: %08x\r\n", 1234, 0xbeefu);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Snprintf);

// Keys spread like SPIs and exchange ids.
std::vector<int> makeKeys(int n) {
    std::vector<int> keys;
    // A fixed seed makes this generator return the same sequence on every call. Both lookup
    // benchmarks therefore query identical keys. The shift drops the top bit, so every key is
    // non-negative as an int.
    unsigned x = 12345;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        keys.push_back(static_cast<int>(x >> 1));
    }
    return keys;
}

void BM_HashLookup(benchmark::State& state) {
    const std::vector<int> keys = makeKeys(static_cast<int>(state.range(0)));
    DSHash h;
    // The stored value is just some non-null pointer. Filling happens before the timed loop, so
    // only lookups are measured.
    for (int k : keys)
        h.insert(k, &h);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.get(keys[i]));
        // The index walks the keys in insertion order and wraps at the end, so every lookup is for
        // a key that was inserted.
        if (++i == keys.size())
            i = 0;
    }
}
BENCHMARK(BM_HashLookup)->RangeMultiplier(10)->Range(10, 10000);

// This is the same key set and access pattern as BM_HashLookup, so the two differ only in the
// table.
void BM_UnorderedMapLookup(benchmark::State& state) {
    const std::vector<int> keys = makeKeys(static_cast<int>(state.range(0)));
    std::unordered_map<int, void*> m;
    for (int k : keys)
        m[k] = &m;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(keys[i]));
        if (++i == keys.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedMapLookup)->RangeMultiplier(10)->Range(10, 10000);

// state.range(0) allocations of 48 bytes, then everything released.
void BM_PoolAllocate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Destroying the pool at the end of each iteration stands in for the free loop of the
        // malloc baseline.
        DSUtilMemPool pool;
        for (int i = 0; i < n; ++i)
            benchmark::DoNotOptimize(pool.allocate(48));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PoolAllocate)->Arg(32)->Arg(1000);

void BM_Malloc(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The pointer vector is allocated once, outside the timed loop, so only malloc and free are
    // timed.
    std::vector<void*> blocks(static_cast<size_t>(n));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            blocks[static_cast<size_t>(i)] = malloc(48);
            benchmark::DoNotOptimize(blocks[static_cast<size_t>(i)]);
        }
        for (void* p : blocks)
            free(p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Malloc)->Arg(32)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run("foundation_bench", argc, argv, {0.1, 3, true});
    if (!run.execute()) return 1;
    for (const char* n : {"256", "4096", "65536"}) {
        // Names such as "BM_StrAppend/256" match what the Arg registrations produce. Both the
        // plain and the pooled variants are compared against the same std::string baseline.
        const std::string base = std::string("BM_StdStringAppend/") + n;
        run.speedRatio(std::string("str_append_") + n + "_vs_std_string",
                       std::string("BM_StrAppend/") + n, base);
        run.speedRatio(std::string("pooled_str_append_") + n + "_vs_std_string",
                       std::string("BM_StrPooledAppend/") + n, base);
    }
    run.speedRatio("str_format_vs_snprintf", "BM_StrSprintf", "BM_Snprintf");
    // These four sizes are exactly what Range(10, 10000) with multiplier 10 registers for both
    // lookup benchmarks.
    for (const char* n : {"10", "100", "1000", "10000"})
        run.speedRatio(std::string("hash_lookup_") + n + "_vs_unordered_map",
                       std::string("BM_HashLookup/") + n, std::string("BM_UnorderedMapLookup/") + n);
    for (const char* n : {"32", "1000"})
        run.speedRatio(std::string("pool_allocate_") + n + "_vs_malloc",
                       std::string("BM_PoolAllocate/") + n, std::string("BM_Malloc/") + n);
    return run.finish();
}
