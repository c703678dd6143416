// Opening, re-opening and rotating the log file.
//
// The service runs set-uid root and writes into a directory that the user
// owns, so every directory and file is created and opened with the rights
// of the log's owner (setfsuid/setfsgid, which change only the calling
// thread), with O_NOFOLLOW | O_CLOEXEC, directories 0700 and files 0600,
// and what was opened must be a regular file owned by that user. Anything
// else is refused with a message and the log stays on standard error.
//
// The owner (real user, group and home from the password database) is
// fixed by the first open, so a later setuid(0) does not move the log.
// A re-open puts the new file under the log's old descriptor number with
// dup3, under the mutex: there is never a moment in which another thread
// could write to a number that something else now owns.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/log_internal.h"

namespace {

constexpr size_t kMaxPath = 4095;
constexpr int kFileMode = 0600;
constexpr int kDirMode = 0700;

// Runs the enclosed file-system calls with the owner's rights.
class AsOwner {
public:
    AsOwner(uid_t uid, gid_t gid) {
        m_oldGid = setfsgid(gid);
        m_oldUid = setfsuid(uid);
    }
    ~AsOwner() {
        setfsuid(m_oldUid);
        setfsgid(m_oldGid);
    }

private:
    int m_oldUid;
    int m_oldGid;
};

bool isOpenedLocked(DSLog* log) { return log->livePath && log->fd.load() != 2; }

// Fixes the owner at the first open: the real user and its home.
void rememberOwner(DSLog* log) {
    if (log->haveOwner) return;
    log->haveOwner = true;
    log->ownerUid = getuid();
    log->ownerGid = getgid();
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(log->ownerUid, &pw, buf.data(), buf.size(), &found);
    if (found && pw.pw_dir) {
        log->ownerHome = strdup(pw.pw_dir);
    } else {
        if (rc == 0) rc = ENOENT;
        errno = rc;
    }
}

// Opens `path` as the owner and checks that it is the owner's regular file.
// -1 (message printed) otherwise.
int openOwnedFile(DSLog* log, const char* path, int flags) {
    int fd;
    int openErrno;
    {
        AsOwner owner(log->ownerUid, log->ownerGid);
        fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        openErrno = errno;
    }
    if (fd < 0) {
        if (openErrno == ELOOP)
            fprintf(stderr, "dslog: refusing %s: it is a symbolic link\n", path);
        else
            fprintf(stderr, "open(%s) failed: %s\n", path, strerror(openErrno));
        errno = openErrno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != log->ownerUid) {
        fprintf(stderr, "dslog: refusing %s: not a regular file owned by uid %d\n", path,
                (int)log->ownerUid);
        close(fd);
        errno = EPERM;
        return -1;
    }
    // A file left by an older version may be readable by others.
    if ((st.st_mode & 077) != 0) fchmod(fd, kFileMode);
    return fd;
}

// Points the log's descriptor at the file `fd` (consumed). An open log
// keeps its descriptor number; a log on standard error takes `fd`.
void installDescriptor(DSLog* log, int fd) {
    int current = log->fd.load();
    if (current > 2 && fd != current) {
        dup3(fd, current, O_CLOEXEC);
        close(fd);
    } else {
        log->fd.store(fd);
    }
}

// Back to standard error. An open descriptor number stays the log's (now a
// copy of standard error) so no concurrent writer can hit a reused number.
void fallBackToStderr(DSLog* log) {
    DSLogFreePathsLocked(log);
    int current = log->fd.load();
    if (current > 2)
        dup3(2, current, O_CLOEXEC);
    else
        log->fd.store(2);
}

// A directory of the log directory under the home that exists already:
// it must be the owner's own directory, not a link to one (the log's files
// are reached through it). Rights wider than 0700 are narrowed to 0700,
// noted for a line of the log. False (message printed) when refused.
bool checkExistingDirectory(DSLog* log, const std::string& path) {
    AsOwner owner(log->ownerUid, log->ownerGid);
    struct stat st;
    std::string refusal;
    if (lstat(path.c_str(), &st) != 0)
        refusal = strerror(errno);
    else if (S_ISLNK(st.st_mode))
        refusal = "it is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        refusal = "not a directory";
    else if (st.st_uid != log->ownerUid)
        refusal = "not a directory owned by uid " + std::to_string(log->ownerUid);
    if (!refusal.empty()) {
        fprintf(stderr, "dslog: refusing %s: %s\n", path.c_str(), refusal.c_str());
        return false;
    }
    // Narrowed through a descriptor, checked again: what is changed is
    // what the lstat saw, or nothing.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
              st.st_uid == log->ownerUid;
    if (!ok) {
        fprintf(stderr, "dslog: refusing %s: it changed while it was checked\n", path.c_str());
    } else if ((st.st_mode & 077) != 0) {
        if (fchmod(fd, kDirMode) == 0) {
            char note[64];
            snprintf(note, sizeof note, "%04o; narrowed to %04o", (unsigned)(st.st_mode & 07777),
                     (unsigned)kDirMode);
            log->openNotes.push_back("the log directory " + path + " had mode " + note);
        } else {
            fprintf(stderr, "dslog: refusing %s: its mode %04o cannot be narrowed to %04o: %s\n",
                    path.c_str(), (unsigned)(st.st_mode & 07777), (unsigned)kDirMode,
                    strerror(errno));
            ok = false;
        }
    }
    if (fd >= 0) close(fd);
    return ok;
}

// Builds "<base>/<components of logDir>", creating each directory. Under
// the home (`home` set) one that exists already must pass
// checkExistingDirectory; from the file system's root (tests) it is taken
// as it is.
bool buildDirectory(DSLog* log, std::string& path, const char* home) {
    if (!log->logDir) return true;
    std::string dirs(log->logDir);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find('/', start);
        if (end == std::string::npos) end = dirs.size();
        std::string component = dirs.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component[0] == '\n') continue;
        if (path.size() + 1 + component.size() > kMaxPath) {
            fprintf(stderr, "logPath too big! pw_dir = %s, log_dir = %s\n", home ? home : "",
                    log->logDir);
            return false;
        }
        path += "/";
        path += component;
        int rc, mkdirErrno;
        {
            AsOwner owner(log->ownerUid, log->ownerGid);
            rc = mkdir(path.c_str(), kDirMode);
            mkdirErrno = errno;
        }
        if (rc != 0 && mkdirErrno != EEXIST) {
            fprintf(stderr, "mkdir(%s) failed: %s\n", path.c_str(), strerror(mkdirErrno));
            return false;
        }
        if (rc != 0 && home && !checkExistingDirectory(log, path)) return false;
    }
    return true;
}

