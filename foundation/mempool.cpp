// Arena allocation: a bounds test and an addition per request; blocks are
// freed only when the pool is destroyed.
#include "foundation/mempool.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(DSUtilMemPool) == kDSMemPoolSize, "a pool is one fixed-size object");

namespace {

// Every heap block starts with its usable size, so reallocate can bound a
// copy by the end of the block that holds the old allocation.
struct alignas(std::max_align_t) BlockPrefix {
    int size;
};

#if DS_MEMPOOL_DEBUG
// Debug mode: each request is a chunk of its own, chained for the destructor.
struct alignas(std::max_align_t) DebugChunk {
    DebugChunk* next;
    int size;
};
#endif

// The largest block; leaves room for the prefix inside an int-sized malloc.
constexpr int64_t kMaxBlockBytes = (INT_MAX - static_cast<int64_t>(sizeof(BlockPrefix))) & ~7;

// Size of the twelfth heap block without large requests: 8192 doubled eleven times.
constexpr int kLastBlockSize = DSUtilMemPool::kFirstHeapBlock << (DSUtilMemPool::kMaxBlocks - 1);

#if !DS_MEMPOOL_DEBUG
bool inRange(const char* p, const char* start, int64_t size) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto s = reinterpret_cast<uintptr_t>(start);
    return a >= s && a - s < static_cast<uint64_t>(size);
}
#endif

}  // namespace

DSUtilMemPool::DSUtilMemPool() : DSUtilMemPoolHeader() {
    m_mallocCount = 0;
    // The first block is the object itself; its free bytes start after the header.
    m_used = static_cast<int>(m_firstBlock - reinterpret_cast<char*>(this));
    m_blockSize = kDSMemPoolSize;
    m_block = reinterpret_cast<char*>(this);
#if DS_MEMPOOL_DEBUG
    m_debugChunks = nullptr;
#endif
}

DSUtilMemPool::~DSUtilMemPool() {
    for (int i = 0; i < m_mallocCount; ++i)
        free(m_heapBlocks[i]);
#if DS_MEMPOOL_DEBUG
    auto* c = static_cast<DebugChunk*>(m_debugChunks);
    while (c) {
        DebugChunk* next = c->next;
        free(c);
        c = next;
    }
#endif
}

// Makes a new heap block current: 8 KiB first, then twice the current block,
// or the request itself when larger. False at the limit or when the heap is
// exhausted.
bool DSUtilMemPool::takeHeapBlock(int rounded) {
    if (m_mallocCount >= kMaxBlocks)
        return false;
    int64_t size = m_mallocCount == 0 ? kFirstHeapBlock : 2 * static_cast<int64_t>(m_blockSize);
    if (rounded > size)
        size = rounded;
    if (size > kMaxBlockBytes)
        return false;
#if DS_MEMPOOL_DEBUG
    // Only the accounting: the memory comes from one chunk per request.
    m_heapBlocks[m_mallocCount] = nullptr;
    m_block = nullptr;
#else
    auto* base = static_cast<char*>(malloc(sizeof(BlockPrefix) + static_cast<size_t>(size)));
    if (!base)
        return false;
    reinterpret_cast<BlockPrefix*>(base)->size = static_cast<int>(size);
    m_heapBlocks[m_mallocCount] = base;
    m_block = base + sizeof(BlockPrefix);
#endif
    ++m_mallocCount;
    m_blockSize = static_cast<int>(size);
    m_used = 0;
    return true;
}

void* DSUtilMemPool::allocate(int bytes) {
    if (bytes < 0)
        return nullptr;
    int64_t rounded = (static_cast<int64_t>(bytes) + 7) & ~static_cast<int64_t>(7);
    if (rounded > kMaxBlockBytes)
        return nullptr;
    if (static_cast<int64_t>(m_used) + bytes > m_blockSize &&
        !takeHeapBlock(static_cast<int>(rounded))) {
        return nullptr;
    }
#if DS_MEMPOOL_DEBUG
    // Exactly the bytes asked for, so an overrun of even one byte is seen.
    auto* chunk = static_cast<DebugChunk*>(malloc(sizeof(DebugChunk) + static_cast<size_t>(bytes)));
    if (!chunk)
        return nullptr;
    chunk->next = static_cast<DebugChunk*>(m_debugChunks);
    chunk->size = bytes;
    m_debugChunks = chunk;
    void* p = chunk + 1;
#else
    void* p = m_block + m_used;
#endif
    m_used += static_cast<int>(rounded);
    return p;
}

