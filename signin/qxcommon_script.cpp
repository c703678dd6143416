// The user's connect and disconnect scripts: copied into the log directory
// before a session, and started when the tunnel comes up and after it went
// down.
//
// Running the user's own script is the job, so its content is not looked
// at; what is guarded is how it runs. The copy is made with the user's
// rights and checked write by write. The starter makes the script
// executable in this process, then forks a child that does only
// async-signal-safe work (own process group, empty signal mask, default
// dispositions, no inherited descriptors) before it executes the script
// itself; the shell runs it only when the kernel cannot (no "#!" line).
// Watching it, its limit and its reaping are the caller's
// (controller/script_run.h).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "foundation/real_user.h"
#include "signin/qxcommon.h"

namespace {

constexpr const char kTag[] = "qxcommon";
constexpr size_t kCopyPiece = 4096;

bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Copies everything from `in` to `out`; false on any read or write error.
bool copyBytes(int in, int out) {
    char buf[kCopyPiece];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(out, buf, (size_t)n)) return false;
    }
}

bool isUsersRegularFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == DsGetRealUser().uid;
}

void removeAsUser(const char* path) {
    DsAsRealUser asUser;
    unlink(path);
}

// The child's side: nothing but system calls until the exec.
[[noreturn]] void execScript(char* const scriptArgv[], char* const shellArgv[]) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    close_range(3, ~0U, 0);
    execv(scriptArgv[0], scriptArgv);
    if (errno == ENOEXEC) execv(shellArgv[0], shellArgv);
    _exit(127);
}

}  // namespace

char* copy_script(const char* source, const char* dir, const char* name) {
    if (!source || !dir || !name) {
        DS_LOG(kTag, 10, "Null parameter");
        return nullptr;
    }
    if (!*source || !*dir) {
        DS_LOG(kTag, 10, "param <= 0");
        return nullptr;
    }
    std::string destination = std::string(dir) + name;
    DS_LOG(kTag, 30, "tmp file is %s", destination.c_str());

    int in, out;
    {
        DsAsRealUser asUser;
        in = open(source, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (in < 0) {
            DS_LOG(kTag, 10, "Unable to open file %s", source);
            return nullptr;
        }
        struct stat st;
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            DS_LOG(kTag, 10, "%s is not a regular file", source);
            close(in);
            return nullptr;
        }
        out = open(destination.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                   0600);
    }
    if (out < 0) {
        DS_LOG(kTag, 10, "Unable to open file %s", destination.c_str());
        close(in);
        return nullptr;
    }
    if (!isUsersRegularFile(out)) {
        // Not a file this call may fill or remove.
        DS_LOG(kTag, 10, "%s is not a regular file of uid %u", destination.c_str(),
               (unsigned)DsGetRealUser().uid);
        close(in);
        close(out);
        return nullptr;
    }
    bool ok = fchmod(out, 0600) == 0 && copyBytes(in, out);
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) {
        DS_LOG(kTag, 10, "Unable to write file %s: %s", destination.c_str(), strerror(errno));
        removeAsUser(destination.c_str());
        return nullptr;
    }
    return strdup(destination.c_str());
}

pid_t qx_start_script(const char* path) {
    if (!path) {
        DS_LOG(kTag, 10, "Null script path");
        return -1;
    }
    if (!*path) {
        DS_LOG(kTag, 10, "Script path length <= 0");
        return -1;
    }
    int fd;
    {
        DsAsRealUser asUser;
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0 || !isUsersRegularFile(fd) || fchmod(fd, 0700) != 0) {
        DS_LOG(kTag, 10, "Unable to open script file %s", path);
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);

    // Everything the child needs exists before the fork.
    std::string script(path);
    char* const scriptArgv[] = {&script[0], nullptr};
    char* const shellArgv[] = {const_cast<char*>("/bin/sh"), &script[0], nullptr};
    pid_t child = fork();
    if (child < 0) {
        DS_LOG(kTag, 10, "Unable to fork ");
        return -1;
    }
    if (child == 0) execScript(scriptArgv, shellArgv);
    setpgid(child, child);  // as the child does: whichever runs first
    return child;
}
