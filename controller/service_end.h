// The end of the service the controller drives, whoever its parent is.
//
// A service found running (one an earlier session left and this one
// reuses) is not this process's child, so waitpid never sees it end. Its
// end is watched through a pidfd taken when it was found (before it was
// checked, so the descriptor is the checked process) or started: the pidfd
// becomes readable when the process has ended, also while it waits as a
// zombie of another parent, and a later process with the same pid is never
// mistaken for it. Where the kernel gives no pidfd, the process is looked
// at through /proc every 50 ms instead (an ended, zombie or other process
// no longer matches the service filter). A service that is this process's
// child is reaped once it has ended, so no zombie stays.
//
// Contract: used by one thread at a time (the controller's entry); owns
// its pidfd and closes it when the end was seen or the watch is dropped.
// Nothing here logs.
#pragma once

#include <sys/types.h>

namespace qxapp {

class ServiceEnd {
public:
    ServiceEnd() = default;
    ~ServiceEnd();
    ServiceEnd(const ServiceEnd&) = delete;
    ServiceEnd& operator=(const ServiceEnd&) = delete;

    // Watches `pid` (a running service, pinned by `pidfd`, -1 for none),
    // instead of any earlier one. Takes `pidfd` over.
    void watch(pid_t pid, int pidfd);

    // Waits at most `timeoutMs` (0: only looks) for the watched service's
    // end. True when it has ended: a child of this process is reaped and
    // the watch dropped. False while it runs or when nothing is watched.
    bool waitForEnd(int timeoutMs);

    // Stops watching (the service is left as it is).
    void forget();

    pid_t pid() const { return m_pid; }

private:
    bool endedNow();
    void reapChild();

    pid_t m_pid = 0;
    int m_pidfd = -1;
    bool m_child = false;  // this process's child: reaped at its end
};

}  // namespace qxapp
