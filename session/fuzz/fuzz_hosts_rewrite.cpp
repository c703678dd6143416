// The hosts file rewrite over arbitrary text: the new file has exactly one
// block, at the top; the backup has none; every line outside an earlier
// block is kept, in order, byte for byte (checked against a plain
// line-by-line walk); and rewriting the result again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "session/hosts_text.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool append(void* ctx, const char* data, size_t len) {
    static_cast<std::string*>(ctx)->append(data, len);
    return true;
}

struct Rewrite {
    std::string kept;
    bool dropped;
};

Rewrite rewrite(const std::string& text) {
    Rewrite r;
    HostsScanResult s = scanHostsText(text.data(), text.size(), append, &r.kept);
    check(s.ok);
    r.dropped = s.dropped;
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

bool begins(const std::string& line, const char* marker) {
    return line.compare(0, strlen(marker), marker) == 0;
}

// What a rewrite keeps, the plain way: a begin marker line starts a
// skipped stretch through the next end marker line; with no end marker
// after it, only the begin line goes.
std::string reference(const std::string& text) {
    std::vector<std::string> ls = lines(text);
    std::string out;
    for (size_t i = 0; i < ls.size(); ++i) {
        if (!begins(ls[i], kHostsBeginMarker)) {
            out += ls[i];
            continue;
        }
        for (size_t j = i + 1; j < ls.size(); ++j) {
            if (begins(ls[j], kHostsEndMarker)) {
                i = j;
                break;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    HostsBlockEntry entries[2] = {{"198.18.0.7", "gw.example.test"}, {"198.18.0.8", "proxy.test"}};
    DSStr blockText;
    check(composeHostsBlock(blockText, entries, 2));
    const std::string block(blockText.c_str(), static_cast<size_t>(blockText.length()));

    Rewrite first = rewrite(text);
    const std::string& backup = first.kept;
    const std::string next = block + backup;
    check(backup == reference(text));
    check(first.dropped == (backup.size() != text.size()));

    int beginLines = 0;
    for (const std::string& l : lines(next)) beginLines += begins(l, kHostsBeginMarker);
    check(beginLines == 1);
    for (const std::string& l : lines(backup)) check(!begins(l, kHostsBeginMarker));

    // The next rewrite takes out exactly the block it put in.
    Rewrite second = rewrite(next);
    check(second.dropped);
    check(second.kept == backup);
    return 0;
}
