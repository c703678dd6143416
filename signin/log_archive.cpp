/*
 * Builds one zip archive of the real user's log files and hands back an open descriptor to it.
 * makeLogArchive opens the log directory as the real user and collects matching files from it and
 * its parent through addLogFiles. It then makes a private work directory with mkdtemp and runs zip
 * there through runZip, in a forked child that drops to the real user's ids before exec. Back
 * under the real user's rights, it opens and checks the archive, removes the work directory with
 * removeWorkDir and returns the descriptor, which keeps the unlinked file readable. Failures go
 * through fail, which sets the reason and errno together.
 */
#include "signin/log_archive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/log.h"
#include "foundation/real_user.h"

namespace signin {

namespace {

const char kZip[] = "/usr/bin/zip";
const char kEndpointLogPrefix[] = "dsSentrel";
const char kTempPrefix[] = ".qxzip-";
char kPathEnv[] = "PATH=/usr/bin:/bin";
char kLocaleEnv[] = "LC_ALL=C";
char* const kZipEnvironment[] = {kPathEnv, kLocaleEnv, nullptr};

// Owns one descriptor and closes it on destruction or reset. release hands the descriptor out
// without closing it, which is how the archive leaves makeLogArchive still open. Copying is
// deleted so one descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Sets *why to the text plus strerror(err), and sets errno to err, or to ENOENT when err is 0, so
// a caller testing errno after a false return never sees 0. It returns false so callers can write
// return fail(...).
bool fail(std::string* why, const std::string& text, int err) {
    *why = text + (err ? std::string(": ") + strerror(err) : std::string());
    errno = err ? err : ENOENT;
    return false;
}

bool endsWith(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Looks up the password entry reentrantly into a 16384-byte buffer. Any failure, including a
// buffer too small for the entry or an entry without a home directory, gives an empty string.
std::string homeOf(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        return "";
    return pw.pw_dir;
}

// The names in directory `dir` (read through a copy of the descriptor).
std::vector<std::string> namesIn(int dir) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used to leave the caller's `dir` open.
    int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* d = fdopendir(copy);
    if (!d) {
        close(copy);
        return names;
    }
    // The duplicate shares its read offset with `dir`. Rewinding makes each call list the whole
    // directory, even after an earlier listing through the same descriptor.
    rewinddir(d);
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// The uploadable files of `dir`, each as `prefix` + name, sorted. Called
// with the real user's rights.
void addLogFiles(int dir, bool inParent, const char* prefix, std::vector<std::string>* files) {
    std::vector<std::string> found;
    for (const std::string& name : namesIn(dir)) {
        if (!isUploadableLogName(name.c_str(), inParent)) continue;
        struct stat st;
        // Because links are not followed, a symbolic link reports as a link, and the S_ISREG test
        // below rejects it instead of judging its target.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != DsGetRealUser().uid) {
            DS_LOG("qxcommon", 30, "%s%s is not the user's own regular file: not uploaded", prefix,
                   name.c_str());
            continue;
        }
        found.push_back(prefix + name);
    }
    // Sorting within each directory keeps the order fixed. The log directory's files come first,
    // then those of its parent.
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
}

// In the child only: the real user's ids for good, by system call (the
// child has one thread; nothing here may take a lock).
bool dropIdsInChild(uid_t uid, gid_t gid) {
#if defined(SYS_setresuid32)
    const long setgroupsNr = SYS_setgroups32, setresgidNr = SYS_setresgid32,
               setresuidNr = SYS_setresuid32;
#else
    const long setgroupsNr = SYS_setgroups, setresgidNr = SYS_setresgid,
               setresuidNr = SYS_setresuid;
#endif
    // The order is groups, then gid, then uid, because once the uid is no longer root the process
    // could not change its groups or gid. The supplementary group list is emptied.
    return syscall(setgroupsNr, 0, nullptr) == 0 && syscall(setresgidNr, gid, gid, gid) == 0 &&
           syscall(setresuidNr, uid, uid, uid) == 0;
}

void closeFromThree() {
    // close_range from 3 to the highest value closes every inherited descriptor in one call. When
    // it fails, the loop closes descriptors up to sysconf's limit, capped at 65536 so an unlimited
    // or huge limit cannot make it run on.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) close((int)fd);
}

// Runs zip in `dir` with `args`; true when it ran to its end (whatever its
// status). Blocks at most kZipSeconds.
bool runZip(int dir, const std::vector<std::string>& args, std::string* why) {
    // The argument vector is built before fork so the child allocates nothing; its pointers point
    // into `args`, which outlives the exec.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull.get() < 0) return fail(why, "cannot open /dev/null", errno);
    const DsRealUser& user = DsGetRealUser();
    // Ids are dropped only when the effective uid is root and the real user is not root; otherwise
    // zip keeps the process's ids.
    const bool drop = geteuid() == 0 && user.uid != 0;
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = fork();
    if (pid == 0) {
        // Async-signal-safe work only until the exec.
        if (dup2(devnull.get(), 0) < 0 || dup2(devnull.get(), 1) < 0 ||
            dup2(devnull.get(), 2) < 0 || fchdir(dir) != 0)
            _exit(126);
        if (drop && !dropIdsInChild(user.uid, user.gid)) _exit(126);
        // exec keeps the signal mask, so the mask is cleared here and zip gets every signal
        // delivered normally.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        closeFromThree();
        // The absolute path and fixed environment mean no PATH lookup or inherited variable
        // affects zip. The child exits with 126 when set-up fails and 127 when execve returns, and
        // the parent reads 126 or more as zip not having run.
        execve(kZip, argv.data(), kZipEnvironment);
        _exit(127);
    }
    if (pid < 0) return fail(why, "cannot start zip", errno);

    // The parent polls with WNOHANG every 20 ms until the deadline (120 seconds with kZipSeconds
    // at 120), because a blocking waitpid cannot time out. EINTR only retries.
    const long long deadline = monotonicMs() + kZipSeconds * 1000LL;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return fail(why, "cannot wait for zip", errno);
        if (monotonicMs() >= deadline) {
            // After SIGKILL the child is reaped so no zombie remains.
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(why, "zip did not finish in time", ETIMEDOUT);
        }
        struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 126)
        return fail(why, "zip could not be run (status " +
                             std::to_string(WEXITSTATUS(status)) + ")", ENOENT);
    // Any other abnormal end is only logged. The caller then decides by whether a usable archive
    // exists.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        DS_LOG("qxcommon", 20, "zip ended with status 0x%x", (unsigned)status);
    return true;
}

// Removes the archive's directory and whatever zip left in it. Called with
// the real user's rights.
void removeWorkDir(int dir, const std::string& name) {
    // Only the entries directly inside are unlinked, then the directory itself is removed. If
    // anything remains, the removal fails, which is logged but not reported.
    Fd work(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (work.get() >= 0) {
        for (const std::string& entry : namesIn(work.get())) unlinkat(work.get(), entry.c_str(), 0);
    }
    if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
        DS_LOG("qxcommon", 10, "cannot remove %s: %s", name.c_str(), strerror(errno));
}

}  // namespace

// Example: home /home/u and log directory logs give /home/u/logs/. The trailing slash is added
// only when it is missing.
std::string defaultLogDirectory() {
    DSLog* log = DSLogGetDefault();
    const char* dir = log ? DSLogGetLogDir(log) : nullptr;
    if (!dir) return "";
    std::string home = homeOf(DsGetRealUser().uid);
    if (home.empty()) return "";
    std::string path = home + "/" + dir;
    if (path.back() != '/') path += '/';
    return path;
}

// In the parent, a name needs the "dsSentrel" prefix, at least three bytes more and a final "log":
// dsSentrel.log (13 bytes) passes, dsSentrel (9) does not. In the log directory, a name needs no
// leading dot and a .log or .old ending.
bool isUploadableLogName(const char* name, bool inParent) {
    if (inParent)
        return strncmp(name, kEndpointLogPrefix, sizeof kEndpointLogPrefix - 1) == 0 &&
               strlen(name) >= sizeof kEndpointLogPrefix - 1 + 3 && endsWith(name, "log");
    return name[0] != '.' && (endsWith(name, ".log") || endsWith(name, ".old")) && strlen(name) > 4;
}

bool makeLogArchive(const std::string& logDir, LogArchive* archive, std::string* why) {
    std::string dirPath = logDir;
    if (dirPath.empty()) return fail(why, "no log directory", ENOENT);
    if (dirPath.back() != '/') dirPath += '/';

    // Both directories stay open as descriptors, so the later steps work relative to them instead
    // of resolving the paths again.
    Fd dir, parent;
    std::vector<std::string> files;
    std::string workName;
    {
        // Inside this scope the opening, ownership checks, listing and mkdtemp all run with the
        // real user's rights. Leaving the scope restores the process's ids before zip starts.
        DsAsRealUser asUser;
        dir.reset(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return fail(why, "cannot open " + dirPath, errno);
        struct stat st;
        if (fstat(dir.get(), &st) != 0 || st.st_uid != DsGetRealUser().uid)
            return fail(why, dirPath + " is not the user's own directory", EPERM);
        addLogFiles(dir.get(), false, "./", &files);
        parent.reset(openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() >= 0) addLogFiles(parent.get(), true, "../", &files);
        if (files.empty()) return fail(why, "no log file to zip in " + dirPath, ENOENT);

        std::string pattern = dirPath + kTempPrefix + "XXXXXX";
        // mkdtemp makes a new directory with a unique name and mode 0700, so concurrent uploads
        // each get their own archive. Only the name below dirPath is kept, and later steps resolve
        // it relative to `dir`.
        if (!mkdtemp(&pattern[0])) return fail(why, "cannot make a directory in " + dirPath, errno);
        workName = pattern.substr(dirPath.size());
    }
    archive->madeAt = dirPath + workName + "/" + kLogArchiveName;

    // -j stores each file without its directory, so ./a.log and ../dsSentrel.log both enter by
    // bare name. zip runs in `dir`, which is where these relative paths resolve.
    std::vector<std::string> args = {"zip", "-j", workName + "/" + kLogArchiveName};
    args.insert(args.end(), files.begin(), files.end());
    bool zipped = runZip(dir.get(), args, why);
    // errno is saved at once because the calls below overwrite it.
    int zipErrno = errno;

    // The checking, opening and removal for the rest of the function all run as the real user.
    DsAsRealUser asUser;
    Fd file;
    struct stat st;
    bool ok = false;
    if (zipped) {
        Fd work(openat(dir.get(), workName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (work.get() >= 0)
            file.reset(openat(work.get(), kLogArchiveName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) {
            zipErrno = errno;
            *why = "no archive after zipping: " + std::string(strerror(zipErrno));
        } else if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                   st.st_uid != DsGetRealUser().uid) {
            zipErrno = EPERM;
            *why = "the archive is not the user's own regular file";
        } else {
            ok = true;
        }
    }
    // The work directory is removed on every path once zip has run. The open descriptor keeps the
    // archive's data readable after its name is gone.
    removeWorkDir(dir.get(), workName);
    if (!ok) {
        errno = zipErrno;
        return false;
    }
    // The size comes from fstat on the same descriptor that is returned.
    archive->size = (unsigned long long)st.st_size;
    archive->fd = file.release();
    return true;
}

}  // namespace signin
