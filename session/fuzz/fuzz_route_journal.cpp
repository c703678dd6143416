// The route journal's reading of its lines, from any bytes: a line it
// takes is written back in the strict form, and that form reads back as
// the same record; a run of lines reads into records each of which does
// the same, an "added" line in the place of the request it reads back.
#include <cstdint>
#include <string>
#include <vector>

#include "session/route_journal.h"

namespace {

// The strict form of r reads back as r.
void checkRoundTrip(const JournalRecord& r) {
    const std::string written = FormatJournalRecord(r);
    JournalRecord back;
    if (!ParseJournalRecord(written, &back) || FormatJournalRecord(back) != written ||
        back.kind != r.kind)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    JournalRecord r;
    if (ParseJournalRecord(text, &r))
        checkRoundTrip(r);
    std::vector<JournalRecord> records;
    size_t start = 0, taken = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const size_t before = records.size();
        if (ReadJournalLine(text.substr(start, end - start), &records)) {
            ++taken;
            // One more record, or one taking a request's place.
            if (records.size() != before + 1 && records.size() != before)
                __builtin_trap();
        } else if (records.size() != before) {
            __builtin_trap();
        }
    }
    if (records.size() > taken)
        __builtin_trap();
    for (const JournalRecord& j : records)
        checkRoundTrip(j);
    return 0;
}
