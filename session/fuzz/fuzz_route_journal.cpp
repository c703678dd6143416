// The route journal's reading of one line, from any bytes: a line it takes
// is written back in the strict form, and that form reads back as the same
// record.
#include <cstdint>
#include <string>

#include "session/route_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    JournalRecord r;
    if (!ParseJournalRecord(line, &r))
        return 0;
    const std::string written = FormatJournalRecord(r);
    JournalRecord back;
    if (!ParseJournalRecord(written, &back) || FormatJournalRecord(back) != written ||
        back.kind != r.kind)
        __builtin_trap();
    return 0;
}
