// KeyedLogLimit: bounds the log lines that other parties can cause, one
// budget per key (for example the uid of a refused client). The first
// event of a key in a period is written in full; the later ones of that
// period are only counted, and their count comes back once as a summary
// when the period has passed (takeDue, or admit of the next event) or at
// the end (takeAny).
//
// Contract:
// - Fixed size, no allocation, nothing formatted here: at most kSlots keys
//   are tracked at once. An event of a further key while every slot holds
//   a running period goes to one shared overflow slot (key kOverflow),
//   which is budgeted like any other key. So however many keys appear, at
//   most kSlots + 1 periods run at once, each with one event written in
//   full and at most one summary.
// - Time comes from the caller, in seconds of a monotonic clock. A clock
//   that goes back ends the running periods.
// - One thread; nothing is locked.
#pragma once

#include <stdint.h>

class KeyedLogLimit {
public:
    static constexpr unsigned kSlots = 16;
    // The overflow slot's key; callers' keys are below it.
    static constexpr uint64_t kOverflow = UINT64_MAX;

    struct Summary {
        uint64_t key = 0;
        unsigned count = 0;  // events counted and not written; 0: no summary
    };

    explicit KeyedLogLimit(int64_t periodSeconds) : m_period(periodSeconds) {}

    // One event of `key` at `now`. True when its line is to be written in
    // full. When due->count is not 0, a summary of a period that has ended
    // (this key's, or that of the key whose slot this one takes over) is to
    // be written first.
    bool admit(uint64_t key, int64_t now, Summary* due);
    // Hands out one summary whose period had ended by `now` and forgets its
    // key; false when none is due.
    bool takeDue(int64_t now, Summary* out);
    // Hands out one summary still held, ended or not; false when none is
    // left. For the end of the log's user.
    bool takeAny(Summary* out);
    // When the earliest period that holds a count ends; -1 when none does.
    int64_t nextDue() const;

private:
    struct Slot {
        uint64_t key;
        int64_t start;
        unsigned count;
        bool used;
    };

    bool ended(Slot const& s, int64_t now) const;
    // Starts a period of `key` in `s`, handing out what the slot held.
    void restart(Slot& s, uint64_t key, int64_t now, Summary* due);
    // The slot an untracked key may take: free, or with an ended period.
    Slot* freeSlot(int64_t now);

    int64_t m_period;
    // The keys' slots, then the overflow slot.
    Slot m_slots[kSlots + 1] = {};
};
