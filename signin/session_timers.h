// The gateway's session timers ("DSSessionTimers=" cookie) and the
// reminder they give: pure functions, so the arithmetic on the gateway's
// numbers can be tested and fuzzed alone.
#pragma once

namespace signin {

struct SessionTimers {
    long long idle = 0;       // idle time-out, seconds
    long long maximum = 0;    // maximum session time, seconds
    long long remaining = 0;  // reminder lead the gateway wants, seconds
    long long first = 0;      // first access, gateway clock
    long long last = 0;       // last access, gateway clock
    long long diff = 0;       // gateway clock minus client clock
};

// Reads six '.'-separated decimal integers (each within the 32-bit signed
// range) from the cookie value, which ends at ';' or the end of the text.
// False for fewer than six or for anything that is not such a number.
bool parseSessionTimers(const char* value, SessionTimers* out);

// Which warning is due at client time `now` and in how many seconds:
// kind 2 when the maximum session time is near, 1 when the idle time-out
// is, else 0 with the seconds until the nearer reminder. Computed in 64
// bits; the seconds are clamped to the int range.
void computeReminder(const SessionTimers& t, long long now, int* kind, int* seconds);

}  // namespace signin
