// The one escaping of outside text for the screen and the log: each class
// of character, the cut at a room, and escaping in place.
#include <gtest/gtest.h>

#include <string>

#include "foundation/log_escape.h"
#include "foundation/text_escape.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    std::string escaped;
};

const Case kCases[] = {
    {"printable ASCII stays", "gw-1.example:443 [a] ~", "gw-1.example:443 [a] ~"},
    {"the tab stays", "a\tb", "a\tb"},
    {"line ends", "a\nb\r\n", "a\\x0ab\\x0d\\x0a"},
    {"ESC and BEL (a title sequence)", "gw\x1b]0;t\x07.example", "gw\\x1b]0;t\\x07.example"},
    {"NUL and the other C0", std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"the backslash", "C:\\x0a\\\\", "C:\\x5cx0a\\x5c\\x5c"},
    {"C1 as UTF-8: NEL, CSI, U+009F", "a\xc2\x85" "b\xc2\x9b" "c\xc2\x9f",
     "a\\xc2\\x85b\\xc2\\x9bc\\xc2\\x9f"},
    {"C1 as raw bytes", "a\x85" "b\x9b" "c\x80", "a\\x85b\\x9bc\\x80"},
    {"LS and PS", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
    {"UTF-8 text stays", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"bytes 0xa0-0xff outside UTF-8 stay", "a\xa0" "b\xff" "c\xc3", "a\xa0" "b\xff" "c\xc3"},
    // A broken sequence is no character: its bytes count one by one.
    {"a cut sequence before a C1 byte", "\xe2\x80", "\xe2\\x80"},
    {"an overlong NEL", "\xe0\x82\x85", "\xe0\\x82\\x85"},
    {"a surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
    {"empty", "", ""},
};

TEST(TextEscape, EachClassOfCharacter) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DSEscaped(c.text), c.escaped);
        EXPECT_EQ(DSEscapedLength(c.text.data(), c.text.size()), c.escaped.size());
    }
    EXPECT_EQ(DSEscaped(nullptr), "");
}

// What is written to a room: whole characters and whole escapes only.
TEST(TextEscape, ARoomTakesWholeCharactersAndEscapes) {
    const std::string text = "ab\x1b" "c\xc3\xa9" "d";
    struct Room {
        size_t room;
        std::string written;
        size_t consumed;
    } const rooms[] = {
        {0, "", 0},          {2, "ab", 2},           {5, "ab", 2},
        {6, "ab\\x1b", 3},   {7, "ab\\x1bc", 4},     {8, "ab\\x1bc", 4},
        {9, "ab\\x1bc\xc3\xa9", 6}, {100, "ab\\x1bc\xc3\xa9" "d", 7},
    };
    for (const Room& r : rooms) {
        SCOPED_TRACE(r.room);
        char out[100];
        size_t consumed = 99;
        const size_t n = DSEscapeText(text.data(), text.size(), out, r.room, &consumed);
        EXPECT_EQ(std::string(out, n), r.written);
        EXPECT_EQ(consumed, r.consumed);
    }
}

// Moved right by what its escapes add, a text escapes in its own buffer.
TEST(TextEscape, EscapesInPlace) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string buf(c.escaped.size(), '?');
        const size_t shift = c.escaped.size() - c.text.size();
        buf.replace(shift, c.text.size(), c.text);
        EXPECT_EQ(DSEscapeText(&buf[shift], c.text.size(), &buf[0], buf.size()), buf.size());
        EXPECT_EQ(buf, c.escaped);
    }
}

// The fixed-buffer form: the same escapes, cut with "..." between whole
// escapes.
TEST(TextEscape, AFixedBufferIsCutBetweenEscapes) {
    char out[12];
    EXPECT_STREQ(DSLogEscape("gw\x1b]0;t\x07", out, sizeof out), "gw\\x1b]0...");
    EXPECT_STREQ(DSLogEscape("a\\b", out, sizeof out), "a\\x5cb");
    EXPECT_STREQ(DSLogEscape(nullptr, out, sizeof out), "(null)");
    char tiny[3];
    EXPECT_STREQ(DSLogEscape("abcdef", tiny, sizeof tiny), "..");
}

}  // namespace
