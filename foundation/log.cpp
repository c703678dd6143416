// The DSLog record: creation, the default log and the plain accessors.
// Opening and rotation live in log_file.cpp, writing in log_write.cpp.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "foundation/log_internal.h"

// The flags are bits to be combined; kDSLogAllFormatFlags, being -1, sets every bit.
const int kDSLogProcessIdentifierFormatFlag = 1;
const int kDSLogThreadIdentifierFormatFlag = 2;
const int kDSLogTimestampFormatFlag = 4;
const int kDSLogSourceFormatFlag = 8;
const int kDSLogReservedFormatFlag = 16;
const int kDSLogIsoTimestampFormatFlag = 32;
const int kDSLogAllFormatFlags = -1;

namespace {

const char kVendor[] = "Corvane Networks";
const char kProduct[] = "Quexa";
const char kDefaultVersion[] = "0";

// The process's default log, swapped atomically so DSLogGetDefault works from any thread without
// the log mutex.
std::atomic<DSLog*> g_defaultLog{nullptr};

// Replaces *slot by a heap copy of value (null clears it); false when
// memory is short (the old value then stays).
bool replaceCopy(char** slot, const char* value) {
    char* copy = nullptr;
    if (value && !(copy = strdup(value))) return false;
    free(*slot);
    *slot = copy;
    return true;
}

}  // namespace

DSLog* DSLogCreate(const char* vendor, const char* product, const char* modulePath) {
    if (!vendor || !product || !modulePath) return nullptr;
    // Fields left unset keep _DSLog's initial values; the module name keeps only what follows the
    // last slash, e.g. "/opt/bin/tool" gives "tool".
    DSLog* log = new (std::nothrow) _DSLog();
    if (!log) return nullptr;
    const char* slash = strrchr(modulePath, '/');
    log->vendor = strdup(vendor);
    log->product = strdup(product);
    log->module = strdup(slash ? slash + 1 : modulePath);
    log->pid = getpid();
    // A failed copy or mutex init undoes everything done so far; free of a null pointer does
    // nothing, so the three frees need no checks.
    if (!log->vendor || !log->product || !log->module ||
        pthread_mutex_init(&log->mutex, nullptr) != 0) {
        free(log->vendor);
        free(log->product);
        free(log->module);
        delete log;
        return nullptr;
    }
    return log;
}

void DSLogDeallocate(DSLog* log) {
    if (!log) return;
    free(log->vendor);
    free(log->product);
    free(log->module);
    free(log->productVersion);
    free(log->buildVersion);
    free(log->logDir);
    // The path strings are freed without taking the mutex, which is destroyed just after; the log
    // must no longer be in use by any thread.
    DSLogFreePathsLocked(log);
    free(log->ownerHome);
    pthread_mutex_destroy(&log->mutex);
    delete log;
}

void DSLogSetDefault(DSLog* log) {
    // exchange returns the previous default, which is freed unless the same log is set again; a
    // caller must not keep using a log that was replaced.
    DSLog* old = g_defaultLog.exchange(log);
    if (old && old != log) DSLogDeallocate(old);
}

DSLog* DSLogGetDefault() { return g_defaultLog.load(std::memory_order_acquire); }
const char* DSLogVendorNameGetDefault() { return kVendor; }
const char* DSLogProductNameGetDefault() { return kProduct; }

bool DSLogWouldWrite(DSLog* log, int level) {
    // A level carrying kDSLogAlwaysMark passes any threshold; otherwise lower numbers are more
    // severe, e.g. at threshold 30 a level 20 line is written and a level 40 line is not.
    return log && log->enabled.load(std::memory_order_relaxed) &&
           ((level & kDSLogAlwaysMark) || level <= log->level.load(std::memory_order_relaxed));
}

int DSLogSetLevel(DSLog* log, int level) {
    if (!log) return 0;
    // Each setter returns the value it stored, or 0 for a null log; no value is range-checked.
    log->level.store(level);
    return level;
}
int DSLogGetLevel(DSLog* log) { return log ? log->level.load() : 0; }

int DSLogSetEnabled(DSLog* log, int enabled) {
    if (!log) return 0;
    log->enabled.store(enabled);
    return enabled;
}
int DSLogIsEnabled(DSLog* log) { return log ? log->enabled.load() : 0; }

