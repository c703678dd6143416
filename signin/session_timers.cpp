/*
 * Parses the gateway's six session-timer numbers and works out which reminder is due and when. All
 * arithmetic is done in 64 bits, and only the result is clamped to int.
 */
#include "signin/session_timers.h"

#include <climits>

namespace signin {

namespace {

// One decimal integer within the int range, ending at `end` (exclusive).
bool parseInt(const char* s, const char* end, long long* out) {
    bool negative = false;
    // The sign is optional, but a sign with no digits after it is refused, as is empty text.
    if (s < end && (*s == '-' || *s == '+')) negative = *s++ == '-';
    if (s == end) return false;
    long long v = 0;
    for (; s < end; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        // The limit is INT_MAX + 1 so that "-2147483648" passes. It is checked at each digit, so a
        // long run of digits cannot overflow.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *out = v;
    return true;
}

int clampToInt(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

// If parsing fails, fields already written keep their new values. The sixth field may end at '.',
// ';' or the end of the text; anything after it is ignored.
bool parseSessionTimers(const char* value, SessionTimers* out) {
    if (!value) return false;
    long long* fields[] = {&out->idle, &out->maximum, &out->remaining,
                           &out->first, &out->last, &out->diff};
    const char* p = value;
    for (int i = 0; i < 6; ++i) {
        const char* end = p;
        while (*end && *end != '.' && *end != ';') ++end;
        if (!parseInt(p, end, fields[i])) return false;
        if (i < 5) {
            if (*end != '.') return false;
            p = end + 1;
        }
    }
    return true;
}

// Example: idle 1800, maximum 36000, remaining 60, first 1000, last 1500, diff 0, now 1600. Then
// sinceFirst is 600 and sinceLast is 100. Neither check falls within 30 s, so idleLeft is 1640,
// maxLeft is 35340, and the result is kind 0 with 1640 seconds.
void computeReminder(const SessionTimers& t, long long now, int* kind, int* seconds) {
    const long long sinceFirst = now + t.diff - t.first;
    const long long sinceLast = now + t.diff - t.last;
    if (t.maximum - t.remaining < sinceFirst + 30) {
        *kind = 2;
        *seconds = clampToInt(t.maximum - sinceFirst);
    } else if (t.idle - t.remaining < sinceLast + 30) {
        *kind = 1;
        *seconds = clampToInt(t.idle - sinceLast);
    } else {
        long long idleLeft = t.idle - t.remaining - sinceLast;
        long long maxLeft = t.maximum - t.remaining - sinceFirst;
        *kind = 0;
        *seconds = clampToInt(idleLeft < maxLeft ? idleLeft : maxLeft);
    }
}

}  // namespace signin
