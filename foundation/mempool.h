// DSUtilMemPool: an arena that hands out memory from a few growing blocks
// and frees everything at once when it is destroyed.
//
// Contract:
// - One thread owns a pool and everything allocated from it.
// - The first kDSMemPoolSize - header bytes come from the object itself; heap
//   blocks then grow 8 KiB, 16 KiB, ... (or the request's size when larger),
//   at most kDSMemPoolMaxBlocks of them.
// - At the limit `allocate` returns null (an orderly failure callers test),
//   never ends the program. Sizes that come from a peer must be capped by the
//   caller before they reach a pool.
// - Built with DS_MEMPOOL_DEBUG, every request is its own heap allocation so
//   that AddressSanitizer sees overruns inside pooled memory.
#pragma once

#include <cstddef>

class DSUtilMemPool {
public:
    static constexpr int kMaxBlocks = 12;
    static constexpr int kFirstHeapBlock = 8192;

    DSUtilMemPool();
    ~DSUtilMemPool();
    DSUtilMemPool(const DSUtilMemPool&) = delete;
    DSUtilMemPool& operator=(const DSUtilMemPool&) = delete;

    // Next free bytes (rounded up to 8) or null when the pool is at its limit.
    void* allocate(int bytes);
    // New allocation of `bytes` holding `copyLen` bytes of `old` (all of
    // `bytes` when copyLen is negative, never more than `bytes`).
    void* reallocate(void* old, int bytes, int copyLen);
    char* strdup(const char* s, int len = -1);
    char* strAllocCat(char** p, const char* s);
    int currentFreeCapacity() const;

    // Introspection for tests and diagnostics.
    int mallocCount() const { return m_mallocCount; }
    int currentBlockSize() const { return m_blockSize; }
    int usedInCurrentBlock() const { return m_used; }

private:
    // Layout owned by mempool.cpp: header fields, then the first block's
    // bytes, the whole object kDSMemPoolSize bytes.
    int m_mallocCount;
    int m_used;
    int m_blockSize;
    char* m_block;
    void* m_heapBlocks[kMaxBlocks];
    void* m_debugChunks;  // DS_MEMPOOL_DEBUG only
};

// The whole object is the pool's first block; its size is fixed.
constexpr int kDSMemPoolSize = 2000;
