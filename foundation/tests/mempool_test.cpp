/*
 * Checks DSUtilMemPool, a 2000-byte bump allocator that serves its first block from the object
 * itself, then opens heap blocks that double from 8192 bytes up to a block limit. Requests are
 * rounded up to multiples of 8, a request larger than the next block gets a block of its own size,
 * and refused requests return null while leaving the pool usable. The tests read the pool's state
 * through mallocCount, currentBlockSize and usedInCurrentBlock, and also cover reallocate, strdup
 * and strAllocCat, including at the limit.
 */
#include "foundation/mempool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pool_fill.h"

namespace {

bool aligned8(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % 8 == 0;
}

TEST(MemPool, IsOneFixedObjectWithAlignedHeader) {
    EXPECT_EQ(sizeof(DSUtilMemPool), 2000u);
    EXPECT_EQ(DSUtilMemPool::kHeaderSize % static_cast<int>(alignof(std::max_align_t)), 0);
    // The header and the first block together fill the object exactly, so no bytes of the 2000 go
    // unused.
    EXPECT_EQ(DSUtilMemPool::kHeaderSize + DSUtilMemPool::kFirstBlockBytes, 2000);
#if !DS_MEMPOOL_DEBUG
    if (sizeof(void*) == 4) {
        EXPECT_EQ(DSUtilMemPool::kHeaderSize, 64);  // 1936 bytes served from the object
    }
#endif
    DSUtilMemPool pool;
    EXPECT_EQ(pool.mallocCount(), 0);
    EXPECT_EQ(pool.currentBlockSize(), 2000);
    // A fresh pool counts its own header as already used in the current block.
    EXPECT_EQ(pool.usedInCurrentBlock(), DSUtilMemPool::kHeaderSize);
}

TEST(MemPool, FirstBlockThenDoublingHeapBlocks) {
    DSUtilMemPool pool;
    // The object itself serves its first block in 8-byte steps.
    for (int i = 0; i < DSUtilMemPool::kFirstBlockBytes / 8; ++i) {
        void* p = pool.allocate(8);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(aligned8(p));
        memset(p, 0x5a, 8);
    }
    EXPECT_EQ(pool.mallocCount(), 0);
    EXPECT_EQ(pool.usedInCurrentBlock(), 2000);

    struct Step {
        int blocks;
        int blockSize;
    };
    // Each heap block doubles the one before: 8192 * 2^11 = 16777216 for the twelfth.
    const Step steps[] = {{1, 8192},    {2, 16384},    {3, 32768},    {4, 65536},
                          {5, 131072},  {6, 262144},   {7, 524288},   {8, 1048576},
                          {9, 2097152}, {10, 4194304}, {11, 8388608}, {12, 16777216}};
    for (const Step& s : steps) {
        // The first request that does not fit opens the next block.
        ASSERT_NE(pool.allocate(8), nullptr);
        EXPECT_EQ(pool.mallocCount(), s.blocks);
        EXPECT_EQ(pool.currentBlockSize(), s.blockSize);
        EXPECT_EQ(pool.usedInCurrentBlock(), 8);
        // After the 8-byte opener, blockSize - 8 leaves zero free bytes, so the next loop pass
        // must open a new block.
        ASSERT_NE(pool.allocate(s.blockSize - 8), nullptr);  // exactly fills it
        EXPECT_EQ(pool.mallocCount(), s.blocks);
    }
    // A thirteenth block is refused: an orderly null, the pool stays usable.
    EXPECT_EQ(pool.allocate(8), nullptr);
    EXPECT_EQ(pool.allocate(8), nullptr);
    EXPECT_EQ(pool.mallocCount(), 12);
    // A zero-byte request needs no space, so it still succeeds after the limit is reached.
    EXPECT_NE(pool.allocate(0), nullptr);
}

TEST(MemPool, LargeRequestTakesABlockOfItsOwnSize) {
    DSUtilMemPool pool;
    void* big = pool.allocate(20000);
    ASSERT_NE(big, nullptr);
    memset(big, 1, 20000);
    EXPECT_EQ(pool.mallocCount(), 1);
    EXPECT_EQ(pool.currentBlockSize(), 20000);
    ASSERT_NE(pool.allocate(8), nullptr);
    // The next block doubles the oversized one: 20000 * 2 = 40000.
    EXPECT_EQ(pool.currentBlockSize(), 40000);
    EXPECT_EQ(pool.mallocCount(), 2);
}

TEST(MemPool, RoundsRequestsToEightAndZeroDoesNotAdvance) {
    struct Case {
        int bytes;
        int advance;
    };
    // Each request advances by its size rounded up to 8, e.g. 9 -> 16 and 100 -> 104.
    const Case cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {100, 104}};
    for (const Case& c : cases) {
        DSUtilMemPool pool;
        int before = pool.usedInCurrentBlock();
        void* p = pool.allocate(c.bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned8(p));
        EXPECT_EQ(pool.usedInCurrentBlock() - before, c.advance) << c.bytes;
    }
#if !DS_MEMPOOL_DEBUG
    DSUtilMemPool pool;
    void* zero = pool.allocate(0);
    EXPECT_EQ(pool.allocate(1), zero);  // allocate(0) is the current position
#endif
}

