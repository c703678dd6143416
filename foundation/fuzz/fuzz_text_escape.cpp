// The escaper of outside text on any bytes. Checked: the length it
// announces is the length it writes; escaping in place (the text moved
// right by what the escapes add) gives the same; the result holds nothing
// it would escape again but the backslashes that begin its escapes (so no
// control character, C1 control or separator is left); and reading each
// "\xNN" back gives the text again. A cut at any room takes whole escapes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/text_escape.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text the escapes stand for; aborts on a backslash that begins none.
std::string unescape(const std::string& escaped) {
    std::string text;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            text += escaped[i];
            continue;
        }
        check(i + 3 < escaped.size() && escaped[i + 1] == 'x');
        const int high = hexDigit(escaped[i + 2]), low = hexDigit(escaped[i + 3]);
        check(high >= 0 && low >= 0);
        text += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = DSEscaped(text);
    check(escaped.size() == DSEscapedLength(text.data(), text.size()));

    std::string buffer(escaped.size(), '\0');
    const size_t shift = escaped.size() - text.size();
    memcpy(&buffer[shift], text.data(), text.size());
    check(DSEscapeText(&buffer[shift], text.size(), &buffer[0], buffer.size()) == buffer.size());
    check(buffer == escaped);

    size_t backslashes = 0;
    for (char c : escaped) backslashes += c == '\\';
    check(DSEscapedLength(escaped.data(), escaped.size()) == escaped.size() + 3 * backslashes);
    check(unescape(escaped) == text);

    const size_t room = size ? data[0] % (escaped.size() + 1) : 0;
    size_t consumed = 0;
    std::string cut(room, '\0');
    cut.resize(DSEscapeText(text.data(), text.size(), &cut[0], room, &consumed));
    check(escaped.compare(0, cut.size(), cut) == 0);
    check(cut == DSEscaped(text.substr(0, consumed)));
    return 0;
}
