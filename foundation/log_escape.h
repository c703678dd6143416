// DSLogEscape: text that came from outside (a peer, a proxy, a file) made
// safe for a log line. Bytes outside printable ASCII become "\xNN" and a
// backslash becomes "\\", so such text can neither start a forged line nor
// carry terminal control sequences; text that does not fit ends in "...".
//
// Contract: writes at most `size` bytes into `out` (always NUL-terminated
// when size > 0) and returns `out`; a null text gives "(null)". No
// allocation, no locks; any thread.
#pragma once

#include <cstddef>

const char* DSLogEscape(const char* text, size_t length, char* out, size_t size);
// The same for a NUL-terminated text.
const char* DSLogEscape(const char* text, char* out, size_t size);
