/*
 * Reads process facts from /proc and tests them against a ProcessFilter. processMatches chains the
 * pure parsers over text that readProcFile returns, and reads each file only when its test is set;
 * findProcesses runs it over the pids that listPids finds. signalIfStillMatches opens a pidfd
 * before it tests the process again, and waitForEnds polls the descriptors it hands out until each
 * process ends or the time runs out.
 */
#include "foundation/proc_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/pidfd.h"

namespace ds {

namespace {

// /proc files are read whole up to this size; the parts read from them lie
// well within it.
constexpr size_t kProcFileMax = 64 * 1024;

// The next line of `text` from `*pos` (without its newline).
std::string_view nextLine(std::string_view text, size_t* pos) {
    // With no newline left, the line is the rest of the text and *pos becomes its size, which ends
    // the callers' loops.
    size_t end = text.find('\n', *pos);
    std::string_view line =
        text.substr(*pos, end == std::string_view::npos ? std::string_view::npos : end - *pos);
    *pos = end == std::string_view::npos ? text.size() : end + 1;
    return line;
}

// A decimal uid at the start of `text` after blanks; the rest follows.
bool takeUid(std::string_view* text, uid_t* uid) {
    // On failure (no digits, or a value above the largest uid_t) *uid and *text are left as they
    // were; checking after each digit keeps the sum from wrapping.
    size_t digits = text->find_first_not_of(" \t");
    if (digits == std::string_view::npos) return false;
    unsigned long long value = 0;
    size_t i = digits;
    for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
        value = value * 10 + (unsigned)((*text)[i] - '0');
        if (value > (uid_t)-1) return false;
    }
    if (i == digits) return false;
    *uid = (uid_t)value;
    // Consuming the digits lets the next call read the next field, so four calls cover the line.
    text->remove_prefix(i);
    return true;
}

bool isLive(pid_t pid, ProcStat* stat) {
    std::string text;
    if (!readProcFile(pid, "stat", &text) || !parseProcStat(text, stat)) return false;
    return stat->state != 'Z' && stat->state != 'X';
}

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool parseProcStat(std::string_view stat, ProcStat* out) {
    // The first '(' and the last ')' bound the name because the name may hold parentheses: "7 (a)
    // b) S 1" gives name "a) b" and state 'S'. Text with nothing after ") " is rejected.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    if (close + 2 >= stat.size() || stat[close + 1] != ' ') return false;
    out->name.assign(stat.substr(open + 1, close - open - 1));
    out->state = stat[close + 2];
    return true;
}

bool parseProcUids(std::string_view status, ProcUids* out) {
    constexpr std::string_view kUid = "Uid:";
    size_t pos = 0;
    while (pos < status.size()) {
        std::string_view line = nextLine(status, &pos);
        // Only the first "Uid:" line is parsed, and *out changes only when all four numbers read.
        if (line.substr(0, kUid.size()) != kUid) continue;
        line.remove_prefix(kUid.size());
        ProcUids uids;
        if (!takeUid(&line, &uids.real) || !takeUid(&line, &uids.effective) ||
            !takeUid(&line, &uids.saved) || !takeUid(&line, &uids.filesystem))
            return false;
        *out = uids;
        return true;
    }
    return false;
}

// An empty cmdline matches nothing; a last argument without a closing NUL is still tested, and a
// trailing NUL ends the loop.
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

bool readProcFile(pid_t pid, const char* leaf, std::string* out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, leaf);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    // The limit is checked before each read, so the text may pass kProcFileMax by up to one
    // 4096-byte chunk; interrupted reads are retried.
    while (out->size() < kProcFileMax) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

bool listPids(std::vector<pid_t>* pids) {
    pids->clear();
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    while (struct dirent* e = readdir(dir)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        // The digit test rejects names that strtol would still accept, such as "+5" or " 5"; *end
        // rejects "12x" and pid > 0 rejects "0".
        if (*e->d_name >= '0' && *e->d_name <= '9' && *end == '\0' && pid > 0)
            pids->push_back((pid_t)pid);
    }
    closedir(dir);
    std::sort(pids->begin(), pids->end());
    return true;
}

bool setExecutableFile(ProcessFilter* filter, const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    filter->checkExecutable = true;
    // Device and inode name the file itself, whatever path later reaches it.
    filter->exeDevice = st.st_dev;
    filter->exeInode = st.st_ino;
    return true;
}

bool processMatches(pid_t pid, const ProcessFilter& filter) {
    if (pid <= 0 || pid == filter.exclude) return false;
    ProcStat procStat;
    // Cheap tests come first; any file that cannot be read or parsed makes the process fail to
    // match.
    if (!isLive(pid, &procStat)) return false;
    if (filter.name && procStat.name != filter.name) return false;
    if (filter.uidField != ProcessFilter::Uid::kAny) {
        std::string status;
        ProcUids uids;
        if (!readProcFile(pid, "status", &status) || !parseProcUids(status, &uids)) return false;
        uid_t uid = filter.uidField == ProcessFilter::Uid::kReal ? uids.real : uids.saved;
        if (uid != filter.uid) return false;
    }
    if (filter.checkExecutable) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
        struct stat st;
        if (stat(path, &st) != 0 || st.st_dev != filter.exeDevice ||
            st.st_ino != filter.exeInode)
            return false;
    }
    if (filter.argument) {
        std::string cmdline;
        if (!readProcFile(pid, "cmdline", &cmdline) ||
            !cmdlineHasArgContaining(cmdline, filter.argument))
            return false;
    }
    return true;
}

