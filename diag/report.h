// qxdiag's report: everything it prints on standard output is also written
// to its log (the default DSLog) at level 30 with the tag "qxdiag".
// Single-threaded: called from the main thread only.
#pragma once

namespace qxdiag {

// printf to standard output, and the same text to the log.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// say, then flush standard output (before a check that takes a while).
void sayNow(const char* format, ...) __attribute__((format(printf, 1, 2)));
// puts to standard output; the log gets the text with its newline.
void sayLine(const char* text);

void printVersionBanner();
// The frame of a report table.
void printTableHeader();
void printTableFooter();
// The line that marks the program's own checks.
void printMarkerLine();
// The usage, on standard error; its first part is logged at level 10.
void printUsage(const char* argv0);

}  // namespace qxdiag
