/*
 * Scans /proc for processes. listPids gives the numeric entries in ascending order; each pid's
 * stat, status and cmdline files are read up to a bound and parsed by parseProcStat, parseRealUid
 * and cmdlineHasArgContaining. processNamedRuns looks for any live process with the given command
 * name, and findJavaUiOf returns the lowest live pid, other than self, whose real uid matches and
 * whose command line contains kJavaUiMark. Zombie ('Z') and dead ('X') entries never count.
 */
#include "diag/proc_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace qxdiag {

namespace {

// /proc files are read whole up to this size; the parts read from them lie
// well within it.
constexpr size_t kProcFileMax = 64 * 1024;

bool readProcFile(pid_t pid, const char* leaf, std::string* out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, leaf);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    // The size is checked before each read, so up to kProcFileMax + 4095 bytes may be kept. A read
    // error ends the loop like end of file, and the function still returns true with what was
    // read.
    while (out->size() < kProcFileMax) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

bool isLive(pid_t pid, ProcStat* stat) {
    std::string text;
    if (!readProcFile(pid, "stat", &text) || !parseProcStat(text, stat)) return false;
    return stat->state != 'Z' && stat->state != 'X';
}

}  // namespace

bool parseProcStat(std::string_view stat, ProcStat* out) {
    // The name lies between the first '(' and the last ')', so a name that itself contains ')'
    // stays whole. For example, "12 (a) b) S 1" gives the name "a) b" and the state 'S'.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    if (close + 2 >= stat.size() || stat[close + 1] != ' ') return false;
    out->name.assign(stat.substr(open + 1, close - open - 1));
    out->state = stat[close + 2];
    return true;
}

bool parseRealUid(std::string_view status, uid_t* uid) {
    constexpr std::string_view kUid = "Uid:";
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        std::string_view line =
            status.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? status.size() : end + 1;
        // Only the first number after "Uid:", the real uid, is parsed. A line with no digits, or a
        // value beyond uid_t's range, fails the whole parse.
        if (line.substr(0, kUid.size()) != kUid) continue;
        line.remove_prefix(kUid.size());
        size_t digits = line.find_first_not_of(" \t");
        if (digits == std::string_view::npos) return false;
        unsigned long long value = 0;
        size_t i = digits;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            value = value * 10 + (unsigned)(line[i] - '0');
            if (value > (uid_t)-1) return false;
        }
        if (i == digits) return false;
        *uid = (uid_t)value;
        return true;
    }
    return false;
}

bool cmdlineHasArgContaining(std::string_view cmdline, std::string_view needle) {
    size_t pos = 0;
    while (pos < cmdline.size()) {
        size_t end = cmdline.find('\0', pos);
        std::string_view arg =
            cmdline.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (arg.find(needle) != std::string_view::npos) return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

bool listPids(std::vector<pid_t>* pids) {
    pids->clear();
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    while (struct dirent* e = readdir(dir)) {
        char* end;
        // Only names that start with a digit, parse completely and are positive are kept; entries
        // such as "self" are skipped.
        long pid = strtol(e->d_name, &end, 10);
        if (*e->d_name >= '0' && *e->d_name <= '9' && *end == '\0' && pid > 0)
            pids->push_back((pid_t)pid);
    }
    closedir(dir);
    std::sort(pids->begin(), pids->end());
    return true;
}

int processNamedRuns(const char* name) {
    std::vector<pid_t> pids;
    if (!listPids(&pids)) return -1;
    for (pid_t pid : pids) {
        ProcStat stat;
        if (isLive(pid, &stat) && stat.name == name) return 1;
    }
    return 0;
}

bool isJavaUiOf(pid_t pid, uid_t uid, pid_t self) {
    if (pid == self) return false;
    ProcStat stat;
    if (!isLive(pid, &stat)) return false;
    std::string status, cmdline;
    uid_t realUid;
    if (!readProcFile(pid, "status", &status) || !parseRealUid(status, &realUid) ||
        realUid != uid)
        return false;
    return readProcFile(pid, "cmdline", &cmdline) && cmdlineHasArgContaining(cmdline, kJavaUiMark);
}

pid_t findJavaUiOf(uid_t uid, pid_t self) {
    std::vector<pid_t> pids;
    // When /proc cannot be listed, pids stays empty, so the result is -1, the same as when nothing
    // matches.
    listPids(&pids);
    for (pid_t pid : pids)
        if (isJavaUiOf(pid, uid, self)) return pid;
    return -1;
}

}  // namespace qxdiag
