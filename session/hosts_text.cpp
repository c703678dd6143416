#include "session/hosts_text.h"

#include <string.h>

#include "foundation/str.h"

const char kHostsBeginMarker[] = "# BEGIN hosts added by Quexa";
const char kHostsEndMarker[] = "# END hosts added by Quexa";

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The first line at or after `from` (a line start) that begins with
// `marker`, or kNone.
size_t findMarkerLine(const char* text, size_t len, size_t from, const char* marker,
                      size_t markerLen) {
    while (from < len) {
        const void* hit = memmem(text + from, len - from, marker, markerLen);
        if (!hit)
            return kNone;
        size_t at = static_cast<const char*>(hit) - text;
        if (at == 0 || text[at - 1] == '\n')
            return at;
        from = at + 1;
    }
    return kNone;
}

// The offset just past the line that starts at `at` (its line end included).
size_t lineEnd(const char* text, size_t len, size_t at) {
    const void* nl = memchr(text + at, '\n', len - at);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) + 1 : len;
}

}  // namespace

bool composeHostsBlock(DSStr& block, const HostsBlockEntry* entries, int count) {
    block.clear();
    bool ok = block.append(kHostsBeginMarker, sizeof kHostsBeginMarker - 1) && block.append('\n');
    for (int i = 0; ok && i < count; ++i) {
        if (entries[i].address && entries[i].name)
            ok = block.sprintfAdd("%s  %s\n", entries[i].address, entries[i].name) >= 0;
    }
    return ok && block.append(kHostsEndMarker, sizeof kHostsEndMarker - 1) && block.append('\n');
}

HostsScanResult scanHostsText(const char* text, size_t len, HostsKeepFn keep, void* ctx) {
    const size_t beginLen = sizeof kHostsBeginMarker - 1, endLen = sizeof kHostsEndMarker - 1;
    HostsScanResult result = {true, false};
    size_t kept = 0;  // start of the run not handed out yet
    // Once a search for an end marker found none, no later search (they all
    // start further on) can find one: this keeps many stray begin markers
    // linear.
    bool endsLeft = true;
    for (;;) {
        size_t begin = findMarkerLine(text, len, kept, kHostsBeginMarker, beginLen);
        if (begin == kNone)
            break;
        size_t skipTo = lineEnd(text, len, begin);
        if (endsLeft) {
            size_t end = findMarkerLine(text, len, skipTo, kHostsEndMarker, endLen);
            if (end != kNone)
                skipTo = lineEnd(text, len, end);
            else
                endsLeft = false;
        }
        if (begin > kept && !keep(ctx, text + kept, begin - kept)) {
            result.ok = false;
            return result;
        }
        result.dropped = true;
        kept = skipTo;
    }
    if (len > kept && !keep(ctx, text + kept, len - kept))
        result.ok = false;
    return result;
}
