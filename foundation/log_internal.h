// The DSLog record and the helpers shared by log.cpp (the record and its
// accessors), log_file.cpp (opening, re-opening and rotation) and
// log_write.cpp (composing and writing lines).
//
// Threads: the settings are atomics, so any thread may read them while
// another changes them. The paths, the inode, the remembered owner and the
// descriptor's target are changed only under `mutex`; the descriptor
// NUMBER of an open log never changes while it is open (a re-open puts the
// new file under the old number with dup3), so a writer that read it just
// before a re-open still writes into a file of this log.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/log.h"

struct _DSLog {
    char* vendor = nullptr;
    char* product = nullptr;
    char* module = nullptr;
    char* productVersion = nullptr;  // null reads as "0"
    char* buildVersion = nullptr;    // null reads as "0"
    char* logDir = nullptr;
    std::atomic<int> encrypted{0};
    std::atomic<int> enabled{1};
    std::atomic<int> level{10};
    std::atomic<int> formatFlags{-1};
    std::atomic<void*> userInfo{nullptr};
    std::atomic<int> maxLineLength{1024};
    char* livePath = nullptr;
    char* oldPath = nullptr;
    std::atomic<bool> hasLivePath{false};
    std::atomic<int> fd{2};
    ino_t inode = 0;
    std::atomic<DSLogCallback> callback{nullptr};
    pid_t pid = 0;
    pthread_mutex_t mutex;
    std::atomic<int> maxSize{10485760};
    // The live file's size as this process knows it: set when the file is
    // opened, checked or rotated, counted up by each line written. A line
    // that takes it past maxSize checks the file at once.
    std::atomic<long long> liveBytes{0};
    // Set by a failed write, cleared by the next whole one: a failure is
    // told on standard error once for each run of failed writes.
    std::atomic<bool> writeFailing{false};
    // The user whose home holds the log, fixed by the first open so that a
    // later setuid(0) does not move the log to root's home.
    bool haveOwner = false;
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;
    char* ownerHome = nullptr;  // null when the password database had no entry
    bool openedUnderHome = true;  // how the live file was last opened
    // What the last open changed on the way (a directory narrowed to
    // 0700), for lines written once the open is over and the lock free.
    std::vector<std::string> openNotes;
};

// Holds the log's mutex for a scope.
class DSLogLock {
public:
    explicit DSLogLock(DSLog* log) : m_log(log) { pthread_mutex_lock(&log->mutex); }
    ~DSLogLock() { pthread_mutex_unlock(&m_log->mutex); }
    DSLogLock(const DSLogLock&) = delete;
    DSLogLock& operator=(const DSLogLock&) = delete;

private:
    DSLog* m_log;
};

// Helpers of log_file.cpp, called with log->mutex held.
void DSLogCheckFileLocked(DSLog* log);
void DSLogFreePathsLocked(DSLog* log);
// Writes the open's notes as lines of the log (warnings written at every
// threshold) and forgets them; called without the mutex.
void DSLogWriteOpenNotes(DSLog* log);

// The second of the last time stamp written by any log of the process;
// the file check runs when a line falls into another second.
extern std::atomic<long long> g_dsLogRememberedSecond;