int DSLogSetFormatFlags(DSLog* log, int flags) {
    if (!log) return 0;
    log->formatFlags.store(flags);
    return flags;
}
int DSLogGetFormatFlags(DSLog* log) { return log ? log->formatFlags.load() : 0; }

int DSLogSetMaxLineLength(DSLog* log, int len) {
    if (!log) return 0;
    log->maxLineLength.store(len);
    return len;
}
int DSLogGetMaxLineLength(DSLog* log) { return log ? log->maxLineLength.load() : 0; }

int DSLogSetMaxSize(DSLog* log, int size) {
    printf("Setting the max log size to %d\n", size);
    if (!log) return 0;
    log->maxSize.store(size);
    return size;
}
int DSLogGetMaxSize(DSLog* log) { return log ? log->maxSize.load() : 0; }

void DSLogSetCallBack(DSLog* log, DSLogCallback cb) {
    if (log) log->callback.store(cb);
}
void DSLogSetUserInfo(DSLog* log, void* info) {
    if (log) log->userInfo.store(info);
}
void* DSLogGetUserInfo(DSLog* log) { return log ? log->userInfo.load() : nullptr; }

void DSLogSetEncrypted(DSLog* log, int encrypted) {
    if (log) log->encrypted.store(encrypted);
}
int DSLogIsEncrypted(DSLog* log) { return log ? log->encrypted.load() : 0; }

void DSLogSetLogDir(DSLog* log, const char* dir) {
    if (!log) return;
    // The string setters take the mutex because opening reads logDir under it; a failed copy is
    // ignored and the old string stays.
    DSLogLock lock(log);
    replaceCopy(&log->logDir, dir);
}
const char* DSLogGetLogDir(DSLog* log) { return log ? log->logDir : nullptr; }

void DSLogSetProductVersion(DSLog* log, const char* v) {
    if (!log) return;
    DSLogLock lock(log);
    replaceCopy(&log->productVersion, v);
}
const char* DSLogGetProductVersion(DSLog* log) {
    if (!log) return nullptr;
    // An unset version reads as kDefaultVersion rather than null.
    return log->productVersion ? log->productVersion : kDefaultVersion;
}

void DSLogSetBuildVersion(DSLog* log, const char* v) {
    if (!log) return;
    DSLogLock lock(log);
    replaceCopy(&log->buildVersion, v);
}
const char* DSLogGetBuildVersion(DSLog* log) {
    if (!log) return nullptr;
    return log->buildVersion ? log->buildVersion : kDefaultVersion;
}

void DSLogSetFileDescriptor(DSLog* log, int fd) {
    if (!log) return;
    DSLogLock lock(log);
    // Descriptors 0 to 2 are never closed, so a log given standard error leaves the standard
    // streams open; the old descriptor is closed before the new one is stored, under the mutex.
    int old = log->fd.load();
    if (old > 2) close(old);
    log->fd.store(fd);
}
int DSLogGetFileDescriptor(DSLog* log) { return log ? log->fd.load() : 0; }

const char* DSLogGetVendorName(DSLog* log) { return log ? log->vendor : nullptr; }
const char* DSLogGetProductName(DSLog* log) { return log ? log->product : nullptr; }
const char* DSLogGetModuleName(DSLog* log) { return log ? log->module : nullptr; }
const char* DSLogGetPath(DSLog* log) { return log ? log->livePath : nullptr; }

char* DSLogCopyDescription(DSLog* log) {
    if (!log) return nullptr;
    char* text = nullptr;
    // asprintf allocates the text, which the caller frees; on failure the result is judged by the
    // return value, not by text.
    int n = asprintf(&text,
                     "<DSLog 0x%p \"%s/%s/%s\" version %s, build %s; enabled %s, encrypt %s, "
                     "level %d, formatFlags 0x%x, userInfo 0x%p, fd %d, callBack 0x%p>",
                     (void*)log, log->vendor, log->product, log->module,
                     DSLogGetProductVersion(log), DSLogGetBuildVersion(log),
                     log->enabled.load() ? "YES" : "NO", log->encrypted.load() ? "YES" : "NO",
                     log->level.load(), (unsigned)log->formatFlags.load(), log->userInfo.load(),
                     log->fd.load(), (void*)log->callback.load());
    return n < 0 ? nullptr : text;
}
