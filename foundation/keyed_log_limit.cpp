/*
 * Keeps a per-key budget of log events in fixed slots. admit finds the key's slot, or claims a
 * free or ended one through freeSlot, or else falls to the overflow slot; a running period only
 * counts, while a new or ended one restarts and hands back its pending count. takeDue, takeAny and
 * nextDue scan the same slots so the caller can flush summaries between events.
 */
#include "foundation/keyed_log_limit.h"

namespace {
constexpr unsigned kOverflowSlot = KeyedLogLimit::kSlots;
}

// A clock that steps back below the start also ends the period, so a slot never waits for the
// clock to catch up.
bool KeyedLogLimit::ended(Slot const& s, int64_t now) const {
    return now < s.start || now - s.start >= m_period;
}

void KeyedLogLimit::restart(Slot& s, uint64_t key, int64_t now, Summary* due) {
    // Only a slot holding counted events yields a summary; a period with just its first event
    // leaves due zeroed.
    if (s.used && s.count) {
        due->key = s.key;
        due->count = s.count;
    }
    s.key = key;
    s.start = now;
    s.count = 0;
    s.used = true;
}

KeyedLogLimit::Slot* KeyedLogLimit::freeSlot(int64_t now) {
    Slot* endedSlot = nullptr;
    for (unsigned i = 0; i < kSlots; ++i) {
        Slot& s = m_slots[i];
        if (!s.used)
            return &s;
        if (!endedSlot && ended(s, now))
            endedSlot = &s;
    }
    return endedSlot;
}

bool KeyedLogLimit::admit(uint64_t key, int64_t now, Summary* due) {
    *due = Summary();
    Slot* slot = nullptr;
    for (unsigned i = 0; i < kSlots && !slot; ++i) {
        if (m_slots[i].used && m_slots[i].key == key)
            slot = &m_slots[i];
    }
    // A key equal to kOverflow never gets a regular slot, so it always shares the overflow slot
    // with the keys that found no room.
    if (!slot && key != kOverflow)
        slot = freeSlot(now);
    if (!slot) {
        slot = &m_slots[kOverflowSlot];
        key = kOverflow;
    }
    if (slot->used && slot->key == key && !ended(*slot, now)) {
        // Saturates rather than wraps: a summary never reports 2^32 too few.
        if (slot->count != ~0u)
            ++slot->count;
        return false;
    }
    restart(*slot, key, now, due);
    return true;
}

bool KeyedLogLimit::takeDue(int64_t now, Summary* out) {
    for (Slot& s : m_slots) {
        if (s.used && s.count && ended(s, now)) {
            *out = {s.key, s.count};
            s.used = false;
            return true;
        }
    }
    return false;
}

bool KeyedLogLimit::takeAny(Summary* out) {
    for (Slot& s : m_slots) {
        if (s.used && s.count) {
            *out = {s.key, s.count};
            s.used = false;
            return true;
        }
    }
    return false;
}

int64_t KeyedLogLimit::nextDue() const {
    int64_t next = -1;
    for (Slot const& s : m_slots) {
        if (s.used && s.count && (next < 0 || s.start + m_period < next))
            next = s.start + m_period;
    }
    return next;
}
