// DSHash: chains in a power-of-two bucket array that grows fourfold when the
// load nears one entry per bucket.
#include "foundation/hash.h"

#include <cstdlib>
#include <cstring>

#include "foundation/mempool.h"

namespace {

// A power of two, so hash & (count - 1) picks the bucket.
constexpr int kInitialBuckets = 16;

// The top bit is cleared: key -1 and key 0x7fffffff share the hash 0x7fffffff, and sameKey then
// tells them apart by the whole key.
uint32_t intHash(int key) {
    return static_cast<uint32_t>(key) & 0x7fffffffu;
}
// The top bit is set, so a string hash never equals an integer hash.
uint32_t charHash(const char* key) {
    return static_cast<uint32_t>(DSHashString(key)) | 0x80000000u;
}

// The stored hash is compared first; only on a match are the key kind and the whole key compared.
bool sameKey(const DSHashItem* item, uint32_t hash, int intKey, const char* charKey) {
    if (item->hash != hash)
        return false;
    if (charKey)
        return item->keyIsChar && strcmp(item->key.charKey, charKey) == 0;
    return !item->keyIsChar && item->key.intKey == intKey;
}

}  // namespace

int DSHashString(const char* s) {
    uint32_t h = 5381;
    // Each character is sign-extended before adding, so byte 0xff adds -1 with wrap-around. "a"
    // gives 5381 * 33 + 97 = 177670.
    for (; *s; ++s)
        h = h * 33 + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(*s)));
    return static_cast<int>(h);
}

DSHash::DSHash(DSUtilMemPool* pool)
    : m_pool(pool),
      m_count(0),
      m_bucketCount(0),
      m_buckets(nullptr),
      m_freeItems(nullptr),
      m_cursor(0),
      m_freeCallback(nullptr) {
    // When this allocation fails, m_bucketCount stays 0 and m_buckets null; insert, find and
    // remove then return at once.
    m_buckets = static_cast<DSHashItem**>(allocate(kInitialBuckets * sizeof(DSHashItem*)));
    if (m_buckets) {
        memset(m_buckets, 0, kInitialBuckets * sizeof(DSHashItem*));
        m_bucketCount = kInitialBuckets;
    }
}

DSHash::~DSHash() {
    if (m_pool)
        return;  // everything dies with the pool; values are not passed on
    reset();
    free(m_buckets);
}

void* DSHash::allocate(int bytes) {
    // A negative size is refused, since callers pass sizes cast to int.
    if (bytes < 0)
        return nullptr;
    return m_pool ? m_pool->allocate(bytes) : malloc(static_cast<size_t>(bytes));
}

void DSHash::deallocate(void* p) {
    if (!m_pool)
        free(p);
}

void DSHash::freeItem(DSHashItem* item) {
    if (!item)
        return;
    // On a pool, items are put on m_freeItems for insertItem to reuse; their string keys stay in
    // the pool.
    if (m_pool) {
        item->next = m_freeItems;
        m_freeItems = item;
        return;
    }
    if (item->keyIsChar)
        free(item->key.charKey);
    free(item);
}

// Grows before an insert so that 16 buckets take 11 entries and the 12th
// insert makes 64 buckets; 64 buckets grow at the 60th insert, and so on.
void DSHash::growIfNeeded() {
    if (((m_count + 1) >> 2) < (m_bucketCount >> 2) - 1 || m_bucketCount >= kMaxBuckets)
        return;
    int newCount = m_bucketCount * 4;
    size_t bytes = static_cast<size_t>(newCount) * sizeof(DSHashItem*);
    auto* buckets = static_cast<DSHashItem**>(allocate(static_cast<int>(bytes)));
    if (!buckets)
        return;  // keep the old array; chains just get longer
    memset(buckets, 0, bytes);
    // Entries are relinked by their stored hash under the new mask; keys are not hashed again.
    uint32_t mask = static_cast<uint32_t>(newCount - 1);
    for (int b = 0; b < m_bucketCount; ++b) {
        DSHashItem* item = m_buckets[b];
        while (item) {
            DSHashItem* next = item->next;
            DSHashItem*& head = buckets[item->hash & mask];
            item->next = head;
            head = item;
            item = next;
        }
    }
    deallocate(m_buckets);
    m_buckets = buckets;
    m_bucketCount = newCount;
}

bool DSHash::insertItem(uint32_t hash, int intKey, const char* charKey, void* value) {
    if (!m_buckets)
        return false;
    // Growth comes before the bucket is chosen, so the new entry lands in the resized array.
    growIfNeeded();
    DSHashItem* item = m_freeItems;
    if (item) {
        m_freeItems = item->next;
    } else {
        item = static_cast<DSHashItem*>(allocate(sizeof(DSHashItem)));
        if (!item)
            return false;
    }
    item->hash = hash;
    item->keyIsChar = charKey != nullptr;
    // The key is copied (from the pool when there is one), so the caller's string need not outlive
    // the table.
    if (charKey) {
        char* copy = m_pool ? m_pool->strdup(charKey) : ::strdup(charKey);
        if (!copy) {
            // Cleared before freeItem, so heap mode does not free a key pointer that was never
            // set.
            item->keyIsChar = false;
            freeItem(item);
            return false;
        }
        item->key.charKey = copy;
    } else {
        item->key.intKey = intKey;
    }
    item->value = value;
    DSHashItem*& head = m_buckets[hash & static_cast<uint32_t>(m_bucketCount - 1)];
    item->next = head;
    head = item;
    ++m_count;
    return true;
}

