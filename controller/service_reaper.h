// Reaps the service this process started once it ends, where no entry is
// there to do it: a sign-out that comes after the call has returned (a
// session that ended by itself leaves the service running) stops the
// service, and the JVM would otherwise keep it as a zombie until the next
// start or its own exit.
//
// A thread of its own waits for that one child through a pidfd (waitid
// with P_PIDFD): the pidfd names the process, so the wait never takes
// another child of the JVM, nor a later process given the same pid. A
// child that an entry reaped first gives ECHILD: nothing is left to do.
// svc_pid is cleared once the child is reaped. Where the kernel gave no
// pidfd the child is left to the next start, as the entry always did.
//
// Contract: any thread; returns at once. The thread ends with the child
// (as late as the service's own stop takes).
#pragma once

#include <sys/types.h>

namespace qxapp {

// `pidfd` (-1: none) names the service `pid`, which was signalled to stop;
// it is taken over. Nothing is waited for when it is no child of this
// process.
void reapWhenItEnds(pid_t pid, int pidfd);

}  // namespace qxapp
