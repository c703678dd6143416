/*
 * Tests a doubly linked list of pointer values whose nodes come from a memory pool, either one the
 * test passes in or one the list makes itself when given null or nothing. The helpers read the
 * list head to tail and tail to head, so every check also shows that the two link directions
 * agree. The tests cover positional insertion and its bounds, node reuse after removal and reset,
 * the free callback on remove and on destruction, and failure once the pool is full.
 */
#include "foundation/list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/mempool.h"
#include "pool_fill.h"

namespace {

// Casts an integer to a pointer so that list contents can be compared as plain numbers.
void* v(intptr_t n) {
    return reinterpret_cast<void*>(n);
}

std::vector<intptr_t> forward(const DSList& l) {
    std::vector<intptr_t> out;
    for (DSListItem* i = l.getHead(); i; i = l.getNext(i))
        out.push_back(reinterpret_cast<intptr_t>(l.getValue(i)));
    return out;
}

// Walks from the tail and inserts each value at the front, so the result is in head-to-tail order
// and equals forward() only when the prev links mirror the next links.
std::vector<intptr_t> backward(const DSList& l) {
    std::vector<intptr_t> out;
    for (DSListItem* i = l.getTail(); i; i = l.getPrev(i))
        out.insert(out.begin(), reinterpret_cast<intptr_t>(l.getValue(i)));
    return out;
}

TEST(List, InsertsKeepBothDirectionsInStep) {
    DSUtilMemPool pool;
    DSList l(&pool);
    EXPECT_EQ(l.getHead(), nullptr);
    EXPECT_EQ(l.getTail(), nullptr);
    ASSERT_NE(l.insertTail(v(2)), nullptr);
    ASSERT_NE(l.insertHead(v(1)), nullptr);
    ASSERT_NE(l.insertTail(v(4)), nullptr);
    struct Case {
        int index;
        intptr_t value;
        bool ok;
        std::vector<intptr_t> after;
    };
    // The cases run in order on one list, each starting from the previous case's result. For
    // example, from {1, 2, 4}, inserting 3 at index 2 gives {1, 2, 3, 4}; later, with six items,
    // index 7 is refused and the list is unchanged.
    const Case cases[] = {
        {2, 3, true, {1, 2, 3, 4}},         {0, 0, true, {0, 1, 2, 3, 4}},
        {5, 5, true, {0, 1, 2, 3, 4, 5}},   // index == count appends
        {7, 9, false, {0, 1, 2, 3, 4, 5}},  // count + 1 is refused
        {-1, 9, false, {0, 1, 2, 3, 4, 5}}, {1, 7, true, {0, 7, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(l.insertAt(c.index, v(c.value)), c.ok) << c.index;
        EXPECT_EQ(forward(l), c.after);
        EXPECT_EQ(backward(l), c.after);
        EXPECT_EQ(l.count(), static_cast<int>(c.after.size()));
    }
    // A null item yields null rather than failing.
    EXPECT_EQ(l.getValue(nullptr), nullptr);
    EXPECT_EQ(l.getNext(nullptr), nullptr);
}

TEST(List, RemoveAndRecycleNodes) {
    DSUtilMemPool pool;
    DSList l(&pool);
    DSListItem* a = l.insertTail(v(1));
    DSListItem* b = l.insertTail(v(2));
    DSListItem* c = l.insertTail(v(3));
    l.remove(b);
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{1, 3}));
    l.remove(a);
    l.remove(c);
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.getHead(), nullptr);
    EXPECT_EQ(l.getTail(), nullptr);

    // Removed nodes are reused before the pool is asked again.
    int used = pool.usedInCurrentBlock();
    // The three removed nodes are free, so three inserts take all of them and the pool's count for
    // its current block stays at the snapshot.
    for (int i = 0; i < 3; ++i)
        l.insertHead(v(i));
    EXPECT_EQ(pool.usedInCurrentBlock(), used);
    l.reset();
    EXPECT_EQ(l.count(), 0);
    // After reset() the nodes are reusable as well, so three tail inserts still ask the pool for
    // nothing.
    for (int i = 0; i < 3; ++i)
        l.insertTail(v(i));
    EXPECT_EQ(pool.usedInCurrentBlock(), used);
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{0, 1, 2}));
}

std::vector<intptr_t> g_freed;
void recordFree(void* p) {
    g_freed.push_back(reinterpret_cast<intptr_t>(p));
}

TEST(List, FreeCallbackSeesEachValueOnce) {
    g_freed.clear();
    {
        DSList l(nullptr);  // owns its pool
        l.setFreeCallback(recordFree);
        DSListItem* two = nullptr;
        for (int i = 1; i <= 5; ++i) {
            DSListItem* it = l.insertTail(v(i));
            if (i == 2)
                two = it;
        }
        l.remove(two);
        EXPECT_EQ(g_freed, (std::vector<intptr_t>{2}));
    }
    // Destroying the list passes each remaining value to the callback in head-to-tail order: 1, 3,
    // 4 and 5, after the 2 already freed by remove.
    EXPECT_EQ(g_freed, (std::vector<intptr_t>{2, 1, 3, 4, 5}));

    g_freed.clear();
    {
        DSList l;
        l.insertTail(v(1));
        l.insertTail(v(2));
        l.reset();  // no callback: the values are left alone
    }
    EXPECT_TRUE(g_freed.empty());
}

TEST(List, ManyValuesOnItsOwnPool) {
    DSList l;
    for (int i = 0; i < 5000; ++i)
        ASSERT_NE(l.insertTail(v(i)), nullptr);
    EXPECT_EQ(l.count(), 5000);
    EXPECT_EQ(reinterpret_cast<intptr_t>(l.getValue(l.getTail())), 4999);
}

TEST(List, PoolLimitIsAnOrderlyFailure) {
    DSUtilMemPool pool;
    DSList l(&pool);
    l.insertTail(v(1));
    // Once the pool can give no more memory, every insert that needs a new node reports failure
    // (null or false) and the count stays at 1.
    fillPoolToLimit(pool);
    EXPECT_EQ(l.insertTail(v(2)), nullptr);
    EXPECT_EQ(l.insertHead(v(2)), nullptr);
    EXPECT_FALSE(l.insertAt(1, v(2)));
    EXPECT_EQ(l.count(), 1);
    // Removing the only node makes one node available for reuse.
    l.remove(l.getHead());
    EXPECT_NE(l.insertTail(v(3)), nullptr);  // a recycled node needs no pool memory
}

}  // namespace