bool findProcesses(const ProcessFilter& filter, std::vector<pid_t>* pids) {
    std::vector<pid_t> all;
    pids->clear();
    if (!listPids(&all)) return false;
    for (pid_t pid : all)
        if (processMatches(pid, filter)) pids->push_back(pid);
    return true;
}

int processNamedRuns(const char* name) {
    ProcessFilter filter;
    filter.name = name;
    std::vector<pid_t> pids;
    if (!findProcesses(filter, &pids)) return -1;
    return pids.empty() ? 0 : 1;
}

int signalIfStillMatches(pid_t pid, const ProcessFilter& filter, int sig, int* pidfd) {
    if (pidfd) *pidfd = -1;
    // The pidfd is opened first: if the pid is reused after this, the check below sees the
    // newcomer, but the descriptor still names the ended process, so the signal fails with ESRCH.
    int fd = pidfdOpen(pid, 0);
    if (fd < 0) return -1;
    int result;
    if (!processMatches(pid, filter)) {
        errno = ESRCH;
        result = -1;
    } else {
        result = pidfdSendSignal(fd, sig, nullptr, 0);
    }
    // errno survives the close; on a mismatch the caller still receives the open descriptor.
    int saved = errno;
    if (pidfd)
        *pidfd = fd;
    else
        close(fd);
    errno = saved;
    return result;
}

void waitForEnds(const std::vector<int>& pidfds, int timeoutMs) {
    std::vector<struct pollfd> waiting;
    for (int fd : pidfds)
        if (fd >= 0) waiting.push_back({fd, POLLIN, 0});
    // One deadline serves all rounds: with 5000 ms and a first wake at 1200 ms, the next poll
    // waits at most 3800.
    long long deadline = monotonicMs() + timeoutMs;
    while (!waiting.empty()) {
        long long left = deadline - monotonicMs();
        if (left <= 0) return;
        int n = poll(waiting.data(), waiting.size(), (int)left);
        if (n < 0 && errno != EINTR) return;
        // An ended process (or a failed descriptor) is no longer waited for.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const struct pollfd& p) { return p.revents != 0; }),
                      waiting.end());
        for (struct pollfd& p : waiting) p.revents = 0;
    }
}

}  // namespace ds