bool DSHash::insert(int key, void* value) {
    return insertItem(intHash(key), key, nullptr, value);
}

bool DSHash::insert(const char* key, void* value) {
    return key && insertItem(charHash(key), 0, key, value);
}

void* DSHash::replaceOrInsert(uint32_t hash, int intKey, const char* charKey, void* value) {
    DSHashItem* item = find(hash, intKey, charKey);
    if (!item) {
        insertItem(hash, intKey, charKey, value);
        return nullptr;
    }
    void* old = item->value;
    item->value = value;
    // With a callback the old value is handed to it and null returned; without one the caller gets
    // the old value back.
    if (old && m_freeCallback) {
        m_freeCallback(old);
        return nullptr;
    }
    return old;
}

void* DSHash::insertUniq(int key, void* value) {
    return replaceOrInsert(intHash(key), key, nullptr, value);
}

void* DSHash::insertUniq(const char* key, void* value) {
    return key ? replaceOrInsert(charHash(key), 0, key, value) : nullptr;
}

DSHashItem* DSHash::find(uint32_t hash, int intKey, const char* charKey) const {
    if (!m_buckets)
        return nullptr;
    for (DSHashItem* item = m_buckets[hash & static_cast<uint32_t>(m_bucketCount - 1)]; item;
         item = item->next) {
        if (sameKey(item, hash, intKey, charKey))
            return item;
    }
    return nullptr;
}

DSHashItem* DSHash::getItem(int key) const {
    return find(intHash(key), key, nullptr);
}

DSHashItem* DSHash::getItem(const char* key) const {
    return key ? find(charHash(key), 0, key) : nullptr;
}

void* DSHash::get(int key) const {
    return getValue(getItem(key));
}
void* DSHash::get(const char* key) const {
    return getValue(getItem(key));
}

void DSHash::removeItem(uint32_t hash, int intKey, const char* charKey) {
    if (!m_buckets)
        return;
    // A pointer to the link lets the entry be unlinked without tracking the previous one.
    DSHashItem** link = &m_buckets[hash & static_cast<uint32_t>(m_bucketCount - 1)];
    while (*link && !sameKey(*link, hash, intKey, charKey))
        link = &(*link)->next;
    DSHashItem* item = *link;
    if (!item)
        return;
    *link = item->next;
    --m_count;
    void* value = item->value;
    // The value was saved before the item was freed, and goes to the callback afterwards.
    freeItem(item);
    if (value && m_freeCallback)
        m_freeCallback(value);
}

void DSHash::remove(int key) {
    removeItem(intHash(key), key, nullptr);
}

void DSHash::remove(const char* key) {
    if (key)
        removeItem(charHash(key), 0, key);
}

void DSHash::reset() {
    for (int b = 0; b < m_bucketCount; ++b) {
        DSHashItem* item = m_buckets[b];
        // The bucket is emptied before its chain is walked.
        m_buckets[b] = nullptr;
        while (item) {
            DSHashItem* next = item->next;
            void* value = item->value;
            --m_count;
            freeItem(item);
            if (value && m_freeCallback)
                m_freeCallback(value);
            item = next;
        }
    }
    m_count = 0;
}

// First entry of the first non-empty bucket at or after `bucket`; the cursor
// then names that bucket.
DSHashItem* DSHash::firstFrom(int bucket) {
    // Records in m_cursor the bucket it stops at, or m_bucketCount when none is left.
    for (int b = bucket; b < m_bucketCount; ++b) {
        if (m_buckets[b]) {
            m_cursor = b;
            return m_buckets[b];
        }
    }
    m_cursor = m_bucketCount;
    return nullptr;
}

DSHashItem* DSHash::getFirst() {
    return firstFrom(0);
}

DSHashItem* DSHash::getNext(DSHashItem* item) {
    if (!item)
        return nullptr;
    if (item->next)
        return item->next;
    // Continue after the entry's own bucket, never back at the first one.
    return firstFrom(static_cast<int>(item->hash & static_cast<uint32_t>(m_bucketCount - 1)) + 1);
}

DSHashItem* DSHash::getIndexed(int& index) const {
    // `index` is the next bucket to scan; the head of a chain is returned and index is set past
    // its bucket (bucket 3 found, index becomes 4), so the caller follows the chain's next links.
    // A negative index starts at 0, and index is left unchanged when nothing remains.
    for (int b = index < 0 ? 0 : index; b < m_bucketCount; ++b) {
        if (m_buckets[b]) {
            index = b + 1;
            return m_buckets[b];
        }
    }
    return nullptr;
}

int DSHash::getValues(int max, void** values) const {
    int n = 0;
    // Values are collected bucket by bucket and along each chain, stopping at max.
    for (int b = 0; b < m_bucketCount && n < max; ++b) {
        for (DSHashItem* item = m_buckets[b]; item && n < max; item = item->next)
            values[n++] = item->value;
    }
    return n;
}

void* DSHash::updateValue(DSHashItem* item, void* value) {
    // The free callback is not called; the old value goes back to the caller.
    if (!item)
        return nullptr;
    void* old = item->value;
    item->value = value;
    return old;
}
