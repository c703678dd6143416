// Process descriptors (pidfds): a descriptor that names one process for as
// long as it is open, so a signal sent through it cannot reach another
// process that took the same pid.
//
// The calls go to the kernel directly rather than through <sys/pidfd.h>:
// the C library's wrappers are declared there with or without C linkage
// depending on the header's patch level (Debian 12's release headers lack
// it, its later updates add it), and a C++ unit built against the older
// header asks the linker for names the library does not have.
//
// Contract: both functions may be called from any thread; they behave as
// the kernel calls do (-1 with errno on failure). pidfdOpen's descriptor
// is close-on-exec and belongs to the caller, who closes it.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace ds {

// A descriptor for process `pid` (flags as the kernel takes them; 0 for a
// blocking one), or -1 with errno (ESRCH when there is no such process).
int pidfdOpen(pid_t pid, unsigned int flags);

// Sends `sig` to the process behind `pidfd`; `info` may be null. 0 or -1
// with errno (ESRCH once the process has ended).
int pidfdSendSignal(int pidfd, int sig, siginfo_t* info, unsigned int flags);

}  // namespace ds
