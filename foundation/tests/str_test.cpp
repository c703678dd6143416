/*
 * Exercises DSStr, a growable byte string that takes its buffers from the heap or from a
 * DSUtilMemPool, mostly through table-driven cases. The tests fix the capacity rule: the smallest
 * power of two greater than the length, at least 64, the same for heap and pool. They also cover
 * operations whose source lies inside the string itself, printf-style formatting and its failure
 * paths, and searches and compares over embedded NULs. Number parsing and behaviour once the pool
 * can give no more are tested as well. Results are read through bytes(), so every byte up to
 * length() counts.
 */
#include "foundation/str.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "foundation/mempool.h"
#include "pool_fill.h"

namespace {

// Copies exactly length() bytes instead of stopping at the first NUL, so comparisons also see
// embedded NULs and padding.
std::string bytes(const DSStr& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// An empty string owns no buffer and points at the shared kNullCh; clear, removeWhite and toUpper
// on it must leave it there rather than allocate.
TEST(Str, EmptyStringSharesTheNullBuffer) {
    DSStr s;
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.c_str(), DSStr::kNullCh);
    EXPECT_STREQ(s.c_str(), "");
    s.clear();
    s.removeWhite();
    s.toUpper();
    EXPECT_EQ(s.c_str(), DSStr::kNullCh);
    EXPECT_EQ(DSStr::kNullCh[0], '\0');
}

// Appending one character at a time up to `length` gives `capacity`.
TEST(Str, GrowthSteps) {
    struct Case {
        int length;
        int capacity;
    };
    // The terminating NUL needs room too: 63 characters fit 64, but 64 need 128 and 1024 need
    // 2048.
    const Case cases[] = {{1, 64},      {63, 64},     {64, 128},    {100, 128},   {1023, 1024},
                          {1024, 2048}, {1500, 2048}, {4095, 4096}, {4096, 8192}, {5000, 8192}};
    DSUtilMemPool pool;
    for (const Case& c : cases) {
        DSStr heap;
        DSStr pooled(&pool);
        for (int i = 0; i < c.length; ++i) {
            heap += 'x';
            pooled += 'y';
        }
        EXPECT_EQ(heap.capacity(), c.capacity) << c.length;
        EXPECT_EQ(pooled.capacity(), c.capacity) << c.length;
        EXPECT_EQ(heap.length(), c.length);
        EXPECT_EQ(bytes(pooled), std::string(static_cast<size_t>(c.length), 'y'));

        // Appending the whole text at once must land on the same capacity as growing one character
        // at a time.
        DSStr once;
        once += std::string(static_cast<size_t>(c.length), 'z').c_str();
        EXPECT_EQ(once.capacity(), c.capacity) << c.length;
    }
}

TEST(Str, ReserveRule) {
    struct Case {
        int n;
        int capacity;
    };
    // reserve rounds the same way; even 0 yields the 64 minimum.
    const Case cases[] = {{0, 64}, {100, 128}, {1500, 2048}, {5000, 8192}};
    for (const Case& c : cases) {
        DSStr s;
        EXPECT_TRUE(s.reserve(c.n));
        EXPECT_EQ(s.capacity(), c.capacity);
        EXPECT_STREQ(s.c_str(), "");
        EXPECT_TRUE(s.reserve(c.n));  // nothing when already greater
        EXPECT_EQ(s.capacity(), c.capacity);
    }
    DSStr s;
    // A request this large cannot be rounded up within int, so it fails and the string keeps no
    // buffer.
    EXPECT_FALSE(s.reserve(INT_MAX));
    EXPECT_EQ(s.capacity(), 0);
}

TEST(Str, AssignAndAppend) {
    DSStr s;
    s = "hello";
    EXPECT_EQ(bytes(s), "hello");
    EXPECT_EQ(s.capacity(), 64);
    s += " world";
    EXPECT_EQ(bytes(s), "hello world");
    // A null source appends nothing and is not an error.
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ(bytes(s), "hello world");
    // The source points six bytes into the string's own buffer, so assign must read it before
    // overwriting it.
    s.assign(s.c_str() + 6);  // overlapping source
    EXPECT_EQ(bytes(s), "world");
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.c_str(), "");

