// Finding processes through /proc, in place of `pidof` and `ps | grep`
// pipelines: the service by its process name, the caller's own Java user
// interface by its arguments.
//
// The parsers are pure and safe on any text; the scanners read /proc of
// the caller's pid namespace, each file bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qxdiag {

// The process name and state of /proc/<pid>/stat: the name between the
// first '(' and the last ')' (a name may itself hold ')' and blanks), the
// state the character after the ") " that follows it.
struct ProcStat {
    std::string name;
    char state = 0;
};
bool parseProcStat(std::string_view stat, ProcStat* out);

// The real uid of /proc/<pid>/status (the first number of its "Uid:" line).
bool parseRealUid(std::string_view status, uid_t* uid);

// True when one of the NUL-separated arguments of /proc/<pid>/cmdline
// contains `needle`.
bool cmdlineHasArgContaining(std::string_view cmdline, std::string_view needle);

// The numeric entries of /proc, ascending; false when /proc cannot be read.
bool listPids(std::vector<pid_t>* pids);

// True when a process other than a zombie has this name (as the kernel
// keeps it: the executable's file name, up to 15 characters). -1 when /proc
// cannot be read.
int processNamedRuns(const char* name);

// The text that marks the Java user interface among a process's arguments.
constexpr const char kJavaUiMark[] = "QX.jar";

// True when `pid` is a live process of real user `uid`, other than `self`,
// with an argument containing kJavaUiMark.
bool isJavaUiOf(pid_t pid, uid_t uid, pid_t self);

// The lowest pid for which isJavaUiOf holds, -1 when none.
pid_t findJavaUiOf(uid_t uid, pid_t self);

}  // namespace qxdiag
