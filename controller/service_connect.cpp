#include "controller/service_connect.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "control/sock_owner.h"
#include "controller/session_values.h"
#include "foundation/log.h"

namespace qxui {

namespace {

const char kTag[] = "qxui";

// True when the other end of the connected socket `fd` has ended it (its
// end of stream, or a reset), waiting at most a moment for that to show.
// The kernel no longer reports the owner of a socket its program closed.
bool closedByPeer(int fd) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    int ready;
    do ready = ::poll(&p, 1, 200);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

void sleepMs(int ms) {
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ServiceConnect connectToService(unsigned short port, int waitMs, IpcConnection** out) {
    *out = nullptr;
    long long deadline = monotonicMs() + waitMs;
    for (;;) {
        if (qxuiStopRequested())
            return ServiceConnect::kStopped;
        uid_t owner = 0;
        int err = DsTcpLoopbackListenerUid(port, &owner);
        if (err == 0 && owner != 0) {
            DS_LOG(kTag, 10, "port %u is held by uid %u, not by the service; not connecting",
                   static_cast<unsigned>(port), static_cast<unsigned>(owner));
            return ServiceConnect::kUnreachable;
        }
        if (err != 0 && err != ENOENT) {
            DS_LOG(kTag, 10, "cannot tell who listens on port %u: %s",
                   static_cast<unsigned>(port), strerror(err));
            return ServiceConnect::kUnreachable;
        }
        bool unanswered = false;
        if (err == 0) {
            long long left = deadline - monotonicMs();
            int attemptMs = static_cast<int>(left < kServiceConnectAttemptMs
                                                 ? (left > 0 ? left : 0)
                                                 : kServiceConnectAttemptMs);
            IpcConnection* c = new IpcConnection();
            if (c->connect(port, attemptMs) >= 0) {
                // The listener could have changed hands since the check:
                // the peer of this very socket must be root's as well.
                uid_t peer = 0;
                int perr = c->serverUid(&peer);
                if (perr == 0 && peer == 0) {
                    *out = c;
                    return ServiceConnect::kReached;
                }
                if (perr == ENOENT && closedByPeer(c->getSocket())) {
                    DS_LOG(kTag, 10, "the service on port %u closed the connection at once",
                           static_cast<unsigned>(port));
                    c->disconnect();
                    return ServiceConnect::kClosed;
                }
                DS_LOG(kTag, 10, "the peer on port %u is not root's (%s, uid %u)",
                       static_cast<unsigned>(port), perr ? strerror(perr) : "found",
                       static_cast<unsigned>(peer));
                c->disconnect();
                return ServiceConnect::kUnreachable;
            }
            unanswered = c->connectError() == ETIMEDOUT;
            c->disconnect();
        }
        if (monotonicMs() >= deadline) {
            DS_LOG(kTag, 10, "the service does not answer on port %u",
                   static_cast<unsigned>(port));
            return ServiceConnect::kUnreachable;
        }
        // An attempt that waited its time is followed by the next at once;
        // a port nobody listens on (or a refusal) is tried again later.
        if (!unanswered)
            sleepMs(kServiceConnectRetryMs);
    }
}

}  // namespace qxui
