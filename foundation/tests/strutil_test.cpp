/*
 * Checks the bounded copy and append helpers in ds, narrow and wide, against buffers prefilled
 * with #, and closesocket on pipe descriptors.
 */
#include "foundation/strutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

TEST(StrUtil, Strlcpy) {
    struct Case {
        const char* src;
        size_t size;
        const char* dst;
    };
    const Case cases[] = {{"0123456789", 4, "012"},
                          {"abc", 4, "abc"},
                          {"abcd", 4, "abc"},
                          {"", 4, ""},
                          {"abc", 1, ""}};
    for (const Case& c : cases) {
        char buf[8];
        memset(buf, '#', sizeof buf);
        // The return is always strlen(src); at most size - 1 characters are written, then a NUL.
        EXPECT_EQ(ds::strlcpy(buf, c.src, c.size), strlen(c.src)) << c.src;
        EXPECT_STREQ(buf, c.dst);
        // The byte at index size stays #, so nothing past size is written.
        EXPECT_EQ(buf[c.size], '#');  // nothing beyond size
    }
    // With size 0 nothing, not even a NUL, is written.
    char buf[2] = {'#', '#'};
    EXPECT_EQ(ds::strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], '#');
}

TEST(StrUtil, Strlcat) {
    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        const char* result;
        size_t ret;
    };
    // The return is the full length wanted: 2 + 6 = 8 though only abcde fits in 6; with no NUL in
    // dst within size it is size + strlen(src) = 3 + 1 = 4 and dst stays.
    const Case cases[] = {
        {"ab", "cd", 8, "abcd", 4}, {"ab", "cdefgh", 6, "abcde", 8}, {"abc", "d", 4, "abc", 4},
        {"", "xyz", 3, "xy", 3},    {"abcdef", "x", 3, "abcdef", 4},  // no NUL inside size
    };
    for (const Case& c : cases) {
        char buf[16];
        strcpy(buf, c.dst);
        EXPECT_EQ(ds::strlcat(buf, c.src, c.size), c.ret) << c.dst << "+" << c.src;
        EXPECT_STREQ(buf, c.result);
    }
}

TEST(StrUtil, WideForms) {
    wchar_t buf[4];
    EXPECT_EQ(ds::wcslcpy(buf, L"0123456789", 4), 10u);
    EXPECT_EQ(std::wstring(buf), L"012");
    EXPECT_EQ(ds::wcslcpy(buf, L"a", 4), 1u);
    // Returns 1 + 5 = 6 while only abc fits in four wide characters.
    EXPECT_EQ(ds::wcslcat(buf, L"bcdef", 4), 6u);
    EXPECT_EQ(std::wstring(buf), L"abc");
    EXPECT_EQ(ds::wcslcat(buf, L"z", 4), 4u);
    EXPECT_EQ(std::wstring(buf), L"abc");
}

TEST(StrUtil, Closesocket) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(closesocket(fds[0]), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(closesocket(fds[1]), 0);
    // Closing an already closed descriptor returns -1.
    EXPECT_EQ(closesocket(fds[1]), -1);
}

}  // namespace
