// Bounded string copies with BSD semantics, a list put in words, and
// closesocket.
#include "foundation/strutil.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>

namespace ds {

namespace {

// One implementation for byte and wide strings.
template <typename Ch>
size_t lengthOf(const Ch* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

template <typename Ch>
size_t boundedCopy(Ch* dst, const Ch* src, size_t size) {
    // Always returns the full source length, so a result >= size tells the caller the copy was
    // cut; for src "hello" and size 4, dst gets "hel" and the result is 5.
    size_t n = lengthOf(src);
    if (size > 0) {
        size_t copy = n < size - 1 ? n : size - 1;
        memmove(dst, src, copy * sizeof(Ch));
        dst[copy] = 0;
    }
    return n;
}

template <typename Ch>
size_t boundedCat(Ch* dst, const Ch* src, size_t size) {
    // Looks for dst's terminator only within size bytes; for dst "ab", size 4 and src "cde", dst
    // becomes "abc" and the result is 2 + 3 = 5.
    size_t have = 0;
    while (have < size && dst[have])
        ++have;
    if (have == size)
        return size + lengthOf(src);  // no terminator inside size: no room
    return have + boundedCopy(dst + have, src, size - have);
}

}  // namespace

size_t strlcpy(char* dst, const char* src, size_t size) {
    return boundedCopy(dst, src, size);
}
size_t strlcat(char* dst, const char* src, size_t size) {
    return boundedCat(dst, src, size);
}
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t size) {
    return boundedCopy(dst, src, size);
}
size_t wcslcat(wchar_t* dst, const wchar_t* src, size_t size) {
    return boundedCat(dst, src, size);
}

std::string listInWords(const std::vector<std::string>& items) {
    std::string text;
    // The first item gets no separator, the last gets " and " and the rest ", ", so one item
    // stands alone.
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

}  // namespace ds

int closesocket(int fd) {
    // Passes the descriptor to close() and returns its result.
    return close(fd);
}
