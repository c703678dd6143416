// DSList: a doubly linked list of untyped values whose nodes come from a
// DSUtilMemPool and are recycled through a free-node list.
//
// Contract: one thread; values are not owned unless a free callback is set,
// which then receives every non-null value that leaves the list (remove,
// reset, and the destructor). With a null pool the list owns a pool of its own.
#pragma once

class DSUtilMemPool;

struct DSListItem {
    void* value;
    DSListItem* next;
    DSListItem* prev;
};

class DSList {
public:
    explicit DSList(DSUtilMemPool* pool = nullptr);
    virtual ~DSList();
    DSList(const DSList&) = delete;
    DSList& operator=(const DSList&) = delete;

    // Null only when the pool is at its limit.
    DSListItem* insertTail(void* value);
    DSListItem* insertHead(void* value);
    // False when index > count (or the pool is at its limit).
    bool insertAt(int index, void* value);
    void remove(DSListItem* item);
    void reset();

    DSListItem* getHead() const { return m_head; }
    DSListItem* getTail() const { return m_tail; }
    DSListItem* getNext(DSListItem* item) const { return item ? item->next : nullptr; }
    DSListItem* getPrev(DSListItem* item) const { return item ? item->prev : nullptr; }
    void* getValue(DSListItem* item) const { return item ? item->value : nullptr; }
    int count() const { return m_count; }
    void setFreeCallback(void (*fn)(void*)) { m_freeCallback = fn; }

private:
    DSListItem* newNode(void* value);

    DSUtilMemPool* m_pool;
    bool m_ownsPool;
    int m_count;
    DSListItem* m_freeNodes;
    DSListItem* m_head;
    DSListItem* m_tail;
    void (*m_freeCallback)(void*);
};
