// _Buf: the growable byte buffer of the QXP transport.
//
// Data is appended at the end (n) and consumed from a read cursor; a mark
// lets a parser rewind over an incomplete record; compaction moves unread
// bytes to the front. Integers are put and got least significant byte first.
//
// Contract:
// - A plain record with free functions; one thread at a time (the owner's
//   lock guards it). Invariant: 0 <= mark <= cursor <= n <= capacity.
// - Growth doubles the capacity; it never shrinks. Sizes and lengths are
//   checked: zero or negative sizes and lengths whose sum overflows an int
//   are refused (false), leaving the buffer unchanged.
// - Getters do no bounds checks: callers test bufDataAvailable first.
//   Consuming or rewinding past the end of data is a contract violation and
//   stops the process.
#pragma once

#include <cstdint>

struct _Buf {
    int n;         // offset one past the last byte of data
    int capacity;  // bytes allocated
    char* data;    // storage (owned unless set by bufInitFromArray)
    int cursor;    // offset of the next byte to read
    int mark;      // saved cursor
};
typedef struct _Buf Buf;

// Allocates `size` bytes; false (buffer left empty) for size <= 0 or when
// the allocation fails.
bool bufInit(Buf* buf, int size);
// Uses caller memory of `size` bytes; all offsets 0.
void bufInitFromArray(Buf* buf, int size, char* array);
void bufFree(Buf* buf);
void bufClear(Buf* buf);

bool bufAdd(Buf* buf, int length, const void* src);
bool bufAddUChar(Buf* buf, uint8_t v);
bool bufAddUShort(Buf* buf, uint16_t v);
bool bufAddInt(Buf* buf, int32_t v);
bool bufAddUInt(Buf* buf, uint32_t v);
// Writes at an absolute offset inside [0, n); false when it does not fit.
bool bufPutUChar(Buf* buf, uint8_t v, int offset);
bool bufPutUShort(Buf* buf, uint16_t v, int offset);

uint8_t bufGetUChar(Buf* buf);
uint16_t bufGetUShort(Buf* buf);
int32_t bufGetInt(Buf* buf);

inline char* bufData(Buf* buf) { return buf->data + buf->cursor; }
inline char* bufSpace(Buf* buf) { return buf->data + buf->n; }
inline int bufDataAvailable(const Buf* buf) { return buf->n - buf->cursor; }
inline int bufSpaceAvailable(const Buf* buf) { return buf->capacity - buf->n; }
inline int bufGetCurrentOffset(const Buf* buf) { return buf->n; }
inline bool bufHasStorage(const Buf* buf) { return buf->data != nullptr; }

// n += count after the caller wrote at bufSpace (count <= bufSpaceAvailable).
void bufAdded(Buf* buf, int count);
void bufUseData(Buf* buf, int count);
void bufSetMark(Buf* buf);
void bufRewindToMark(Buf* buf);
void bufCompact(Buf* buf);
// Makes room for `length` more bytes at the end.
bool _bufReserve(Buf* buf, int length);
