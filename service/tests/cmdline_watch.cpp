// cmdline_watch PID: reads /proc/PID/cmdline as fast as it can, as any
// user of the machine may, until SIGTERM or SIGINT arrives (one more read
// follows it). Prints "ready" once the first read is done, then, when
// stopped, each run of identical reads as "<count> <text>" on a line of
// its own, in the order seen, the text with every zero byte as '|' (an
// empty read is an empty text). Started before PID execs, it sees every
// command line PID shows from the exec on, however briefly.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

// Past this many runs the reads are still counted but not kept.
constexpr size_t kMaxRuns = 100000;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: cmdline_watch PID\n");
        return 2;
    }
    const std::string path = std::string("/proc/") + argv[1] + "/cmdline";
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    std::vector<std::pair<unsigned long, std::string>> runs;
    unsigned long dropped = 0;
    static char buffer[1 << 16];
    bool first = true;
    for (bool last = false; !last;) {
        // The read after the stop request began after it: it shows what the
        // process shows by then, whatever reads before it were slowed by.
        last = g_stop;
        // Opened afresh each time: the same pid across execs, whoever owns it.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? 0 : read(fd, buffer, sizeof buffer);
        if (fd >= 0) close(fd);
        if (n < 0) n = 0;
        if (!runs.empty() && runs.back().second.size() == (size_t)n &&
            memcmp(runs.back().second.data(), buffer, (size_t)n) == 0) {
            ++runs.back().first;
        } else if (runs.size() < kMaxRuns) {
            runs.emplace_back(1, std::string(buffer, (size_t)n));
        } else {
            ++dropped;
        }
        if (first) {
            first = false;
            fputs("ready\n", stdout);
            fflush(stdout);
        }
    }
    for (auto& run : runs) {
        for (char& c : run.second)
            if (c == '\0') c = '|';
        printf("%lu %s\n", run.first, run.second.c_str());
    }
    if (dropped) printf("dropped %lu\n", dropped);
    return 0;
}
