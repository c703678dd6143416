// The one escaping of text the program did not compose itself (options,
// names, a gateway's or a resolver's texts) before it reaches a terminal or
// a log line, so that such text can neither start a line nor move the
// cursor, set a window title or switch a terminal's mode.
//
// Written as "\xNN", byte by byte (two lower-case hexadecimal digits):
//   - the C0 controls but the tab (0x00-0x1f), and DEL (0x7f);
//   - the C1 controls: U+0080-U+009F as UTF-8 (each of its two bytes), and
//     the raw bytes 0x80-0x9F where they are not part of valid UTF-8 (an
//     8-bit terminal takes 0x9b as CSI);
//   - U+2028 and U+2029, the line and paragraph separators (each of their
//     three bytes);
//   - the backslash itself ("\x5c"), so that a typed "\x0a" can never read
//     as an escape: every "\x" in the result begins one.
// Everything else stays as it is: printable ASCII, the tab, valid UTF-8
// beyond U+009F, and bytes 0xa0-0xff outside valid UTF-8.
//
// Contract: plain functions, no locks, any thread; DSEscapedLength and
// DSEscapeText allocate nothing (the log writer calls them for every line).
#pragma once

#include <cstddef>
#include <string>

// The length `length` bytes of `text` take once escaped.
size_t DSEscapedLength(const char* text, size_t length);

// How many of the first `length` bytes of `text` fit into `room` bytes once
// escaped, whole characters only (as DSEscapeText would take them); their
// escaped length in *width.
size_t DSEscapedPrefix(const char* text, size_t length, size_t room, size_t* width);

// Writes the escaped text into `out`, each character or escape whole or not
// at all, stopping at the first that does not fit in `room` bytes; no NUL is
// added. Returns the bytes written; *consumed (when given) is the number of
// bytes of `text` they stand for. `out` may lie in the same buffer before
// `text`, by at least DSEscapedLength(text, length) - length bytes: each
// character is read before its escape is written and no write passes the
// next byte still to read, so a text moved that far right escapes in place.
size_t DSEscapeText(const char* text, size_t length, char* out, size_t room,
                    size_t* consumed = nullptr);

// The escaped copy, for lines printed on the screen.
std::string DSEscaped(const std::string& text);
std::string DSEscaped(const char* text);
