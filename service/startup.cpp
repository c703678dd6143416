#include "service/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qxsvc {

const char* const kFixedEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                         nullptr};

namespace {

bool openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd`: those below it are open by now.
        int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

void closeInheritedDescriptors() {
    if (close_range(3, ~0U, 0) == 0) return;
    struct rlimit nofile;
    rlim_t top = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                     ? nofile.rlim_cur
                     : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) close((int)fd);
}

void setLimits() {
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
        // Without the right to raise the hard limit: as far as it allows.
        struct rlimit current;
        if (getrlimit(RLIMIT_FSIZE, &current) == 0) {
            current.rlim_cur = current.rlim_max;
            setrlimit(RLIMIT_FSIZE, &current);
        }
    }
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

void resetSignals() {
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    // Handlers do not survive exec; ignored signals do.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // A file-size limit that could not be lifted (root without
    // CAP_SYS_RESOURCE, in a container) must not end the program without a
    // word at its first log line: a write past it fails with EFBIG instead,
    // which the log and every writer of a file report.
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void setFixedEnvironment() {
    clearenv();
    for (const char* const* e = kFixedEnvironment; *e; ++e) {
        const char* eq = strchr(*e, '=');
        setenv(std::string(*e, (size_t)(eq - *e)).c_str(), eq + 1, 1);
    }
}

}  // namespace

bool startupHygiene() {
    if (!openStandardDescriptors()) return false;
    closeInheritedDescriptors();
    umask(022);
    setLimits();
    resetSignals();
    setFixedEnvironment();
    return true;
}

}  // namespace qxsvc