// How many bytes from p on belong to the pool's handed-out memory: up to the
// end of p's block (or the used offset when that block is current). 0 when p
// is not pool memory.
int DSUtilMemPool::bytesUpToBlockEnd(const char* p) const {
#if DS_MEMPOOL_DEBUG
    // p is the start of a chunk that allocate returned.
    return (reinterpret_cast<const DebugChunk*>(p) - 1)->size;
#else
    const char* self = reinterpret_cast<const char*>(this);
    const char* start = nullptr;
    int64_t end = 0;
    if (inRange(p, m_firstBlock, kFirstBlockBytes)) {
        start = self;
        end = m_block == self ? m_used : kDSMemPoolSize;
    }
    for (int i = 0; !start && i < m_mallocCount; ++i) {
        const char* block = static_cast<const char*>(m_heapBlocks[i]) + sizeof(BlockPrefix);
        int size = (static_cast<const BlockPrefix*>(m_heapBlocks[i]))->size;
        if (inRange(p, block, size)) {
            start = block;
            end = block == m_block ? m_used : size;
        }
    }
    if (!start)
        return 0;
    int64_t n = end - (p - start);
    return n > 0 ? static_cast<int>(n) : 0;
#endif
}

void* DSUtilMemPool::reallocate(void* old, int bytes, int copyLen) {
    int n = 0;
    if (old) {
        n = copyLen < 0 || copyLen > bytes ? bytes : copyLen;
        int available = bytesUpToBlockEnd(static_cast<const char*>(old));
        if (n > available)
            n = available;
    }
    void* p = allocate(bytes);
    if (p && n > 0)
        memmove(p, old, static_cast<size_t>(n));
    return p;
}

char* DSUtilMemPool::strdup(const char* s, int len) {
    if (!s)
        s = "";
    size_t n = len < 0 ? strlen(s) : static_cast<size_t>(len);
    if (n >= static_cast<size_t>(INT_MAX))
        return nullptr;
    auto* p = static_cast<char*>(allocate(static_cast<int>(n) + 1));
    if (!p)
        return nullptr;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char* DSUtilMemPool::strAllocCat(char** p, const char* s) {
    if (!p)
        return nullptr;
    if (!s || !*s)
        return *p;
    // The old text stays in the pool, so s may be *p itself or point into it.
    size_t oldLen = *p ? strlen(*p) : 0;
    size_t addLen = strlen(s);
    if (oldLen + addLen >= static_cast<size_t>(INT_MAX))
        return nullptr;
    auto* joined = static_cast<char*>(allocate(static_cast<int>(oldLen + addLen) + 1));
    if (!joined)
        return nullptr;
    if (oldLen)
        memcpy(joined, *p, oldLen);
    memcpy(joined + oldLen, s, addLen);
    joined[oldLen + addLen] = '\0';
    *p = joined;
    return joined;
}

int DSUtilMemPool::currentFreeCapacity() const {
    return kLastBlockSize - m_used;
}

namespace {

bool rangeHolds(const char* start, int64_t size, const void* bytes, int length) {
    if (size < length)
        return false;
    return memmem(start, static_cast<size_t>(size), bytes, static_cast<size_t>(length)) != nullptr;
}

}  // namespace

bool DSUtilMemPool::holdsBytes(const void* bytes, int length) const {
    if (!bytes || length <= 0)
        return false;
#if DS_MEMPOOL_DEBUG
    for (auto* c = static_cast<const DebugChunk*>(m_debugChunks); c; c = c->next) {
        if (rangeHolds(reinterpret_cast<const char*>(c + 1), c->size, bytes, length))
            return true;
    }
    return false;
#else
    const char* self = reinterpret_cast<const char*>(this);
    int64_t firstEnd = m_block == self ? m_used : kDSMemPoolSize;
    if (rangeHolds(m_firstBlock, firstEnd - (m_firstBlock - self), bytes, length))
        return true;
    for (int i = 0; i < m_mallocCount; ++i) {
        const char* block = static_cast<const char*>(m_heapBlocks[i]) + sizeof(BlockPrefix);
        int size = (static_cast<const BlockPrefix*>(m_heapBlocks[i]))->size;
        if (rangeHolds(block, block == m_block ? m_used : size, bytes, length))
            return true;
    }
    return false;
#endif
}