TEST(MemPool, RefusesNegativeAndOverlongRequests) {
    DSUtilMemPool pool;
    EXPECT_EQ(pool.allocate(-1), nullptr);
    // Both are refused before any heap block is taken.
    EXPECT_EQ(pool.allocate(INT32_MAX), nullptr);
    EXPECT_EQ(pool.mallocCount(), 0);
}

TEST(MemPool, ReallocateCopiesWhatItIsAsked) {
    DSUtilMemPool pool;
    auto* old = static_cast<char*>(pool.allocate(16));
    memcpy(old, "0123456789abcdef", 16);
    struct Case {
        int bytes;
        int copyLen;
        int copied;
    };
    // The bytes copied are copyLen capped at the new size (12 into 8 copies 8); with -1, the
    // smaller of the new size and the old 16 bytes.
    const Case cases[] = {{32, 10, 10}, {8, 12, 8}, {16, -1, 16}, {4, -1, 4}, {64, 0, 0}};
    for (const Case& c : cases) {
        auto* p = static_cast<char*>(pool.reallocate(old, c.bytes, c.copyLen));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p, old, static_cast<size_t>(c.copied)), 0) << c.bytes << " " << c.copyLen;
    }
    EXPECT_NE(pool.reallocate(nullptr, 24, -1), nullptr);
    EXPECT_EQ(memcmp(old, "0123456789abcdef", 16), 0);  // the old space stays
}

TEST(MemPool, ReallocateGrowingWithNegativeCopyLengthStaysInsideTheOldAllocation) {
    // Growing with copyLen -1 used to copy the new size from the smaller
    // old allocation, reading past it (and past the block at its end).
    DSUtilMemPool pool;
    // The padding ends the object's block just where the 16-byte allocation does, so any read past
    // it would leave the object.
    int rest = pool.currentBlockSize() - pool.usedInCurrentBlock();
    ASSERT_NE(pool.allocate(rest - 16), nullptr);
    auto* old = static_cast<char*>(pool.allocate(16));  // the last bytes of the object
    ASSERT_NE(old, nullptr);
    memset(old, 'x', 16);
    // No bytes remain in the object, so 4096 opens the first heap block of 8192.
    auto* p = static_cast<char*>(pool.reallocate(old, 4096, -1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.mallocCount(), 1);
    EXPECT_EQ(std::string(p, 16), std::string(16, 'x'));

    // The same inside a heap block, with the old allocation current.
    auto* small = static_cast<char*>(pool.allocate(24));
    memset(small, 'y', 24);
    auto* grown = static_cast<char*>(pool.reallocate(small, 3000, -1));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::string(grown, 24), std::string(24, 'y'));
}

TEST(MemPool, StrdupAndStrAllocCat) {
    DSUtilMemPool pool;
    EXPECT_STREQ(pool.strdup("hello"), "hello");
    EXPECT_STREQ(pool.strdup("hello", 3), "hel");
    EXPECT_STREQ(pool.strdup("", -1), "");

    char* s = nullptr;
    EXPECT_STREQ(pool.strAllocCat(&s, "ab"), "ab");
    EXPECT_STREQ(pool.strAllocCat(&s, "cd"), "abcd");
    EXPECT_STREQ(pool.strAllocCat(&s, nullptr), "abcd");
    EXPECT_STREQ(pool.strAllocCat(&s, ""), "abcd");
    // Appending the string to itself doubles it.
    EXPECT_STREQ(pool.strAllocCat(&s, s), "abcdabcd");
    // s + 6 points at "cd", the tail of "abcdabcd".
    EXPECT_STREQ(pool.strAllocCat(&s, s + 6), "abcdabcdcd");
}

TEST(MemPool, FailsInOrderAtTheLimit) {
    DSUtilMemPool pool;
    // The helper is expected to leave the pool at kMaxBlocks, as the next line checks.
    fillPoolToLimit(pool);
    EXPECT_EQ(pool.mallocCount(), DSUtilMemPool::kMaxBlocks);
    EXPECT_EQ(pool.allocate(1), nullptr);
    EXPECT_EQ(pool.reallocate(nullptr, 8, -1), nullptr);
    EXPECT_EQ(pool.strdup("x"), nullptr);
    char* s = nullptr;
    EXPECT_EQ(pool.strAllocCat(&s, "x"), nullptr);
    // A failed append leaves the caller's pointer as it was.
    EXPECT_EQ(s, nullptr);
}

TEST(MemPool, CurrentFreeCapacityCountsFromSixteenMebibytes) {
    DSUtilMemPool pool;
    // The test expects the free capacity to be 16777216 minus the bytes used in the current block,
    // both before and after an allocation.
    EXPECT_EQ(pool.currentFreeCapacity(), 16777216 - pool.usedInCurrentBlock());
    pool.allocate(100);
    EXPECT_EQ(pool.currentFreeCapacity(), 16777216 - pool.usedInCurrentBlock());
}

}  // namespace
