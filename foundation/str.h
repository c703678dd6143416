// DSStr: growable, NUL-terminated byte string used by every layer.
//
// Contract:
// - A value class for one thread at a time. An empty string that never grew
//   points at the shared DSStr::kNullCh (capacity 0) and owns no memory.
// - Whenever capacity != 0: capacity > length and buf[length] == '\0'.
// - Growth goes through reserve() with the stepped rule (64-byte steps up to
//   1023, 1 KiB steps up to 4095, then 4 KiB steps). A string on a pool
//   grows at least to twice its capacity: each growth there takes a new
//   block and copies, so building a large text stays linear.
// - A string on a DSUtilMemPool never frees its buffer; the pool does.
// - reserve() returns false when memory (or the pool's limit) is exhausted;
//   the operations built on it then leave the string unchanged and report
//   it: assign, append, +=, replace return false, the formatters -1, and
//   substr leaves `out` empty. Constructors and operator= cannot report:
//   text that comes from outside goes in with assign() or append(), and
//   the caller checks. Sizes that come from outside the process are capped
//   by the caller beforehand.
#pragma once

#include <cstdarg>
#include <cstring>

class DSUtilMemPool;

class DSStr {
public:
    static char kNullCh[1];

    DSStr() : m_buf(kNullCh), m_len(0), m_cap(0), m_pool(nullptr) {}
    explicit DSStr(DSUtilMemPool* pool) : m_buf(kNullCh), m_len(0), m_cap(0), m_pool(pool) {}
    DSStr(const char* s) : DSStr() { assign(s); }  // NOLINT: implicit on purpose
    DSStr(const char* s, int n, DSUtilMemPool* pool = nullptr)
        : m_buf(kNullCh), m_len(0), m_cap(0), m_pool(pool) {
        assign(s, n);
    }
    DSStr(const DSStr& o) : DSStr(o.m_pool) { assign(o.m_buf, o.m_len); }
    ~DSStr();

    DSStr& operator=(const DSStr& o) {
        if (this != &o)
            assign(o.m_buf, o.m_len);
        return *this;
    }
    DSStr& operator=(const char* s);
    bool assign(const char* s);
    // Replaces the contents with n bytes of s (s may point into this string).
    bool assign(const char* s, int n);

    // Appending; false (the string unchanged) when it could not grow.
    bool operator+=(const char* s);
    bool operator+=(const DSStr& o) { return append(o.m_buf, o.m_len); }
    bool operator+=(char c) { return append(c); }
    // Appends n bytes of s; s may point into this string.
    bool append(const char* s, int n);
    bool append(char c) {
        if (m_len + 1 >= m_cap && !reserve(m_len + 1))
            return false;
        m_buf[m_len++] = c;
        m_buf[m_len] = '\0';
        return true;
    }
    void clear() {
        m_len = 0;
        if (m_cap != 0)
            m_buf[0] = '\0';
    }

    int length() const { return m_len; }
    bool empty() const { return m_len == 0; }
    int capacity() const { return m_cap; }
    const char* c_str() const { return m_buf; }
    char* data() { return m_buf; }
    operator const char*() const { return m_buf; }  // NOLINT: used like a C string
    char operator[](int i) const { return m_buf[i]; }
    DSUtilMemPool* pool() const { return m_pool; }
    // Sets the length after characters were written into data() (n < capacity).
    void setLength(int n) {
        m_len = n;
        if (m_cap != 0)
            m_buf[n] = '\0';
    }

    // Makes capacity > n by the stepped rule; false when memory is exhausted.
    bool reserve(int n);

    int sprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int sprintfAdd(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vsprintf(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
    int vsprintfAdd(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

    // The piece in `out` (out's characters are returned); when out cannot
    // hold it, out is left empty.
    char* substr(int pos, int len, DSStr& out) const;
    // False (the string unchanged) when it could not grow.
    bool replace(int pos, int n, const char* s, int slen);
    void replaceWith(int start, int n, char c);
    int removeWhite();

    int find(const DSStr& needle, int from = 0) const;
    int find(const char* needle, int from = 0) const;
    int index(char c, int from = 0) const;
    int index(const char* set, int from = 0) const;
    int rindex(char c, int from = -1) const;
    int cmp(const char* data, int len) const;

    // strtol of the string in `base`; *bad receives the position of the first
    // unconsumed character or -1. Out-of-range values clamp to INT_MIN/INT_MAX
    // and count as not consumed.
    int toNumber(int base, int* bad = nullptr) const;
    bool allDigits(int base) const;
    bool allPrintable() const;
    void toUpper();
    void toLower();

    static DSStr* newFromPool(DSUtilMemPool* pool);
    static DSStr* newFromPool(DSUtilMemPool* pool, const char* s);
    static DSStr* newFromPool(DSUtilMemPool* pool, const char* s, int n);

private:
    char* m_buf;
    int m_len;
    int m_cap;
    DSUtilMemPool* m_pool;
};
