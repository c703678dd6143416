// DSLog: the logging library of every program. A DSLog is one log file
// under the real user's home with a level threshold and format flags.
//
// Contract:
// - Every function accepts a null DSLog* and then does nothing.
// - DSLogWriteFormat may be called from any thread; a line is written with
//   one write(). Below the threshold nothing is formatted.
// - A message is one line: its trailing line ends are dropped and the rest
//   is escaped as foundation/text_escape.h says (control characters but the
//   tab, C1 controls, U+2028/U+2029 and the backslash become "\xNN"), so
//   every line of the file begins with its pieces (the time stamp first, by
//   default). Text from outside is passed to it as it is.
//   A message too long for the line (escapes counted) is cut at a
//   character's end and ends in "[cut]"; the source piece and the newline
//   always keep their room.
// - A write that fails (a file-size limit: EFBIG, a full disk) loses its
//   line; the first failure of a run of them is told on standard error
//   ("dslog: cannot write to PATH: reason; ..."), and logging goes on.
// - Each process has one default log (DSLogSetDefault/DSLogGetDefault).
// - The log lives under the home of the process's real user (password
//   database), fixed at the first open even if the process later becomes
//   root. Directories (0700) and files (0600) are created and opened with
//   that user's rights; a symlinked or foreign log file is refused and the
//   log stays on standard error. Under the home, a directory of the log
//   directory that exists already must be that user's own (not a link to
//   one): one with wider rights than 0700 is narrowed to 0700 (a warning
//   line written at every threshold says so), any other is refused and the
//   log stays on standard error.
// - The file is re-opened when it was removed or replaced, checked at most
//   once a second while lines carry a time stamp. It is copied to ".old"
//   and emptied by the line that takes it past the maximum size (the bytes
//   written are counted; what other processes add is counted at that
//   check). A re-open keeps the log's descriptor number.
#pragma once

#include <stddef.h>

struct _DSLog;
typedef struct _DSLog DSLog;

typedef int (*DSLogCallback)(DSLog* log, int unused, int level, const char* line,
                             void* userInfo);

extern const int kDSLogProcessIdentifierFormatFlag;  // 1
extern const int kDSLogThreadIdentifierFormatFlag;   // 2
extern const int kDSLogTimestampFormatFlag;          // 4
extern const int kDSLogSourceFormatFlag;             // 8
extern const int kDSLogReservedFormatFlag;           // 16
extern const int kDSLogIsoTimestampFormatFlag;       // 32
extern const int kDSLogAllFormatFlags;               // -1

DSLog* DSLogCreate(const char* vendor, const char* product, const char* modulePath);
void DSLogDeallocate(DSLog* log);
void DSLogSetDefault(DSLog* log);
DSLog* DSLogGetDefault();
const char* DSLogVendorNameGetDefault();
const char* DSLogProductNameGetDefault();

int DSLogOpen(DSLog* log);
int DSLogOpenWithFileName(DSLog* log, const char* name);
int DSLogOpenWithBaseDir(DSLog* log, bool useHome);
int DSLogClose(DSLog* log);
int DSLogIsOpened(DSLog* log);

int DSLogWriteFormat(DSLog* log, const char* tag, int level, const char* file, int line,
                     const char* format, ...) __attribute__((format(printf, 6, 7)));

// Composes into `out` (`size` bytes, NUL included) the line this log would
// write, newline included, whatever its threshold and enabled flag: for a
// line that goes into another program's file (qxdiag's note in the service
// log). Returns its length; 0 for a null log or buffer.
size_t DSLogComposeLine(DSLog* log, const char* tag, int level, const char* file, int line,
                        char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// True when a line of this level would be written (lets hot paths skip
// building arguments).
bool DSLogWouldWrite(DSLog* log, int level);

int DSLogSetLevel(DSLog* log, int level);
int DSLogGetLevel(DSLog* log);
int DSLogSetEnabled(DSLog* log, int enabled);
int DSLogIsEnabled(DSLog* log);
int DSLogSetFormatFlags(DSLog* log, int flags);
int DSLogGetFormatFlags(DSLog* log);
int DSLogSetMaxLineLength(DSLog* log, int len);
int DSLogGetMaxLineLength(DSLog* log);
int DSLogSetMaxSize(DSLog* log, int size);
int DSLogGetMaxSize(DSLog* log);
void DSLogSetCallBack(DSLog* log, DSLogCallback cb);
void DSLogSetUserInfo(DSLog* log, void* info);
void* DSLogGetUserInfo(DSLog* log);
void DSLogSetEncrypted(DSLog* log, int encrypted);
int DSLogIsEncrypted(DSLog* log);
void DSLogSetLogDir(DSLog* log, const char* dir);
const char* DSLogGetLogDir(DSLog* log);
void DSLogSetProductVersion(DSLog* log, const char* v);
const char* DSLogGetProductVersion(DSLog* log);
void DSLogSetBuildVersion(DSLog* log, const char* v);
const char* DSLogGetBuildVersion(DSLog* log);
void DSLogSetFileDescriptor(DSLog* log, int fd);
int DSLogGetFileDescriptor(DSLog* log);
const char* DSLogGetVendorName(DSLog* log);
const char* DSLogGetProductName(DSLog* log);
const char* DSLogGetModuleName(DSLog* log);
const char* DSLogGetPath(DSLog* log);
char* DSLogCopyDescription(DSLog* log);

// A level with this mark is written at every threshold, also at the
// service's 0 before a user interface has set one, and carries the word of
// its level without the mark: for the few lines every log must hold (what
// a start gave back of an earlier run, say), which are no emergencies.
constexpr int kDSLogAlwaysMark = 0x10000;
constexpr int DSLogAlways(int level) { return level | kDSLogAlwaysMark; }
// An information line written at every threshold.
constexpr int kDSLogAlways = DSLogAlways(30);
// The more severe (lower) of two levels; marked when either is.
constexpr int DSLogMoreSevere(int a, int b) {
    return ((a & ~kDSLogAlwaysMark) < (b & ~kDSLogAlwaysMark) ? a & ~kDSLogAlwaysMark
                                                               : b & ~kDSLogAlwaysMark) |
           ((a | b) & kDSLogAlwaysMark);
}

// Shorthand used by every component: DS_LOG(tag, level, format, ...) writes
// to the default log with this source file and line, and formats nothing
// when the level is above the threshold.
#define DS_LOG(tag, level, ...)                                                \
    do {                                                                       \
        DSLog* ds_log_ = DSLogGetDefault();                                    \
        if (DSLogWouldWrite(ds_log_, (level)))                                 \
            DSLogWriteFormat(ds_log_, (tag), (level), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

// Replaces gettimeofday() for the time stamps and the once-a-second file
// check; null restores it. For tests, so that they need not wait for the
// next second.
struct timeval;
typedef void (*DSLogClockFn)(struct timeval* now);
void DSLogSetClockForTesting(DSLogClockFn clock);