    DSStr copy(s);
    copy = "abc";
    DSStr other = copy;
    EXPECT_EQ(bytes(other), "abc");
    // The counted append copies the NUL too: 3 + 2 = 5 bytes.
    other.append("\0z", 2);
    EXPECT_EQ(other.length(), 5);
    EXPECT_EQ(bytes(other), std::string("abc\0z", 5));
}

TEST(Str, AppendingItsOwnCharactersAcrossGrowth) {
    // Growing freed (heap) or moved the buffer the source pointed into.
    DSUtilMemPool pool;
    // Runs once on the heap (null pool) and once on a pool.
    for (DSUtilMemPool* p : {static_cast<DSUtilMemPool*>(nullptr), &pool}) {
        DSStr s(p);
        std::string expect(40, 'a');
        s = expect.c_str();
        // 40 + 40 = 80 exceeds the 64-byte buffer, so the source must be read before the old
        // buffer is released or left behind.
        s += s;  // 80 characters: needs a larger buffer
        expect += expect;
        EXPECT_EQ(bytes(s), expect);
        // The tail from offset 70 adds 10 characters, giving 90; the next append doubles 90 to 180
        // and forces growth to 256.
        s += s.c_str() + 70;
        expect += expect.substr(70);
        EXPECT_EQ(bytes(s), expect);
        s.append(s.c_str(), s.length());
        expect += expect;
        EXPECT_EQ(bytes(s), expect);
        EXPECT_GT(s.capacity(), s.length());
    }
}

TEST(Str, SprintfGrowsOnceAndReturnsTheLength) {
    DSStr s;
    s = "ab";
    // With 64 bytes the 100-character result cannot fit, so it must grow exactly once, to 128.
    ASSERT_EQ(s.capacity(), 64);
    std::string text(100, 'q');
    EXPECT_EQ(s.sprintf("%s", text.c_str()), 100);
    EXPECT_EQ(bytes(s), text);
    EXPECT_EQ(s.capacity(), 128);
    EXPECT_EQ(s.sprintf("%d-%s", 42, "x"), 4);
    EXPECT_EQ(bytes(s), "42-x");
    // sprintfAdd returns only what it added (6 for +00007), not the new total of 10.
    EXPECT_EQ(s.sprintfAdd("+%05d", 7), 6);
    EXPECT_EQ(bytes(s), "42-x+00007");
    EXPECT_EQ(s.sprintf("%s", ""), 0);
    EXPECT_EQ(s.length(), 0);
}

TEST(Str, SprintfOfItsOwnText) {
    DSStr s;
    s = "abcdefghij";
    // Both arguments point at the text being overwritten; the result is 1 + 10 + 1 + 10 + 1 = 23
    // characters.
    EXPECT_EQ(s.sprintf("[%s|%s]", s.c_str(), s.c_str()), 23);
    EXPECT_EQ(bytes(s), "[abcdefghij|abcdefghij]");
    std::string big(1000, 'k');
    s = big.c_str();
    EXPECT_EQ(s.sprintfAdd("%s", s.c_str()), 1000);
    EXPECT_EQ(bytes(s), big + big);
}

