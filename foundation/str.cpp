// DSStr's out-of-line operations: growth, formatting, search, sub-strings,
// replacement, trimming and number conversion.
#include "foundation/str.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <new>

#include "foundation/mempool.h"

char DSStr::kNullCh[1] = {'\0'};

namespace {

// Capacity for a string that must hold n characters and a NUL: 64-byte steps
// up to 1023, 1 KiB steps up to 4095, 4 KiB steps from 4096 on.
int64_t steppedCapacity(int n) {
    int64_t step = n <= 1023 ? 64 : n <= 4095 ? 1024 : 4096;
    return step * (n / step + 1);
}

}  // namespace

DSStr::~DSStr() {
    if (!m_pool && m_buf != kNullCh)
        free(m_buf);
}

bool DSStr::reserve(int n) {
    if (m_cap > n)
        return true;
    int64_t cap = steppedCapacity(n);
    if (cap > INT_MAX)
        return false;
    // On a pool every growth is a new block plus a copy, and the old block
    // stays until the pool goes: grow geometrically there.
    if (m_pool && cap < 2 * static_cast<int64_t>(m_cap))
        cap = std::min<int64_t>(2 * static_cast<int64_t>(m_cap), INT_MAX);
    char* buf;
    if (m_pool) {
        buf = static_cast<char*>(m_cap == 0
                                     ? m_pool->allocate(static_cast<int>(cap))
                                     : m_pool->reallocate(m_buf, static_cast<int>(cap), m_len + 1));
    } else {
        buf = static_cast<char*>(m_cap == 0 ? malloc(static_cast<size_t>(cap))
                                            : realloc(m_buf, static_cast<size_t>(cap)));
    }
    if (!buf)
        return false;
    if (m_cap == 0)
        buf[0] = '\0';  // the shared empty buffer is never copied
    m_buf = buf;
    m_cap = static_cast<int>(cap);
    return true;
}

// Whether p points into this string's own buffer (then growing would move it).
static bool pointsInto(const char* p, const char* buf, int cap) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(buf);
    return cap != 0 && a >= b && a - b < static_cast<uintptr_t>(cap);
}

DSStr& DSStr::operator=(const char* s) {
    assign(s);
    return *this;
}

bool DSStr::assign(const char* s) {
    if (!s) {
        clear();
        return true;
    }
    size_t n = strlen(s);
    if (n >= static_cast<size_t>(INT_MAX))
        return false;
    return assign(s, static_cast<int>(n));
}

bool DSStr::assign(const char* s, int n) {
    if (!s || n <= 0) {
        clear();
        return true;
    }
    if (n >= m_cap) {
        // A source inside this buffer is shorter than the buffer, so growing
        // only happens for outside sources.
        if (n == INT_MAX || !reserve(n + 1))
            return false;
    }
    memmove(m_buf, s, static_cast<size_t>(n));
    m_len = n;
    m_buf[n] = '\0';
    return true;
}

bool DSStr::operator+=(const char* s) {
    if (!s)
        return true;
    size_t n = strlen(s);
    return n < static_cast<size_t>(INT_MAX) && append(s, static_cast<int>(n));
}

bool DSStr::append(const char* s, int n) {
    if (!s || n <= 0)
        return n == 0;
    if (static_cast<int64_t>(m_len) + n >= INT_MAX)
        return false;
    int total = m_len + n;
    if (total >= m_cap) {
        // Appending the string's own characters: growing moves (and on the
        // heap frees) the buffer s points into, so remember where s was.
        bool own = pointsInto(s, m_buf, m_cap);
        ptrdiff_t offset = own ? s - m_buf : 0;
        if (!reserve(total))
            return false;
        if (own)
            s = m_buf + offset;
    }
    memmove(m_buf + m_len, s, static_cast<size_t>(n));
    m_len = total;
    m_buf[m_len] = '\0';
    return true;
}

