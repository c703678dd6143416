/*
 * Wraps the pidfd_open and pidfd_send_signal system calls through syscall(), narrowing its long
 * result to int.
 */
#include "foundation/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace ds {

int pidfdOpen(pid_t pid, unsigned int flags) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int pidfdSendSignal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

}  // namespace ds
