// KeyedPtrArray: a growable array of pointers kept sorted ascending by a key
// read from each element. Used by the event loop for its descriptors and its
// timers. Elements are not owned. Single-threaded.
//
// - insert() places an element after every element with an equal key, so
//   equal keys keep their insertion order; it grows the array 16 entries at
//   a time and reports kNotFound when memory is short.
// - find(key) gives the LAST element with that key; find(element) walks back
//   over the run of equal keys to the element itself.
// - remove() closes the gap; the capacity never shrinks.
#pragma once

#include <stdlib.h>
#include <string.h>

template <typename T, typename K, K (*KeyOf)(const T*)>
class KeyedPtrArray {
public:
    static constexpr unsigned kNotFound = ~0u;

    KeyedPtrArray() = default;
    ~KeyedPtrArray() { free(m_items); }
    KeyedPtrArray(const KeyedPtrArray&) = delete;
    KeyedPtrArray& operator=(const KeyedPtrArray&) = delete;

    unsigned count() const { return m_count; }
    unsigned capacity() const { return m_capacity; }
    T* at(unsigned i) const { return m_items[i]; }

    unsigned insert(T* e) {
        if (m_count + 1 > m_capacity) {
            unsigned grown = m_capacity + kGrowth;
            if (grown < m_capacity || grown > ~0u / sizeof(T*)) return kNotFound;
            T** items = static_cast<T**>(realloc(m_items, grown * sizeof(T*)));
            if (!items) return kNotFound;
            m_items = items;
            m_capacity = grown;
        }
        unsigned pos = upperBound(KeyOf(e));
        memmove(m_items + pos + 1, m_items + pos, (m_count - pos) * sizeof(T*));
        m_items[pos] = e;
        ++m_count;
        return pos;
    }

    unsigned find(K key) const {
        unsigned pos = upperBound(key);
        if (pos == 0 || KeyOf(m_items[pos - 1]) != key) return kNotFound;
        return pos - 1;
    }

    unsigned find(const T* e) const {
        K key = KeyOf(e);
        for (unsigned pos = upperBound(key); pos > 0; --pos) {
            if (KeyOf(m_items[pos - 1]) != key) break;
            if (m_items[pos - 1] == e) return pos - 1;
        }
        return kNotFound;
    }

    void remove(unsigned i) {
        memmove(m_items + i, m_items + i + 1, (m_count - i - 1) * sizeof(T*));
        --m_count;
    }

private:
    static constexpr unsigned kGrowth = 16;

    // Index of the first element whose key is greater than `key`.
    unsigned upperBound(K key) const {
        unsigned lo = 0, hi = m_count;
        while (lo < hi) {
            unsigned mid = lo + (hi - lo) / 2;
            if (key < KeyOf(m_items[mid]))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    T** m_items = nullptr;
    unsigned m_count = 0;
    unsigned m_capacity = 0;
};