// Formats the arguments into a scratch buffer (a stack one for short texts,
// else one of exactly the text's size), then stores the text with assign or
// append. The arguments may therefore point into the string itself, and each
// formatting pass works on its own copy of the va_list. Returns the text's
// length, or -1 when the formatter fails (for a reason other than room) or
// memory is exhausted; the string is then unchanged.
static int formatInto(DSStr& str, bool add, const char* format, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return -1;
    const char* text = small;
    char* big = nullptr;
    if (static_cast<size_t>(n) >= sizeof small) {
        if (n == INT_MAX)
            return -1;
        big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (!big)
            return -1;
        va_copy(copy, ap);
        int again = vsnprintf(big, static_cast<size_t>(n) + 1, format, copy);
        va_end(copy);
        if (again != n) {
            free(big);
            return -1;
        }
        text = big;
    }
    bool ok = add ? str.append(text, n) : str.assign(text, n);
    free(big);
    return ok ? n : -1;
}

int DSStr::sprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf(format, ap);
    va_end(ap);
    return n;
}

int DSStr::sprintfAdd(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintfAdd(format, ap);
    va_end(ap);
    return n;
}

int DSStr::vsprintf(const char* format, va_list ap) {
    return formatInto(*this, false, format, ap);
}

int DSStr::vsprintfAdd(const char* format, va_list ap) {
    return formatInto(*this, true, format, ap);
}

char* DSStr::substr(int pos, int len, DSStr& out) const {
    if (pos < 0)
        pos = 0;
    if (pos >= m_len || len <= 0) {
        out.clear();
        return out.data();
    }
    int n = len < m_len - pos ? len : m_len - pos;
    if (!out.assign(m_buf + pos, n))
        out.clear();
    return out.data();
}

bool DSStr::replace(int pos, int n, const char* s, int slen) {
    if (pos < 0)
        pos = 0;
    if (n < 0)
        n = 0;
    if (!s || slen < 0)
        slen = 0;
    if (pointsInto(s, m_buf, m_cap)) {
        // Moving the tail would shift the source: work from a copy.
        DSStr copy;
        return copy.assign(s, slen) && replace(pos, n, copy.c_str(), slen);
    }
    // A pos beyond the end pads with NUL bytes up to pos, then appends.
    const int start = pos < m_len ? pos : m_len;
    if (n > m_len - start)
        n = m_len - start;
    int64_t total = static_cast<int64_t>(pos > m_len ? pos : m_len) - n + slen;
    if (total >= INT_MAX)
        return false;
    // Room first, so that a failure leaves the string as it was.
    if (total >= m_cap && !reserve(static_cast<int>(total)))
        return false;
    if (pos > m_len) {
        memset(m_buf + m_len, 0, static_cast<size_t>(pos - m_len));
        m_len = pos;
    }
    memmove(m_buf + pos + slen, m_buf + pos + n, static_cast<size_t>(m_len - pos - n));
    if (slen)
        memcpy(m_buf + pos, s, static_cast<size_t>(slen));
    m_len = static_cast<int>(total);
    if (m_cap != 0)
        m_buf[m_len] = '\0';
    return true;
}

void DSStr::replaceWith(int start, int n, char c) {
    if (start < 0)
        start = 0;
    if (start >= m_len || n <= 0)
        return;
    if (n > m_len - start)
        n = m_len - start;
    memset(m_buf + start, c, static_cast<size_t>(n));
}

int DSStr::removeWhite() {
    int end = m_len;
    while (end > 0 && isspace(static_cast<unsigned char>(m_buf[end - 1])))
        --end;
    int begin = 0;
    while (begin < end && isspace(static_cast<unsigned char>(m_buf[begin])))
        ++begin;
    int removed = m_len - (end - begin);
    if (removed == 0)
        return 0;
    memmove(m_buf, m_buf + begin, static_cast<size_t>(end - begin));
    m_len = end - begin;
    m_buf[m_len] = '\0';
    return removed;
}

// Byte search of n bytes of needle in the string from position from.
static int findBytes(const char* buf, int len, const char* needle, size_t n, int from) {
    if (from < 0)
        from = 0;
    if (from > len)
        return -1;
    const void* hit = memmem(buf + from, static_cast<size_t>(len - from), needle, n);
    return hit ? static_cast<int>(static_cast<const char*>(hit) - buf) : -1;
}

