/*
 * Implements the byte buffer declared in qxp/buf.h. Writers append at n, and _bufReserve grows the
 * heap storage when needed; readers take bytes from cursor, and bufSetMark with bufRewindToMark
 * lets a parser back out of an incomplete record. The space before the cursor is reclaimed without
 * reallocating in two ways: bufUseData resets every offset once all data is consumed, and
 * bufCompact moves unread bytes to the front. Broken preconditions in consuming, rewinding or
 * bufAdded stop the process through bufCheck.
 */
#include "qxp/buf.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Contract violations of the owner stop the process with the failed
// condition, in every build flavour.
void bufCheck(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "buf: assertion failed: %s\n", what);
        abort();
    }
}

}  // namespace

bool bufInit(Buf* buf, int size) {
    // Zeroed before anything can fail, so a refused size or a failed allocation still leaves an
    // empty buffer that bufHasStorage reports as having no storage.
    memset(buf, 0, sizeof(*buf));
    if (size <= 0) return false;
    buf->data = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!buf->data) return false;
    buf->capacity = size;
    return true;
}

void bufInitFromArray(Buf* buf, int size, char* array) {
    memset(buf, 0, sizeof(*buf));
    buf->data = array;
    // A null array or a non-positive size gives capacity 0, so the first append takes the growth
    // path of _bufReserve.
    buf->capacity = array && size > 0 ? size : 0;
}

void bufFree(Buf* buf) {
    free(buf->data);
    memset(buf, 0, sizeof(*buf));
}

void bufClear(Buf* buf) {
    buf->n = 0;
    buf->cursor = 0;
    buf->mark = 0;
}

bool _bufReserve(Buf* buf, int length) {
    // Testing n > INT_MAX - length instead of computing n + length keeps the check itself from
    // overflowing.
    if (length < 0 || buf->n > INT_MAX - length) return false;
    int need = buf->n + length;
    if (need <= buf->capacity) return true;
    // Doubling from the current capacity; a buffer without storage, or one
    // whose doubling would overflow, grows to exactly what is needed.
    long long cap = buf->capacity > 0 ? buf->capacity : need;
    while (cap < need) cap *= 2;
    // With capacity 100, n 90 and length 30, need is 120 and cap doubles once to 200; the fallback
    // to need applies only when doubling passes INT_MAX.
    if (cap > INT_MAX) cap = need;
    char* p = static_cast<char*>(realloc(buf->data, static_cast<size_t>(cap)));
    if (!p) return false;
    buf->data = p;
    buf->capacity = static_cast<int>(cap);
    return true;
}

bool bufAdd(Buf* buf, int length, const void* src) {
    // A zero length succeeds even with a null source; a negative one fails inside _bufReserve.
    if (length == 0) return true;
    if (!src || !_bufReserve(buf, length)) return false;
    memcpy(buf->data + buf->n, src, static_cast<size_t>(length));
    buf->n += length;
    return true;
}

bool bufAddUChar(Buf* buf, uint8_t v) { return bufAdd(buf, 1, &v); }

bool bufAddUShort(Buf* buf, uint16_t v) {
    // 0x1234 is stored as 0x34 then 0x12, the order in which bufGetUShort reads it back.
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return bufAdd(buf, 2, b);
}

bool bufAddUInt(Buf* buf, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return bufAdd(buf, 4, b);
}

bool bufAddInt(Buf* buf, int32_t v) { return bufAddUInt(buf, static_cast<uint32_t>(v)); }

bool bufPutUChar(Buf* buf, uint8_t v, int offset) {
    if (offset < 0 || offset >= buf->n) return false;
    buf->data[offset] = static_cast<char>(v);
    return true;
}

bool bufPutUShort(Buf* buf, uint16_t v, int offset) {
    // Both bytes must lie inside the data: with n = 5, offset 3 writes bytes 3 and 4, while offset
    // 4 is refused.
    if (offset < 0 || offset > buf->n - 2) return false;
    buf->data[offset] = static_cast<char>(v & 0xFF);
    buf->data[offset + 1] = static_cast<char>(v >> 8);
    return true;
}

uint8_t bufGetUChar(Buf* buf) {
    uint8_t v = static_cast<uint8_t>(buf->data[buf->cursor]);
    buf->cursor += 1;
    return v;
}

uint16_t bufGetUShort(Buf* buf) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf->data + buf->cursor);
    buf->cursor += 2;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int32_t bufGetInt(Buf* buf) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf->data + buf->cursor);
    buf->cursor += 4;
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

void bufAdded(Buf* buf, int count) {
    bufCheck(count >= 0 && count <= buf->capacity - buf->n, "buf->n <= buf->capacity");
    buf->n += count;
}

void bufUseData(Buf* buf, int count) {
    bufCheck(count >= 0, "count >= 0");
    buf->cursor += count;
    bufCheck(buf->cursor <= buf->n, "buf->cursor <= buf->n");
    // Once every byte is consumed, the offsets and the mark return to 0, so later appends start at
    // the front of the storage again.
    if (buf->cursor == buf->n) bufClear(buf);
}

void bufSetMark(Buf* buf) { buf->mark = buf->cursor; }

void bufRewindToMark(Buf* buf) {
    bufCheck(buf->cursor <= buf->n, "buf->cursor <= buf->n");
    buf->cursor = buf->mark;
}

void bufCompact(Buf* buf) {
    int avail = bufDataAvailable(buf);
    // With cursor 10 and n 25, the 15 unread bytes move to offset 0 and n becomes 15; the mark is
    // dropped, so no rewind is possible afterwards.
    if (avail > 0 && buf->cursor > 0)
        memmove(buf->data, buf->data + buf->cursor, static_cast<size_t>(avail));
    buf->n = avail;
    buf->cursor = 0;
    buf->mark = 0;
}
