// The Java library's way to its service, as a client that tries again and
// again: for testing that the library reaches the service while another
// user storms its port. One try: the library's own connect
// (qxui::connectToService, with the library's wait kQxuiConnectWaitMs),
// the open request (100), the wait for its reply (107) with status 0 for
// what is left of a limit, close. A try starts every --every seconds (or
// at once when the last one took longer) until --seconds have passed.
//
//   service_connect_probe --uid U [--port P] [--seconds S] [--every E]
//                         [--limit L]
//
// Run as root; it drops to --uid (its own group, no others) first. Prints
// one line per try, then the summary (each flushed), in the form of
// tests/control_peer/owner_tries.py:
//
//   try at=S connect=S|- took=S served|closed|refused|timeout|unreachable
//   tries=N served=N within2s=N slowest=S
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "controller/qxui.h"
#include "controller/service_connect.h"
#include "foundation/bigendian.h"
#include "control/dsqxuiapi.h"
#include "foundation/tlv.h"

namespace {

constexpr unsigned int kOpen = 100;
constexpr unsigned int kOpenReply = 107;
constexpr size_t kHeader = 20;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads exactly `len` bytes before `deadline`; false on an end, an error
// or the deadline.
bool readAll(int fd, unsigned char* out, size_t len, double deadline, bool* timedOut) {
    size_t got = 0;
    while (got < len) {
        double left = deadline - now();
        if (left <= 0) {
            *timedOut = true;
            return false;
        }
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(fd, out + got, len - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The open request on a connected socket and its reply: "served",
// "refused" (another status), "closed" or "timeout".
const char* openSession(int fd, double deadline) {
    unsigned char frame[kHeader] = {};
    DSPutBE32(frame + 4, kOpen);
    const unsigned int ownId = 1;  // the exchange ids travel in host order
    memcpy(frame + 8, &ownId, 4);
    if (write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return "closed";
    for (;;) {
        unsigned char header[kHeader];
        bool timedOut = false;
        if (!readAll(fd, header, sizeof header, deadline, &timedOut))
            return timedOut ? "timeout" : "closed";
        unsigned int type = DSGetBE32(header + 4);
        unsigned int len = DSGetBE32(header + 16);
        if (len > 65536) return "closed";
        std::string payload(len, '\0');
        if (len && !readAll(fd, reinterpret_cast<unsigned char*>(&payload[0]), len, deadline,
                            &timedOut))
            return timedOut ? "timeout" : "closed";
        if (type != kOpenReply) continue;
        TLVMessage reply;
        unsigned int status = 1;
        if (!reply.setPacket(TLVBuffer(reinterpret_cast<const unsigned char*>(payload.data()),
                                       len)) ||
            !reply.getInt32(kUiGroupStatus, 1, status) || status != 0)
            return "refused";
        return "served";
    }
}

bool dropTo(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return false;
    // The change of user made the process undumpable, and so its /proc
    // entries root's: the sanitizers' leak check at the end reads them.
    prctl(PR_SET_DUMPABLE, 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long uid = -1;
    unsigned short port = kIpcDefaultPort;
    double seconds = 30, every = 0.5, limit = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        double v = atof(argv[i + 1]);
        if (opt == "--uid") uid = atol(argv[i + 1]);
        else if (opt == "--port") port = static_cast<unsigned short>(v);
        else if (opt == "--seconds") seconds = v;
        else if (opt == "--every") every = v;
        else if (opt == "--limit") limit = v;
        else {
            fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (uid < 0 || !dropTo(static_cast<uid_t>(uid))) {
        fprintf(stderr, "--uid is required, and dropping to it must work: %s\n", strerror(errno));
        return 2;
    }
    const double start = now();
    int tries = 0, served = 0, within2 = 0;
    double slowest = 0, nextAt = start;
    while (nextAt - start < seconds) {
        double wait = nextAt - now();
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
        const double at = now() - start, began = now();
        IpcConnection* c = nullptr;
        qxui::ServiceConnect r = qxui::connectToService(port, kQxuiConnectWaitMs, &c);
        double connected = -1;
        const char* outcome = "unreachable";
        if (r == qxui::ServiceConnect::kClosed) outcome = "closed";
        if (c) {
            connected = now() - began;
            outcome = openSession(c->getSocket(), began + limit);
            c->disconnect();
        }
        const double took = now() - began;
        ++tries;
        slowest = std::max(slowest, took);
        if (strcmp(outcome, "served") == 0) {
            ++served;
            within2 += took <= 2.0;
        }
        if (connected < 0)
            printf("try at=%.3f connect=- took=%.4f %s\n", at, took, outcome);
        else
            printf("try at=%.3f connect=%.4f took=%.4f %s\n", at, connected, took, outcome);
        fflush(stdout);
        nextAt = std::max(nextAt + every, now());
    }
    printf("tries=%d served=%d within2s=%d slowest=%.3f\n", tries, served, within2, slowest);
    fflush(stdout);
    return 0;
}
