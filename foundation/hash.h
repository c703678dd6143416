// DSHash: chained hash table keyed by integers or NUL-terminated strings,
// with untyped values.
//
// Contract: one thread per table. Values are not owned unless a free
// callback is set; it receives the non-null values that are removed or
// replaced, and on destruction of a heap-mode table every remaining one. A table on a pool
// takes all its memory from the pool and frees nothing one by one.
// Iteration uses one cursor per table (getFirst/getNext): two iterations of
// one table at a time interfere; removing the current entry is safe only
// after the next one was fetched.
#pragma once

#include <cstdint>

class DSUtilMemPool;

struct DSHashItem {
    // Integer key: key & 0x7fffffff; string key: DSHashString | 0x80000000,
    // so integer and string entries never match each other. Lookups compare
    // the whole key after the stored hash.
    uint32_t hash;
    union {
        int intKey;
        char* charKey;
    } key;
    bool keyIsChar;
    void* value;
    DSHashItem* next;
};

// djb2 over signed characters with 32-bit wrap-around.
int DSHashString(const char* s);

class DSHash {
public:
    explicit DSHash(DSUtilMemPool* pool = nullptr);
    virtual ~DSHash();
    DSHash(const DSHash&) = delete;
    DSHash& operator=(const DSHash&) = delete;

    // Adds an entry without looking for an existing key (the newest entry
    // of a key is found first). False only when memory (or the pool's
    // limit) is exhausted, or for a null string key.
    bool insert(int key, void* value);
    bool insert(const char* key, void* value);
    // Replaces the value of an existing key: the old value goes to the free
    // callback (then null is returned) or is returned. A new key is inserted
    // and null returned.
    void* insertUniq(int key, void* value);
    void* insertUniq(const char* key, void* value);

    void* get(int key) const;
    void* get(const char* key) const;
    DSHashItem* getItem(int key) const;
    DSHashItem* getItem(const char* key) const;

    void remove(int key);
    void remove(const char* key);
    void reset();

    DSHashItem* getFirst();
    DSHashItem* getNext(DSHashItem* item);
    DSHashItem* getIndexed(int& index) const;
    int getValues(int max, void** values) const;

    static void* getValue(DSHashItem* item) { return item ? item->value : nullptr; }
    static int getIntKey(DSHashItem* item) { return item ? item->key.intKey : -1; }
    static const char* getCharKey(DSHashItem* item) {
        return item && item->keyIsChar ? item->key.charKey : nullptr;
    }
    static bool isKeyChar(DSHashItem* item) { return item && item->keyIsChar; }
    static void* updateValue(DSHashItem* item, void* value);

    void setFreeCallback(void (*fn)(void*)) { m_freeCallback = fn; }
    int count() const { return m_count; }
    int bucketCount() const { return m_bucketCount; }

    void* allocate(int bytes);
    void deallocate(void* p);
    void freeItem(DSHashItem* item);

private:
    // Largest bucket array: growth stops there and chains get longer.
    static constexpr int kMaxBuckets = 1 << 26;

    bool insertItem(uint32_t hash, int intKey, const char* charKey, void* value);
    DSHashItem* find(uint32_t hash, int intKey, const char* charKey) const;
    void removeItem(uint32_t hash, int intKey, const char* charKey);
    void* replaceOrInsert(uint32_t hash, int intKey, const char* charKey, void* value);
    void growIfNeeded();
    DSHashItem* firstFrom(int bucket);

    DSUtilMemPool* m_pool;
    int m_count;
    int m_bucketCount;
    DSHashItem** m_buckets;
    DSHashItem* m_freeItems;
    int m_cursor;
    void (*m_freeCallback)(void*);
};