int DSStr::find(const DSStr& needle, int from) const {
    return findBytes(m_buf, m_len, needle.m_buf, static_cast<size_t>(needle.m_len), from);
}

int DSStr::find(const char* needle, int from) const {
    if (!needle)
        return -1;
    return findBytes(m_buf, m_len, needle, strlen(needle), from);
}

int DSStr::index(char c, int from) const {
    if (from < 0)
        from = 0;
    if (from >= m_len)
        return -1;
    const void* hit = memchr(m_buf + from, c, static_cast<size_t>(m_len - from));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - m_buf) : -1;
}

int DSStr::index(const char* set, int from) const {
    if (!set)
        return -1;
    if (from < 0)
        from = 0;
    for (int i = from; i < m_len; ++i) {
        if (m_buf[i] != '\0' && strchr(set, m_buf[i]))
            return i;
    }
    return -1;
}

int DSStr::rindex(char c, int from) const {
    if (from < 0 || from >= m_len)
        from = m_len - 1;
    for (int i = from; i >= 0; --i) {
        if (m_buf[i] == c)
            return i;
    }
    return -1;
}

int DSStr::cmp(const char* data, int len) const {
    if (!data || len < 0)
        len = 0;
    int common = m_len < len ? m_len : len;
    int r = common ? memcmp(m_buf, data, static_cast<size_t>(common)) : 0;
    if (r != 0)
        return r < 0 ? -1 : 1;
    return m_len < len ? -1 : m_len > len ? 1 : 0;
}

int DSStr::toNumber(int base, int* bad) const {
    char* end = m_buf;
    errno = 0;
    long v = strtol(m_buf, &end, base);
    int stop = static_cast<int>(end - m_buf);
    bool range = errno == ERANGE || v > INT_MAX || v < INT_MIN;
    if (errno == EINVAL)
        stop = 0;
    if (range) {
        // Out of range: clamp, and count nothing as consumed.
        v = v < 0 ? INT_MIN : INT_MAX;
        stop = 0;
    }
    if (bad)
        *bad = stop == m_len && !range ? -1 : stop;
    return static_cast<int>(v);
}

bool DSStr::allDigits(int base) const {
    if (m_len == 0)
        return false;
    int bad = 0;
    toNumber(base, &bad);
    return bad == -1;
}

bool DSStr::allPrintable() const {
    for (int i = 0; i < m_len; ++i) {
        auto c = static_cast<unsigned char>(m_buf[i]);
        if (!isprint(c) && !isspace(c))
            return false;
    }
    return true;
}

void DSStr::toUpper() {
    for (int i = 0; i < m_len; ++i)
        m_buf[i] = static_cast<char>(toupper(static_cast<unsigned char>(m_buf[i])));
}

void DSStr::toLower() {
    for (int i = 0; i < m_len; ++i)
        m_buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(m_buf[i])));
}

DSStr* DSStr::newFromPool(DSUtilMemPool* pool) {
    if (!pool)
        return nullptr;
    void* mem = pool->allocate(static_cast<int>(sizeof(DSStr)));
    return mem ? new (mem) DSStr(pool) : nullptr;
}

DSStr* DSStr::newFromPool(DSUtilMemPool* pool, const char* s) {
    size_t n = s ? strlen(s) : 0;
    if (n >= static_cast<size_t>(INT_MAX) - 100)
        return nullptr;
    return newFromPool(pool, s, static_cast<int>(n));
}

DSStr* DSStr::newFromPool(DSUtilMemPool* pool, const char* s, int n) {
    if (!s || n < 0)
        n = 0;
    if (n > INT_MAX - 100)
        return nullptr;
    DSStr* str = newFromPool(pool);
    if (!str)
        return nullptr;
    // Room for the text and 100 more characters, all from the pool.
    auto* buf = static_cast<char*>(pool->allocate(n + 100));
    if (!buf)
        return nullptr;
    if (n)
        memcpy(buf, s, static_cast<size_t>(n));
    buf[n] = '\0';
    str->m_buf = buf;
    str->m_len = n;
    str->m_cap = n + 100;
    return str;
}
