// DSLogEscape: text that came from outside (a peer, a proxy, a file, an
// option) escaped as foundation/text_escape.h says, into a fixed buffer,
// for a line that nothing else escapes (the screen); text that does not fit
// ends in "...". The log writer escapes every message itself: text for a
// log line is passed as it is, not through this.
//
// Contract: writes at most `size` bytes into `out` (always NUL-terminated
// when size > 0) and returns `out`; a null text gives "(null)". No
// allocation, no locks; any thread.
#pragma once

#include <cstddef>

const char* DSLogEscape(const char* text, size_t length, char* out, size_t size);
// The same for a NUL-terminated text.
const char* DSLogEscape(const char* text, char* out, size_t size);
