#include "controller/service_reaper.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "controller/session_values.h"
#include "foundation/log.h"

namespace qxapp {

namespace {

const char kTag[] = "qxapp";

// Waits for the child that `pidfd` names to end and reaps it; ECHILD when
// it was reaped elsewhere (or is no child of this process).
int waitForChild(int pidfd, bool block) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    for (;;) {
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG)) ==
            0)
            return info.si_pid != 0 ? 0 : EAGAIN;  // EAGAIN: still running
        if (errno != EINTR) return errno;
    }
}

}  // namespace

void reapWhenItEnds(pid_t pid, int pidfd) {
    if (pidfd < 0) return;  // left to the next start
    auto reaped = [pid](int result) {
        int expected = pid;
        if (result == 0 && svc_pid.compare_exchange_strong(expected, 0))
            DS_LOG(kTag, 30, "qxsvc (pid %d) has ended after the sign-out", (int)pid);
    };
    int now = waitForChild(pidfd, false);
    if (now != EAGAIN) {
        // Ended (reaped now), reaped already, or none of ours.
        close(pidfd);
        reaped(now);
        return;
    }
    try {
        std::thread([pidfd, reaped] {
            int result = waitForChild(pidfd, true);
            close(pidfd);
            reaped(result);
        }).detach();
    } catch (const std::system_error& e) {
        DS_LOG(kTag, 10, "no thread to reap qxsvc (pid %d): %s", (int)pid, e.what());
        close(pidfd);
    }
}

}  // namespace qxapp
