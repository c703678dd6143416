/*
 * Tests the hash table that maps integer or string keys to pointer values: the string hash
 * function, when the bucket array grows, how keys of the two kinds are kept apart, duplicate keys,
 * the free callback, iteration, and tables whose memory comes from a DSUtilMemPool. Several tests
 * run the same steps twice, once on a table without a pool (nullptr) and once on a pool-backed
 * one. Values are small integers cast to pointers, so results compare as plain numbers. g_freed is
 * shared by the free-callback tests, and each of them clears it before use.
 */
#include "foundation/hash.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/mempool.h"
#include "pool_fill.h"

namespace {

// Wraps a small integer as a pointer value, so that no test allocates anything to store.
void* v(intptr_t n) {
    return reinterpret_cast<void*>(n);
}
// Reverses v, so a value read back from the table compares as the integer that was stored.
intptr_t n(void* p) {
    return reinterpret_cast<intptr_t>(p);
}

TEST(Hash, StringHash) {
    struct Case {
        const char* s;
        int hash;
    };
    // The hash starts at 5381 and multiplies by 33 before adding each char, so "a" gives 5381 * 33
    // + 97 = 177670, and the empty string keeps the start value.
    const Case cases[] = {{"", 5381}, {"a", 177670}, {"\xff", 177572}, {"ab", 5863208}};
    for (const Case& c : cases)
        EXPECT_EQ(DSHashString(c.s), c.hash) << c.s;
    // Wraps around in 32 bits.
    std::string longKey(100, 'z');
    // Recomputes the same formula in uint32_t, where overflow wraps by definition, so the expected
    // value holds for a key long enough to pass 2^32.
    uint32_t h = 5381;
    for (char ch : longKey)
        h = h * 33 + static_cast<uint32_t>(ch);
    EXPECT_EQ(DSHashString(longKey.c_str()), static_cast<int>(h));
}

TEST(Hash, GrowsAtTheStatedInserts) {
    // 16 buckets hold 11 entries, the 12th insert makes 64 buckets; 64 grow
    // at the 60th insert to 256 (growth used to come one insert later).
    DSUtilMemPool pool;
    // The nullptr entry gives a table without a pool; growth must happen at the same inserts in
    // both modes.
    for (DSUtilMemPool* p : {static_cast<DSUtilMemPool*>(nullptr), &pool}) {
        DSHash h(p);
        EXPECT_EQ(h.bucketCount(), 16);
        std::map<int, int> bucketsAfter = {{11, 16},  {12, 64},   {59, 64},
                                           {60, 256}, {251, 256}, {252, 1024}};
        // Keys are multiples of 7, so they spread over the buckets instead of filling consecutive
        // ones.
        for (int i = 1; i <= 252; ++i) {
            ASSERT_TRUE(h.insert(i * 7, v(i)));
            auto it = bucketsAfter.find(i);
            if (it != bucketsAfter.end()) {
                EXPECT_EQ(h.bucketCount(), it->second) << i;
            }
        }
        for (int i = 1; i <= 252; ++i)
            EXPECT_EQ(n(h.get(i * 7)), i);
        EXPECT_EQ(h.count(), 252);
    }
}

TEST(Hash, IntegerKeysThatShareAHashStayDistinct) {
    // 5 and INT_MIN + 5 have the same stored hash (bit 31 cleared): lookups
    // compare the whole key.
    DSHash h;
    h.insert(5, v(1));
    h.insert(INT_MIN + 5, v(2));
    h.insert(-1, v(3));
    h.insert(INT_MAX, v(4));
    EXPECT_EQ(n(h.get(5)), 1);
    EXPECT_EQ(n(h.get(INT_MIN + 5)), 2);
    EXPECT_EQ(n(h.get(-1)), 3);
    EXPECT_EQ(n(h.get(INT_MAX)), 4);
    h.remove(5);
    EXPECT_EQ(h.get(5), nullptr);
    EXPECT_EQ(n(h.get(INT_MIN + 5)), 2);
    // Without a free callback, insertUniq on an existing key replaces the value and returns the
    // old one, here v(2).
    EXPECT_EQ(h.insertUniq(INT_MIN + 5, v(9)), v(2));
    EXPECT_EQ(h.get(5), nullptr);
    EXPECT_EQ(DSHash::getIntKey(h.getItem(INT_MIN + 5)), INT_MIN + 5);
}

// A string whose bucket in a 16-bucket table is `bucket`.
std::string keyInBucket(int bucket) {
    for (int i = 0;; ++i) {
        std::string s = "k" + std::to_string(i);
        // Masking with 15 keeps the low four bits, which is the bucket index in a fresh 16-bucket
        // table. The search tries "k0", "k1" and so on until one lands in the wanted bucket.
        if ((DSHashString(s.c_str()) & 15) == bucket)
            return s;
    }
}

TEST(Hash, IntegerAndStringKeysNeverMatch) {
    DSHash h;
    std::string s = keyInBucket(5);  // same bucket as the integer 5
    h.insert(5, v(1));
    EXPECT_EQ(h.get(s.c_str()), nullptr);
    // The string key goes into the same bucket as the integer 5, so lookup must check the key kind
    // as well as the hash.
    h.insert(s.c_str(), v(2));
    EXPECT_EQ(n(h.get(5)), 1);
    EXPECT_EQ(n(h.get(s.c_str())), 2);
    h.remove(s.c_str());
    EXPECT_EQ(n(h.get(5)), 1);
    EXPECT_EQ(h.getItem("nothing"), nullptr);
}

TEST(Hash, StringKeysAreCopied) {
    DSUtilMemPool pool;
    for (DSUtilMemPool* p : {static_cast<DSUtilMemPool*>(nullptr), &pool}) {
        DSHash h(p);
        char key[] = "DSID";
        h.insert(key, v(1));
        key[0] = 'X';
        EXPECT_EQ(n(h.get("DSID")), 1);
        EXPECT_EQ(h.get("XSID"), nullptr);
        DSHashItem* item = h.getItem("DSID");
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(DSHash::getCharKey(item), "DSID");
        EXPECT_TRUE(DSHash::isKeyChar(item));
        EXPECT_EQ(DSHash::updateValue(item, v(5)), v(1));
        EXPECT_EQ(n(h.get("DSID")), 5);
        // A null string key is refused: insert returns false and get returns null.
        EXPECT_FALSE(h.insert(static_cast<const char*>(nullptr), v(1)));
        EXPECT_EQ(h.get(static_cast<const char*>(nullptr)), nullptr);
    }
    // The static accessors accept a null item and return null, or -1 for the integer key.
    EXPECT_EQ(DSHash::getValue(nullptr), nullptr);
    EXPECT_EQ(DSHash::getIntKey(nullptr), -1);
    EXPECT_EQ(DSHash::getCharKey(nullptr), nullptr);
    EXPECT_EQ(DSHash::updateValue(nullptr, v(1)), nullptr);
}

TEST(Hash, DuplicatesShadowUntilRemoved) {
    DSHash h;
    // A second insert of the same key adds an entry instead of replacing one. get finds the newer
    // entry, and each remove takes one entry away.
    h.insert("a", v(1));
    h.insert("a", v(2));
    EXPECT_EQ(h.count(), 2);
    EXPECT_EQ(n(h.get("a")), 2);
    h.remove("a");
    EXPECT_EQ(n(h.get("a")), 1);
    h.remove("a");
    EXPECT_EQ(h.get("a"), nullptr);
    h.remove("a");  // absent: nothing
    EXPECT_EQ(h.count(), 0);
}

// Values passed to recordFree, in the order of the calls.
std::vector<intptr_t> g_freed;
void recordFree(void* p) {
    g_freed.push_back(n(p));
}

TEST(Hash, InsertUniq) {
    DSHash h;
    EXPECT_EQ(h.insertUniq(1, v(10)), nullptr);
    EXPECT_EQ(h.insertUniq(1, v(11)), v(10));  // no callback: the old value comes back
    EXPECT_EQ(h.count(), 1);
    g_freed.clear();
    h.setFreeCallback(recordFree);
    EXPECT_EQ(h.insertUniq(1, v(12)), nullptr);  // callback: it takes the old value
    EXPECT_EQ(g_freed, (std::vector<intptr_t>{11}));
    EXPECT_EQ(h.insertUniq("s", v(20)), nullptr);
    EXPECT_EQ(h.insertUniq("s", v(21)), nullptr);
    EXPECT_EQ(g_freed, (std::vector<intptr_t>{11, 20}));
    EXPECT_EQ(n(h.get(1)), 12);
    EXPECT_EQ(n(h.get("s")), 21);
    EXPECT_EQ(h.count(), 2);
}

TEST(Hash, FreeCallbackOnRemoveResetAndHeapDestruction) {
    g_freed.clear();
    {
        DSHash h;
        h.setFreeCallback(recordFree);
        for (int i = 1; i <= 20; ++i)
            h.insert(i, v(i));
        // remove hands the value of the removed entry to the callback.
        h.remove(3);
        EXPECT_EQ(g_freed, (std::vector<intptr_t>{3}));
        // reset passes the 19 remaining values, so g_freed holds 1 + 19 = 20. The 20 inserts had
        // grown the table to 64 buckets, and reset keeps that.
        h.reset();
        EXPECT_EQ(h.count(), 0);
        EXPECT_EQ(h.bucketCount(), 64);  // keeps its size
        EXPECT_EQ(g_freed.size(), 20u);
        h.insert("x", v(100));
        h.insert(7, v(101));
    }
    // Destroying the table frees the two values inserted after reset, giving 20 + 2 = 22 in all.
    std::multiset<intptr_t> seen(g_freed.begin(), g_freed.end());
    EXPECT_EQ(seen.size(), 22u);
    EXPECT_EQ(seen.count(100), 1u);
    EXPECT_EQ(seen.count(101), 1u);

    g_freed.clear();
    DSUtilMemPool pool;
    {
        DSHash h(&pool);
        h.setFreeCallback(recordFree);
        h.insert(1, v(1));
        h.insert("two", v(2));
    }
    EXPECT_TRUE(g_freed.empty());  // a pool-based table passes nothing on
}

// Each entry exactly once, whichever buckets are occupied.
TEST(Hash, IterationVisitsEachEntryOnce) {
    const std::vector<std::vector<int>> tables = {
        {},
        {5},
        {15},
        {0},
        {5, 21, 37},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
        {-7, INT_MIN + 3, 99999},
    };
    for (const auto& keys : tables) {
        DSHash h;
        std::multiset<int> expect;
        for (int k : keys) {
            h.insert(k, v(k));
            expect.insert(k);
        }
        std::multiset<int> viaNext;
        for (DSHashItem* it = h.getFirst(); it; it = h.getNext(it))
            viaNext.insert(DSHash::getIntKey(it));
        EXPECT_EQ(viaNext, expect);

        std::multiset<int> viaIndex;
        int index = 0;
        while (DSHashItem* head = h.getIndexed(index)) {
            for (DSHashItem* it = head; it; it = it->next)
                viaIndex.insert(DSHash::getIntKey(it));
        }
        EXPECT_EQ(viaIndex, expect);

        // One slot more than there are entries, so getValues must report how many it wrote rather
        // than fill the buffer. With a capacity of 0 it writes none.
        std::vector<void*> values(keys.size() + 1);
        EXPECT_EQ(h.getValues(static_cast<int>(values.size()), values.data()),
                  static_cast<int>(keys.size()));
        EXPECT_EQ(h.getValues(0, values.data()), 0);
    }
    DSHash h;
    EXPECT_EQ(h.getNext(nullptr), nullptr);
}

TEST(Hash, RemovingTheCurrentEntryAfterFetchingTheNext) {
    DSHash h;
    for (int i = 0; i < 100; ++i)
        h.insert(i, v(i));
    h.insert("str", v(1000));
    int visited = 0;
    for (DSHashItem* it = h.getFirst(); it;) {
        // The next entry is fetched before the current one is removed, so the walk never reads an
        // entry after its removal.
        DSHashItem* next = h.getNext(it);
        if (!DSHash::isKeyChar(it))
            h.remove(DSHash::getIntKey(it));
        ++visited;
        it = next;
    }
    EXPECT_EQ(visited, 101);
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(n(h.get("str")), 1000);
}

TEST(Hash, PoolModeRecyclesEntries) {
    DSUtilMemPool pool;
    DSHash h(&pool);
    for (int i = 0; i < 8; ++i)
        h.insert(i, v(i));
    for (int i = 0; i < 8; ++i)
        h.remove(i);
    // Eight entries were freed by the removes. Inserting eight new keys takes those entries again,
    // so the pool's use of its current block and its count of mallocs stay unchanged.
    int used = pool.usedInCurrentBlock();
    int blocks = pool.mallocCount();
    for (int i = 0; i < 8; ++i)
        h.insert(i + 100, v(i));
    EXPECT_EQ(pool.usedInCurrentBlock(), used);
    EXPECT_EQ(pool.mallocCount(), blocks);
    EXPECT_EQ(n(h.get(107)), 7);
}

TEST(Hash, PoolLimitIsAnOrderlyFailure) {
    DSUtilMemPool pool;
    DSHash h(&pool);
    // Eleven entries are the most 16 buckets hold, so the next insert would have to grow the
    // table.
    for (int i = 0; i < 11; ++i)
        h.insert(i, v(i));
    fillPoolToLimit(pool);
    // With the pool full, the insert that would grow the table fails and returns false, and the
    // existing entries stay reachable.
    EXPECT_FALSE(h.insert(11, v(11)));
    EXPECT_EQ(h.bucketCount(), 16);  // could not grow; the 16 buckets still work
    EXPECT_FALSE(h.insert("key", v(13)));
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(n(h.get(i)), i);
    // Removing key 0 frees one entry, and the next insert reuses it without asking the pool for
    // memory.
    h.remove(0);
    EXPECT_TRUE(h.insert(42, v(42)));  // a recycled entry needs no pool memory
    EXPECT_EQ(n(h.get(42)), 42);
}

}  // namespace
