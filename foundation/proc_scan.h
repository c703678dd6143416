// Finding processes through /proc, in place of `pidof`, `killall` and
// `ps | grep` pipelines: the service by its process name, executable and
// the user it was started by, the Java user interface by its arguments.
// qxsvc, qxdiag and the controller share this one finder.
//
// Contract:
// - The parsers are pure and safe on any text.
// - The scanners read /proc of the caller's pid namespace, each file
//   bounded; they allocate and may run on any thread.
// - signalIfStillMatches pins the process with a pidfd and checks it again
//   before the signal, so a pid that was reused in between is never hit.
// - Nothing here logs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace ds {

// The process name and state of /proc/<pid>/stat: the name between the
// first '(' and the last ')' (a name may itself hold ')' and blanks), the
// state the character after the ") " that follows it.
struct ProcStat {
    std::string name;
    char state = 0;
};
bool parseProcStat(std::string_view stat, ProcStat* out);

// The four numbers of the "Uid:" line of /proc/<pid>/status: real,
// effective, saved and file-system uid.
struct ProcUids {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    uid_t filesystem = 0;
};
bool parseProcUids(std::string_view status, ProcUids* out);

// True when one of the NUL-separated arguments of /proc/<pid>/cmdline
// contains `needle`.
bool cmdlineHasArgContaining(std::string_view cmdline, std::string_view needle);

// /proc/<pid>/<leaf> read whole up to 64 KiB; false when it cannot be opened.
bool readProcFile(pid_t pid, const char* leaf, std::string* out);

// The numeric entries of /proc, ascending; false when /proc cannot be read.
bool listPids(std::vector<pid_t>* pids);

// What a process must be to be found. Every test that is set must hold;
// zombies and dead processes never match.
struct ProcessFilter {
    // The process name as the kernel keeps it (the executable's file name,
    // up to 15 characters), compared whole.
    const char* name = nullptr;
    // Text that one of the arguments must contain.
    const char* argument = nullptr;
    // Which uid of the process must equal `uid`.
    enum class Uid { kAny, kReal, kSaved };
    Uid uidField = Uid::kAny;
    uid_t uid = 0;
    // The executable (/proc/<pid>/exe, followed) must be this file. Reading
    // another user's exe link needs root; a process whose link cannot be
    // read does not match.
    bool checkExecutable = false;
    dev_t exeDevice = 0;
    ino_t exeInode = 0;
    // A pid that never matches (the caller itself).
    pid_t exclude = 0;
};

// Sets the executable test of `filter` to the file at `path` (followed);
// false when it cannot be examined.
bool setExecutableFile(ProcessFilter* filter, const char* path);

bool processMatches(pid_t pid, const ProcessFilter& filter);

// Every matching pid, ascending; false when /proc cannot be read.
bool findProcesses(const ProcessFilter& filter, std::vector<pid_t>* pids);

// True when a live process has this name; -1 when /proc cannot be read.
int processNamedRuns(const char* name);

// Sends `sig` to `pid` once it is pinned with a pidfd and still matches.
// Returns 0, or -1 with errno set (ESRCH when it has gone or no longer
// matches). When `pidfd` is not null it receives the pinned descriptor
// (close-on-exec; the caller closes it, -1 when none was made), which
// becomes readable once the process has ended.
int signalIfStillMatches(pid_t pid, const ProcessFilter& filter, int sig, int* pidfd);

// Waits until every process behind `pidfds` has ended or `timeoutMs`
// milliseconds have passed (monotonic), whichever comes first.
void waitForEnds(const std::vector<int>& pidfds, int timeoutMs);

}  // namespace ds
