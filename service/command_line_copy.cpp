#include "service/command_line_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace qxsvc {

namespace {

// The kernel's struct prctl_mm_map as a 64-bit kernel lays it out, which
// it also expects from 32-bit processes (the header's auxv is a pointer,
// which would make the struct shorter there). PR_SET_MM_MAP_SIZE tells
// whether the running kernel agrees.
struct KernelMemoryMap {
    uint64_t startCode, endCode, startData, endData, startBrk, brk, startStack;
    uint64_t argStart, argEnd, envStart, envEnd;
    uint64_t auxv;
    uint32_t auxvSize;
    uint32_t exeFd;
};
static_assert(sizeof(KernelMemoryMap) == 104, "the kernel's layout");

// PR_SET_MM_MAP writes every bound at once, so each must be the one in
// force: fields 26-28 and 45-51 of /proc/self/stat (a process may read
// its own) and brk(0). Reads into the stack and allocates nothing, so the
// heap's end cannot move before the bounds are written back.
bool readMemoryMap(KernelMemoryMap* map) {
    char text[2048];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || (size_t)n >= sizeof text - 1) return false;
    text[n] = '\0';
    // The name (field 2) may hold blanks and parentheses; it ends at the
    // last ')'.
    char* p = strrchr(text, ')');
    if (!p) return false;
    uint64_t field[52] = {};
    int number = 2;
    char* save = nullptr;
    for (char* word = strtok_r(p + 1, " \n", &save); word && number < 51;
         word = strtok_r(nullptr, " \n", &save))
        field[++number] = strtoull(word, nullptr, 10);
    if (number < 51) return false;  // a kernel older than these fields
    *map = KernelMemoryMap{};
    map->startCode = field[26];
    map->endCode = field[27];
    map->startStack = field[28];
    map->startData = field[45];
    map->endData = field[46];
    map->startBrk = field[47];
    map->argStart = field[48];
    map->argEnd = field[49];
    map->envStart = field[50];
    map->envEnd = field[51];
    map->brk = (uint64_t)syscall(SYS_brk, 0);
    map->exeFd = UINT32_MAX;  // the executable stays as it is
    return map->startCode != 0 && map->argStart != 0 && map->envEnd != 0;
}

// Makes the kernel take [start, end) as the argument area. Returns 0 or the
// error of the last way tried.
int setArgumentBounds(uint64_t start, uint64_t end) {
    KernelMemoryMap map;
    if (!readMemoryMap(&map)) return EIO;
    unsigned int size = 0;
    if (prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)&size, 0, 0) == 0 &&
        size == sizeof map) {
        KernelMemoryMap wanted = map;
        wanted.argStart = start;
        wanted.argEnd = end;
        if (prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)&wanted, sizeof wanted, 0) == 0)
            return 0;
    }
    // One bound at a time; the kernel wants start <= end after each call.
    const bool startFirst = start <= map.argEnd;
    const int firstOption = startFirst ? PR_SET_MM_ARG_START : PR_SET_MM_ARG_END;
    const int secondOption = startFirst ? PR_SET_MM_ARG_END : PR_SET_MM_ARG_START;
    if (prctl(PR_SET_MM, firstOption, (unsigned long)(startFirst ? start : end), 0, 0) != 0)
        return errno;
    if (prctl(PR_SET_MM, secondOption, (unsigned long)(startFirst ? end : start), 0, 0) != 0) {
        const int error = errno;
        prctl(PR_SET_MM, firstOption, (unsigned long)(startFirst ? map.argStart : map.argEnd),
              0, 0);
        return error;
    }
    return 0;
}

// True when /proc/self/cmdline reads exactly `words`. Compares chunk by
// chunk on the stack: nothing is allocated, so the heap's end stays where
// the bounds just written say it is.
bool commandLineIs(const std::string& words) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t seen = 0;
    bool same = true;
    ssize_t n;
    while (same && (n = read(fd, buffer, sizeof buffer)) > 0) {
        same = seen + (size_t)n <= words.size() &&
               memcmp(buffer, words.data() + seen, (size_t)n) == 0;
        seen += (size_t)n;
    }
    close(fd);
    return same && seen == words.size();
}

// A reader of /proc/<pid>/cmdline takes the area's bounds first and copies
// its bytes afterwards, so a read that took them just before the switch
// still copies the old area. Such reads end within microseconds unless
// their reader is preempted; the old area is left as it came this long
// before it is wiped.
constexpr long kReadsInFlightNs = 10 * 1000 * 1000;

void letReadsInFlightEnd() {
    struct timespec left = {0, kReadsInFlightNs};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int showCommandLineCopy(const std::string& words) {
    if (words.empty() || words.back() != '\0') return EINVAL;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t length = (words.size() + page - 1) / page * page;
    // Anonymous memory: the kernel reads the command line only from such.
    void* copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return errno;
    memcpy(copy, words.data(), words.size());
    mprotect(copy, length, PROT_READ);
    KernelMemoryMap before;
    if (!readMemoryMap(&before)) {
        munmap(copy, length);
        return EIO;
    }
    const uint64_t start = (uintptr_t)copy;
    int error = setArgumentBounds(start, start + words.size());
    if (error == 0 && !commandLineIs(words)) {
        // Not what was asked for: the original area again rather than
        // something unknown (the caller wipes its values next).
        error = EIO;
        if (setArgumentBounds(before.argStart, before.argEnd) != 0) return error;
    }
    if (error != 0) munmap(copy, length);
    return error;
}

int hideSecretArguments(int argc, char** argv, const std::vector<SecretSpan>& secrets,
                        CommandLineShower show) {
    if (secrets.empty()) return 0;
    const std::string words = wordsWithMarkers(argc, argv, secrets);
    // The copy first: until the kernel shows it, the area it shows keeps
    // its words as they came, so no reader catches the wipe's zeros (which
    // would give the values' lengths). The area is wiped either way, since
    // its memory holds the values; where the kernel refused, that wipe is
    // what shows.
    const int error = show(words);
    if (error == 0) letReadsInFlightEnd();
    wipeSecrets(argc, argv, secrets);
    return error;
}

}  // namespace qxsvc