// Opens the live file, or gives -1 (or the negative result of the open).
int openFileLocked(DSLog* log, bool useHome) {
    log->openedUnderHome = useHome;
    rememberOwner(log);
    std::string path;
    if (useHome) {
        if (!log->ownerHome) {
            fprintf(stderr, "getpwuid(%d) failed: %s\n", (int)log->ownerUid, strerror(errno));
            return -1;
        }
        if (strlen(log->ownerHome) > kMaxPath) {
            fprintf(stderr, "logPath too big! pw_dir = %s\n", log->ownerHome);
            return -1;
        }
        path = log->ownerHome;
    }
    const char* home = useHome ? log->ownerHome : nullptr;
    if (!buildDirectory(log, path, home)) return -1;
    if (path.size() + strlen(log->module) + 10 > kMaxPath + 1) {
        fprintf(stderr, "%s pw_dir = %s, log_dir = %s, modName = %s\n",
                "logPath too big for module name!", home ? home : "",
                log->logDir ? log->logDir : "", log->module);
        return -1;
    }
    std::string live = path + "/" + log->module + ".log";
    std::string old = path + "/" + log->module + ".old";
    // The same paths keep their strings, so DSLogGetPath stays valid.
    if (!log->livePath || live != log->livePath) {
        DSLogFreePathsLocked(log);
        log->livePath = strdup(live.c_str());
        log->oldPath = strdup(old.c_str());
        if (!log->livePath || !log->oldPath) {
            fallBackToStderr(log);
            return -1;
        }
    }

    // Read-write, so that rotation copies through this descriptor and never
    // opens the live path a second time.
    int fd = openOwnedFile(log, log->livePath, O_RDWR | O_CREAT | O_APPEND);
    if (fd < 0) {
        int rc = fd;
        fallBackToStderr(log);
        return rc;
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    log->inode = known ? st.st_ino : 0;
    log->liveBytes.store(known ? (long long)st.st_size : 0);
    installDescriptor(log, fd);
    log->hasLivePath.store(true);
    return log->fd.load();
}

// `reopen` replaces the file of an open log in place; when that fails the
// log goes on on standard error without a live path, so that it stops
// checking a file it cannot open.
int openLocked(DSLog* log, bool useHome, bool reopen) {
    if (!reopen && isOpenedLocked(log)) return -1;
    int rc = openFileLocked(log, useHome);
    if (rc < 0 && reopen) fallBackToStderr(log);
    return rc;
}

// Opens the old file for the copy. Non-blocking, so that a FIFO or device
// planted there cannot hang the open (and every thread that logs, as the
// lock is held); it must then be the owner's regular file, and only then is
// it emptied and made blocking again. -1 when refused.
int openOldFile(DSLog* log) {
    int fd = openOwnedFile(log, log->oldPath, O_WRONLY | O_CREAT | O_NONBLOCK);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        fprintf(stderr, "dslog: cannot prepare %s: %s\n", log->oldPath, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The start of the first whole line at or after `offset` (a line starts
// after a newline); `offset` itself when no newline follows it.
off_t firstLineFrom(int fd, off_t offset) {
    char block[4096];
    off_t at = offset - 1;  // the byte before: is offset a line start?
    for (;;) {
        ssize_t n = pread(fd, block, sizeof(block), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return offset;
        const char* nl = static_cast<const char*>(memchr(block, '\n', (size_t)n));
        if (nl) return at + (nl - block) + 1;
        at += n;
    }
}

// Copies the newest part of the live file, at most the log's maximum size
// and starting with a whole line, into the old one; true when all of that
// part was copied. A live file far beyond the maximum (a sparse or runaway
// one) never costs more than that.
bool copyToOld(DSLog* log) {
    int oldFd = openOldFile(log);
    if (oldFd < 0) return false;
    int liveFd = log->fd.load();
    struct stat st;
    off_t offset = 0;
    if (fstat(liveFd, &st) == 0 && st.st_size > (off_t)log->maxSize.load()) {
        offset = st.st_size - (off_t)log->maxSize.load();
        if (offset > 0) offset = firstLineFrom(liveFd, offset);
    }
    char block[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = pread(liveFd, block, sizeof(block), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "dslog: error while reading from %s: %s\n", log->livePath,
                    strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(oldFd, block + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fprintf(stderr, "dslog: error while writing to %s: %s\n", log->oldPath,
                        strerror(errno));
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
        offset += n;
    }
    close(oldFd);
    return ok;
}

void rotateLocked(DSLog* log) {
    // Emptying a file whose copy failed would lose lines of which no copy
    // exists: keep it and try again at the next check.
    if (!copyToOld(log)) {
        fprintf(stderr, "dslog: not emptying %s: it could not be copied to %s\n",
                log->livePath, log->oldPath);
    } else if (ftruncate(log->fd.load(), 0) != 0) {
        fprintf(stderr, "dslog: ftruncate failed: %s", strerror(errno));
    }
    // Counted afresh either way: after a failed copy the next try comes
    // with the next second's check, not with every line.
    log->liveBytes.store(0);
}

}  // namespace

void DSLogFreePathsLocked(DSLog* log) {
    log->hasLivePath.store(false);
    free(log->livePath);
    free(log->oldPath);
    log->livePath = nullptr;
    log->oldPath = nullptr;
}

void DSLogCheckFileLocked(DSLog* log) {
    if (!log->livePath) return;
    struct stat st;
    ino_t inode = 0;
    off_t size = 0;
    if (stat(log->livePath, &st) == 0) {
        inode = st.st_ino;
        size = st.st_size;
    }
    if (inode != log->inode) {
        fprintf(stderr, "dslog: re-opening %s\n", log->livePath);
        openLocked(log, log->openedUnderHome, true);
    } else if (size > log->maxSize.load()) {
        g_dsLogRememberedSecond.store(0);
        rotateLocked(log);
    } else {
        log->liveBytes.store(size);  // with what other processes added
    }
}

int DSLogOpen(DSLog* log) { return log ? DSLogOpenWithFileName(log, log->module) : -1; }

int DSLogOpenWithFileName(DSLog* log, const char* name) {
    (void)name;
    return DSLogOpenWithBaseDir(log, true);
}

int DSLogOpenWithBaseDir(DSLog* log, bool useHome) {
    if (!log) return -1;
    int rc;
    {
        DSLogLock lock(log);
        rc = openLocked(log, useHome, false);
    }
    DSLogWriteOpenNotes(log);
    return rc;
}

void DSLogWriteOpenNotes(DSLog* log) {
    std::vector<std::string> notes;
    {
        DSLogLock lock(log);
        notes.swap(log->openNotes);
    }
    for (const std::string& note : notes)
        DSLogWriteFormat(log, "dslog", DSLogAlways(20), __FILE__, __LINE__, "%s", note.c_str());
}

int DSLogClose(DSLog* log) {
    if (!log) return 0;
    DSLogLock lock(log);
    DSLogFreePathsLocked(log);
    int fd = log->fd.load();
    log->fd.store(2);
    return fd > 2 ? close(fd) : 0;
}

int DSLogIsOpened(DSLog* log) {
    if (!log) return 0;
    DSLogLock lock(log);
    return isOpenedLocked(log);
}
