// DSList: nodes come from the pool and are recycled through the free-node
// list, so a list that shrinks and grows again takes no new pool memory.
#include "foundation/list.h"

#include <new>

#include "foundation/mempool.h"

DSList::DSList(DSUtilMemPool* pool)
    : m_pool(pool),
      m_ownsPool(false),
      m_count(0),
      m_freeNodes(nullptr),
      m_head(nullptr),
      m_tail(nullptr),
      m_freeCallback(nullptr) {
    // If the list's own pool cannot be allocated, m_pool stays null and newNode then returns null,
    // so every insert fails instead of crashing.
    if (!m_pool) {
        m_pool = new (std::nothrow) DSUtilMemPool();
        m_ownsPool = m_pool != nullptr;
    }
}

DSList::~DSList() {
    // Without a callback the values are not owned, so there is nothing to hand out and the nodes
    // are not walked.
    if (m_freeCallback)
        reset();
    if (m_ownsPool)
        delete m_pool;
}

DSListItem* DSList::newNode(void* value) {
    // Recycled nodes are used first; the pool is asked only when the free-node list is empty, and
    // m_count grows only once a node was obtained.
    DSListItem* node = m_freeNodes;
    if (node) {
        m_freeNodes = node->next;
    } else {
        node = m_pool ? static_cast<DSListItem*>(m_pool->allocate(sizeof(DSListItem))) : nullptr;
        if (!node)
            return nullptr;
    }
    node->value = value;
    node->next = nullptr;
    node->prev = nullptr;
    ++m_count;
    return node;
}

DSListItem* DSList::insertTail(void* value) {
    DSListItem* node = newNode(value);
    if (!node)
        return nullptr;
    node->prev = m_tail;
    if (m_tail) {
        m_tail->next = node;
    } else {
        m_head = node;
    }
    m_tail = node;
    return node;
}

DSListItem* DSList::insertHead(void* value) {
    DSListItem* node = newNode(value);
    if (!node)
        return nullptr;
    node->next = m_head;
    if (m_head) {
        m_head->prev = node;
    } else {
        m_tail = node;
    }
    m_head = node;
    return node;
}

bool DSList::insertAt(int index, void* value) {
    if (index < 0 || index > m_count)
        return false;
    if (index == 0)
        return insertHead(value) != nullptr;
    if (index == m_count)
        return insertTail(value) != nullptr;
    // Walks to the node now at index and links the new one before it, e.g. insertAt(2, v) on a b c
    // d gives a b v c d; index > 0 here, so at->prev is never null.
    DSListItem* at = m_head;
    for (int i = 0; i < index; ++i)
        at = at->next;
    DSListItem* node = newNode(value);
    if (!node)
        return false;
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
    return true;
}

void DSList::remove(DSListItem* item) {
    if (!item)
        return;
    if (item->prev) {
        item->prev->next = item->next;
    } else {
        m_head = item->next;
    }
    if (item->next) {
        item->next->prev = item->prev;
    } else {
        m_tail = item->prev;
    }
    void* value = item->value;
    item->value = nullptr;
    item->prev = nullptr;
    // The node goes onto the free-node list, not back to the pool; the callback runs only after
    // the node is unlinked, so it sees a list that no longer holds the value.
    item->next = m_freeNodes;
    m_freeNodes = item;
    --m_count;
    if (value && m_freeCallback)
        m_freeCallback(value);
}

void DSList::reset() {
    DSListItem* node = m_head;
    // The list is emptied before any callback runs, so a callback sees an empty list with count 0.
    m_head = nullptr;
    m_tail = nullptr;
    m_count = 0;
    while (node) {
        DSListItem* next = node->next;
        void* value = node->value;
        node->value = nullptr;
        node->prev = nullptr;
        node->next = m_freeNodes;
        m_freeNodes = node;
        if (value && m_freeCallback)
            m_freeCallback(value);
        node = next;
    }
}
