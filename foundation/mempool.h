// DSUtilMemPool: an arena that hands out memory from a few growing blocks
// and frees everything at once when it is destroyed.
//
// Contract:
// - One thread owns a pool and everything allocated from it.
// - The object is kDSMemPoolSize bytes: a header, then the first block's
//   bytes, so a small pool never touches the heap. Heap blocks then grow
//   8 KiB, 16 KiB, ... (or the request's size when larger), at most
//   kMaxBlocks of them.
// - At the limit `allocate` returns null (an orderly failure callers test),
//   never ends the program. Sizes that come from a peer must be capped by the
//   caller before they reach a pool.
// - Built with DS_MEMPOOL_DEBUG, every request is its own heap allocation so
//   that AddressSanitizer sees overruns inside pooled memory. The block
//   accounting (growth, limit, used offsets) stays exactly as without it.
#pragma once

#include <cstddef>

// The whole object is the pool's first block; its size is fixed.
constexpr int kDSMemPoolSize = 2000;
constexpr int kDSMemPoolMaxBlocks = 12;

// Header fields of a pool, in front of the first block's bytes.
struct DSUtilMemPoolHeader {
    int m_mallocCount;  // heap blocks obtained so far
    int m_used;         // offset of the next free byte in the current block
    int m_blockSize;    // size of the current block
    char* m_block;      // current block: the object itself at first
    void* m_heapBlocks[kDSMemPoolMaxBlocks];
#if DS_MEMPOOL_DEBUG
    void* m_debugChunks;  // chain of the per-request allocations
#endif
};

class alignas(std::max_align_t) DSUtilMemPool : private DSUtilMemPoolHeader {
public:
    static constexpr int kMaxBlocks = kDSMemPoolMaxBlocks;
    static constexpr int kFirstHeapBlock = 8192;

    DSUtilMemPool();
    ~DSUtilMemPool();
    DSUtilMemPool(const DSUtilMemPool&) = delete;
    DSUtilMemPool& operator=(const DSUtilMemPool&) = delete;

    // Next free bytes (rounded up to 8) or null when the pool is at its limit
    // (or bytes is negative).
    void* allocate(int bytes);
    // New allocation of `bytes` holding `copyLen` bytes of `old` (as much of
    // `old` as fits in `bytes` when copyLen is negative, never more than
    // `bytes` and never beyond old's own allocation). Null at the limit.
    void* reallocate(void* old, int bytes, int copyLen);
    // Pool copy of len bytes of s (strlen when negative) and a NUL; null at
    // the limit.
    char* strdup(const char* s, int len = -1);
    // *p becomes a new pool string holding its old text followed by s (s may
    // be *p itself). Returns *p, or null at the limit (*p unchanged).
    char* strAllocCat(char** p, const char* s);
    // 16 MiB (the twelfth block's size) minus the used offset.
    int currentFreeCapacity() const;

    // Introspection for tests and diagnostics.
    int mallocCount() const { return m_mallocCount; }
    int currentBlockSize() const { return m_blockSize; }
    int usedInCurrentBlock() const { return m_used; }
    // Whether the bytes handed out so far hold this sequence (within one
    // block); tests use it to check that a secret was wiped.
    bool holdsBytes(const void* bytes, int length) const;

    // Header size and the bytes the object itself serves.
    static constexpr int kHeaderSize =
        static_cast<int>((sizeof(DSUtilMemPoolHeader) + alignof(std::max_align_t) - 1) /
                         alignof(std::max_align_t) * alignof(std::max_align_t));
    static constexpr int kFirstBlockBytes = kDSMemPoolSize - kHeaderSize;

private:
    bool takeHeapBlock(int rounded);
    int bytesUpToBlockEnd(const char* p) const;

    alignas(std::max_align_t) char m_firstBlock[kFirstBlockBytes];
};
