// Session ids: the handles a user interface uses to name a session of the
// service across the process boundary (open reply, attach). An id is a
// random, non-zero 32-bit number, unique among the live sessions, and never
// derived from an address, so a local process can neither guess one from
// another nor learn anything about the service's memory from it.
//
// Contract:
// - DsRandomSessionId() draws from the kernel's random source (getrandom,
//   /dev/urandom as a fallback); it returns 0 only when neither gives bytes
//   (logged).
// - DsSessionIdTable<T> maps live ids to their objects. It does not own
//   them. add() draws until an id is non-zero and not live. Used on one
//   thread (the service's loop thread).
#pragma once

#include <cstddef>
#include <unordered_map>

unsigned int DsRandomSessionId();

template <class T>
class DsSessionIdTable {
public:
    // A fresh id for obj (non-null); 0 when no random bytes could be read.
    unsigned int add(T* obj) {
        for (int tries = 0; tries < 64; ++tries) {
            unsigned int id = DsRandomSessionId();
            if (id == 0)
                return 0;
            if (m_live.emplace(id, obj).second)
                return id;
        }
        return 0;
    }
    void remove(unsigned int id) { m_live.erase(id); }
    // The object with this id, or null (0 is never live).
    T* find(unsigned int id) const {
        auto it = m_live.find(id);
        return it == m_live.end() ? nullptr : it->second;
    }
    bool empty() const { return m_live.empty(); }
    std::size_t size() const { return m_live.size(); }

private:
    std::unordered_map<unsigned int, T*> m_live;
};
