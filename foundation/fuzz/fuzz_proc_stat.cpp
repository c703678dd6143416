// The /proc parsers the programs use to find and watch processes (the
// service by name and saved uid, the Java user interface by an argument):
// a process's name may hold any byte, blanks and ')' included, so the
// stat line is parsed from its last ')'. The first byte picks the parser,
// the rest is the file's text. Checked: no crash, and what a parser hands
// out lies within its input.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "foundation/proc_scan.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            ds::ProcStat st;
            if (ds::parseProcStat(text, &st)) {
                check(st.name.size() <= text.size());
                check(text.find(st.name) != std::string_view::npos);
                // The state is the byte after the last ") ".
                size_t close = text.rfind(')');
                check(close != std::string_view::npos && close + 2 < text.size() &&
                      st.state == text[close + 2]);
            }
            break;
        }
        case 1: {
            ds::ProcUids uids;
            ds::parseProcUids(text, &uids);
            break;
        }
        case 2: {
            // The needle is the text up to the first NUL, the haystack the rest.
            size_t nul = text.find('\0');
            std::string_view needle = nul == std::string_view::npos ? text : text.substr(0, nul);
            std::string_view cmdline =
                nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
            bool found = ds::cmdlineHasArgContaining(cmdline, needle);
            if (found && !needle.empty())
                check(cmdline.find(needle) != std::string_view::npos);
            break;
        }
    }
    return 0;
}
