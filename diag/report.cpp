/*
 * Formats printf-style text into a string, writes it to standard output, and passes each non-blank
 * line to the default log as its own record at the report level under one tag. say, sayNow and
 * sayLine all go through this path, and sayNow also flushes. The banner and table printers are
 * fixed texts sent through say or sayLine. printUsage writes to standard error instead, and logs
 * only its formatted first part, at the usage level, with argv0 escaped before formatting.
 */
#include "diag/report.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "foundation/log.h"
#include "foundation/text_escape.h"

namespace qxdiag {

namespace {

constexpr const char kTag[] = "qxdiag";
constexpr int kReportLevel = 30;
constexpr int kUsageLevel = 10;
constexpr const char kFrameLine[] =
    "+==============================================================================+";
static_assert(sizeof kFrameLine - 1 == 80, "the frame is 80 characters wide");

// Formats in at most two passes: first into a 256-byte stack buffer through a copy of ap, since a
// va_list can be consumed only once. If the reported length does not fit (n = 300, say), a
// 301-byte string is formatted from the original ap and cut back to 300. A negative n gives "".
std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return "";
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string text((size_t)n + 1, '\0');
    vsnprintf(&text[0], text.size(), format, ap);
    text.resize((size_t)n);
    return text;
}

// Printed text in the log: one log line for each of its lines (blank ones
// left out), so that each begins with its own stamp.
void logLines(const std::string& text, int level = kReportLevel) {
    // For "a\n\nb\n" this logs "a" and "b": the empty slice between the two newlines is skipped,
    // and the final newline ends the loop without an empty record.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start)
            DS_LOG(kTag, level, "%.*s", (int)(end - start), text.c_str() + start);
        start = end + 1;
    }
}

void emit(const std::string& text) {
    fputs(text.c_str(), stdout);
    logLines(text);
}

}  // namespace

void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(vformat(format, ap));
    va_end(ap);
}

void sayNow(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(vformat(format, ap));
    va_end(ap);
    fflush(stdout);
}

void sayLine(const char* text) {
    puts(text);
    logLines(text);
}

void printVersionBanner() {
    say("QX Diagnostics for Linux. \nVersion 1.0.\nRelease Date/Time: %s %s\n", __DATE__, __TIME__);
}

void printTableHeader() {
    sayLine(kFrameLine);
    sayLine("|   Tests:\t\t\t|    \t Results:\t\t               |");
    sayLine(kFrameLine);
}

void printTableFooter() {
    sayLine("\n       Finished running tests ");
    sayLine(kFrameLine);
}

void printMarkerLine() { sayLine("       o  QX Diagnostics \t\t\t"); }

void printUsage(const char* argv0) {
    static const char kFirst[] = "\tusage: %s -A [or]\n\tusage: %s -i -s -d -t -h -a -r <hostname> -k -v\n";
    char first[1024];
    const std::string name = DSEscaped(argv0);  // the caller's text
    snprintf(first, sizeof first, kFirst, name.c_str(), name.c_str());
    fputs(first, stderr);
    logLines(first, kUsageLevel);
    fputs("\t -A : All tests\n\t -i : installation test \n\t -s : service test \n"
          "\t -d : driver tests \n\t -t : tunnel test \n\t -h : host info \n"
          "\t -a : adaptor test \n\t -r : resolve host \n\t -k : kill QX gui \n"
          "\t -v : version  \t\n",
          stderr);
}

}  // namespace qxdiag