// Both passes of a text too long for the first buffer must see the same
// arguments: the second used to run on an already consumed va_list.
int formatVia(DSStr& s, bool add, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Hands its variable arguments as a va_list to vsprintf or vsprintfAdd, so the tests reach those
// forms.
int formatVia(DSStr& s, bool add, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = add ? s.vsprintfAdd(format, ap) : s.vsprintf(format, ap);
    va_end(ap);
    return n;
}

TEST(Str, VariableArgumentFormsFormatTheSameArgumentsTwice) {
    std::string longText(3000, 'v');
    DSStr s;
    // The string starts without a buffer, so the 3000 + 1 + 5 + 1 + 3 = 3010 characters need a
    // second pass.
    EXPECT_EQ(formatVia(s, false, "%s/%d/%s", longText.c_str(), 12345, "end"), 3010);
    EXPECT_EQ(bytes(s), longText + "/12345/end");
    // Returns only the appended 3000 + 1 + 2 = 3003.
    EXPECT_EQ(formatVia(s, true, "%s:%d", longText.c_str(), -7), 3003);
    EXPECT_EQ(bytes(s), longText + "/12345/end" + longText + ":-7");
    EXPECT_EQ(formatVia(s, false, "%d", 5), 1);
    EXPECT_EQ(bytes(s), "5");
}

TEST(Str, FormatterErrorEndsTheLoopAndKeepsTheString) {
    // A wide character the C locale cannot convert makes the formatter fail
    // for a reason other than room; this used to retry for ever.
    const wchar_t bad[] = {static_cast<wchar_t>(0x4e2d), 0};
    DSStr s;
    s = "keep";
    EXPECT_EQ(s.sprintf("%ls", bad), -1);
    EXPECT_EQ(bytes(s), "keep");
    EXPECT_EQ(s.sprintfAdd("x%ls", bad), -1);
    EXPECT_EQ(bytes(s), "keep");
    EXPECT_EQ(formatVia(s, false, "%ls", bad), -1);
    EXPECT_EQ(formatVia(s, true, "%ls", bad), -1);
    EXPECT_EQ(bytes(s), "keep");
}

TEST(Str, Substr) {
    DSStr s("hello world");
    DSStr out;
    struct Case {
        int pos;
        int len;
        const char* expect;
    };
    // Position 11 is the end and 50 lies beyond it; both, like length 0, give an empty result,
    // while a length past the end stops there. Presetting junk shows each output is overwritten.
    const Case cases[] = {{0, 5, "hello"}, {6, 100, "world"}, {11, 1, ""}, {50, 2, ""}, {3, 0, ""}};
    for (const Case& c : cases) {
        out = "junk";
        EXPECT_STREQ(s.substr(c.pos, c.len, out), c.expect) << c.pos;
        EXPECT_EQ(bytes(out), c.expect);
    }
    // The output is the string itself, so the slice must be taken before it is overwritten.
    s.substr(6, 5, s);  // into itself
    EXPECT_EQ(bytes(s), "world");
}

TEST(Str, Replace) {
    struct Case {
        const char* start;
        int pos;
        int n;
        const char* with;
        std::string expect;
    };
    // A position past the end pads with NUL bytes: ab at position 5 gains three NULs before xy; a
    // count past the end stops at the end.
    const Case cases[] = {
        {"hello world", 6, 5, "there", "hello there"},
        {"hello world", 0, 0, "> ", "> hello world"},
        {"hello world", 5, 100, "!", "hello!"},
        {"hello", 5, 0, " you", "hello you"},
        {"ab", 5, 0, "xy", std::string("ab\0\0\0xy", 7)},
        {"", 2, 3, "z", std::string("\0\0z", 3)},
        {"abcdef", 1, 4, "", "af"},
    };
    for (const Case& c : cases) {
        DSStr s(c.start);
        s.replace(c.pos, c.n, c.with, static_cast<int>(strlen(c.with)));
        EXPECT_EQ(bytes(s), c.expect) << c.start << " " << c.pos;
        EXPECT_EQ(s.c_str()[s.length()], '\0');
    }
    DSStr s("abcdef");
    // The source cdef lies inside the string and is read as it was before the edit, giving cdef
    // then bcdef.
    s.replace(0, 1, s.c_str() + 2, 4);  // a source inside the string
    EXPECT_EQ(bytes(s), "cdefbcdef");
}

TEST(Str, ReplaceWith) {
    DSStr s("password");
    // From position 2 of 8 characters the count stops at the end: six are masked.
    s.replaceWith(2, 100, '*');
    EXPECT_EQ(bytes(s), "pa******");
    s.replaceWith(0, 1, '-');
    EXPECT_EQ(bytes(s), "-a******");
    // Unlike replace, a position past the end neither pads nor changes anything.
    s.replaceWith(20, 3, 'x');
    EXPECT_EQ(bytes(s), "-a******");
}

TEST(Str, RemoveWhite) {
    struct Case {
        const char* in;
        const char* out;
        int removed;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b", 5}, {"    ", "", 4}, {"", "", 0}, {"x", "x", 0}, {"\r\nx", "x", 2}};
    for (const Case& c : cases) {
        DSStr s(c.in);
        EXPECT_EQ(s.removeWhite(), c.removed) << c.in;
        EXPECT_EQ(bytes(s), c.out);
    }
}

TEST(Str, Searches) {
    // Offsets: HTTP at 9, first CR LF at 17, Host at 19, colon at 23, second CR LF at 26.
    DSStr s("GET /a/b HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(s.find("HTTP"), 9);
    EXPECT_EQ(s.find("\r\n", 18), 26);
    EXPECT_EQ(s.find("nope"), -1);
    EXPECT_EQ(s.find(DSStr("Host")), 19);
    EXPECT_EQ(s.find(DSStr("Host"), 20), -1);
    EXPECT_EQ(s.index('/'), 4);
    EXPECT_EQ(s.index('/', 5), 6);
    EXPECT_EQ(s.index('#'), -1);
    // The set form returns the first byte from the set: the CR at 17 comes before the colon at 23.
    EXPECT_EQ(s.index(":\r"), 17);
    EXPECT_EQ(s.index(":", 18), 23);
    EXPECT_EQ(s.index("#!"), -1);
    EXPECT_EQ(s.rindex('/'), 13);
    // rindex searches backwards from the given position, which itself counts: from 12 it finds 6,
    // from 0 the G at 0.
    EXPECT_EQ(s.rindex('/', 12), 6);
    EXPECT_EQ(s.rindex('G', 0), 0);
    EXPECT_EQ(s.rindex('#'), -1);

    DSStr binary("a\0b\0c", 5);  // needle and string with NUL bytes
    // The needle's length, not its first NUL, decides the match, and the search runs on across the
    // string's NULs.
    EXPECT_EQ(binary.find(DSStr("\0c", 2)), 3);
    EXPECT_EQ(binary.find("c"), 4);
    EXPECT_EQ(binary.index('c'), 4);
}

TEST(Str, Cmp) {
    struct Case {
        const char* s;
        const char* data;
        int len;
        int expect;
    };
    // Results are exactly -1, 0 or 1; with equal leading bytes the longer side is greater, and
    // 0x80 sorts after a, so bytes compare unsigned.
    const Case cases[] = {{"abc", "abcd", 4, -1}, {"abc", "abc", 3, 0},  {"abd", "abc", 3, 1},
                          {"abc", "abd", 3, -1},  {"abcd", "abc", 3, 1}, {"", "", 0, 0},
                          {"\x80", "a", 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(DSStr(c.s).cmp(c.data, c.len), c.expect) << c.s;
}

TEST(Str, ToNumber) {
    struct Case {
        const char* s;
        int base;
        int value;
        int bad;
    };
    // bad gets the index of the first unused character, or -1 when all were used: 12ab stops at 2.
    // Leading blanks, a sign and a 0x prefix in base 16 are accepted.
    const Case cases[] = {
        {"42", 10, 42, -1},
        {" -17", 10, -17, -1},
        {"12ab", 10, 12, 2},
        {"1f", 16, 31, -1},
        {"0x1F", 16, 31, -1},
        {"2147483647", 10, INT_MAX, -1},
        {"-2147483648", 10, INT_MIN, -1},
        // Out of range: clamped, and nothing counts as consumed.
        {"2147483648", 10, INT_MAX, 0},
        {"99999999999999999999", 10, INT_MAX, 0},
        {"-99999999999", 10, INT_MIN, 0},
        {"x", 10, 0, 0},
    };
    for (const Case& c : cases) {
        int bad = 99;
        EXPECT_EQ(DSStr(c.s).toNumber(c.base, &bad), c.value) << c.s;
        EXPECT_EQ(bad, c.bad) << c.s;
    }
    EXPECT_EQ(DSStr("7").toNumber(10), 7);
}

TEST(Str, AllDigitsAndAllPrintable) {
    struct Case {
        const char* s;
        bool digits;
        bool printable;
    };
    // allDigits accepts leading blanks but rejects an empty string and a value too large for int;
    // allPrintable accepts tab and newline but not control or non-ASCII bytes.
    const Case cases[] = {{" 42", true, true},       {"4a", false, true},
                          {"", false, true},         {"99999999999", false, true},
                          {"a\tb\n", false, true},   {"\x01", false, false},
                          {"\xc3\xa9", false, false}};
    for (const Case& c : cases) {
        DSStr s(c.s);
        EXPECT_EQ(s.allDigits(10), c.digits) << c.s;
        EXPECT_EQ(s.allPrintable(), c.printable) << c.s;
    }
    EXPECT_FALSE(DSStr("1\0"
                       "2",
                       3)
                     .allDigits(10));
}

TEST(Str, Case) {
    // Only ASCII letters change case; the byte 0xe9 stays.
    DSStr s("MiXeD 1\xe9");
    s.toUpper();
    EXPECT_EQ(bytes(s), "MIXED 1\xe9");
    s.toLower();
    EXPECT_EQ(bytes(s), "mixed 1\xe9");
}

TEST(Str, NewFromPool) {
    DSUtilMemPool pool;
    DSStr* empty = DSStr::newFromPool(&pool);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->capacity(), 0);
    EXPECT_EQ(empty->pool(), &pool);

    DSStr* s = DSStr::newFromPool(&pool, "cookie");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bytes(*s), "cookie");
    // The buffer gets 100 bytes beyond the text: 6 + 100 = 106, and below 3 + 100 = 103.
    EXPECT_EQ(s->capacity(), 106);
    EXPECT_EQ(s->pool(), &pool);
    *s += std::string(200, 'c').c_str();  // grows from the pool
    EXPECT_EQ(s->length(), 206);

    DSStr* part = DSStr::newFromPool(&pool, "abcdef", 3);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(bytes(*part), "abc");
    EXPECT_EQ(part->capacity(), 103);
    // Pool strings are never freed one by one; the pool takes them all.
}

TEST(Str, PoolLimitLeavesTheStringUnchanged) {
    DSUtilMemPool pool;
    DSStr s(&pool);
    s = "start";
    // From here on only operations that fit the 64-byte buffer the string already has can succeed.
    fillPoolToLimit(pool);
    std::string big(100, 'b');
    DSStr other(big.c_str());
    // Every operation that would have to grow says so and changes nothing.
    EXPECT_FALSE(s += big.c_str());
    EXPECT_FALSE(s += other);
    EXPECT_FALSE(s.append(big.data(), 100));
    EXPECT_FALSE(s.assign(big.c_str()));
    EXPECT_FALSE(s.replace(1, 1, big.data(), 100));
    // Reaching position 200 needs NUL padding, which also means a larger buffer.
    EXPECT_FALSE(s.replace(200, 0, "x", 1));  // padding would grow it too
    EXPECT_EQ(bytes(s), "start");
    EXPECT_TRUE(s += 'x');  // still fits the buffer it has
    EXPECT_TRUE(s.replace(0, 1, "S", 1));
    EXPECT_EQ(bytes(s), "Startx");
    EXPECT_EQ(s.sprintf("%s", big.c_str()), -1);
    EXPECT_EQ(s.sprintfAdd("%s", big.c_str()), -1);
    EXPECT_EQ(bytes(s), "Startx");
    DSStr piece(&pool);
    // The pooled piece cannot hold 100 characters and is left empty.
    other.substr(0, 100, piece);
    EXPECT_EQ(piece.length(), 0);  // could not hold it: left empty
    EXPECT_FALSE(s.reserve(1000));
    EXPECT_EQ(DSStr::newFromPool(&pool, "x"), nullptr);
}

// A pooled string takes a new block at each growth; growing geometrically
// it builds a megabyte in a handful of growths and within the pool's limit
// (in 4 KiB steps it took hundreds and ran out of blocks).
TEST(Str, PooledGrowthIsGeometric) {
    DSUtilMemPool pool;
    DSStr s(&pool);
    int growths = 0;
    // 65536 appends of 16 bytes give 1 << 20 characters; doubling from 64 reaches 2^21 in 15
    // growths.
    for (int i = 0; i < 65536; ++i) {
        int before = s.capacity();
        ASSERT_TRUE(s += "0123456789abcdef") << "at " << s.length();
        growths += s.capacity() != before;
    }
    EXPECT_EQ(s.length(), 1 << 20);
    EXPECT_LE(growths, 20);
    // f sits at 15 and the next chunk begins with 0123, so the match spans a chunk boundary.
    EXPECT_EQ(s.find("f0123"), 15);
}

}  // namespace
