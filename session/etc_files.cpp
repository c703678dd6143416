/*
 * Wraps one directory descriptor opened at construction, and every query or change uses the *at
 * system calls relative to it. A file is replaced by calling createNew, then writeAll, then
 * syncAndClose, then moving it into place with renameNoReplace, linkNoReplace or replace, and
 * finally calling sync on the directory. path and path2 only format text for log lines from the
 * stored directory path. sameContent and readAll read existing files without changing them.
 */
#include "session/etc_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/strutil.h"

EtcDir::EtcDir(const char* path) {
    ds::strlcpy(m_dir, path, sizeof m_dir);
    m_path[0] = m_path2[0] = '\0';
    // If open fails, m_fd stays -1 and every later *at call fails with EBADF; isOpen reports this
    // case.
    m_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

EtcDir::~EtcDir() {
    if (m_fd >= 0)
        close(m_fd);
}

const char* EtcDir::compose(char* buf, const char* name) {
    // Both buffers are 512 bytes, so this one bound serves m_path2 as well; a longer result is cut
    // short.
    snprintf(buf, sizeof m_path, "%s/%s", m_dir, name);
    return buf;
}

const char* EtcDir::path(const char* name) { return compose(m_path, name); }
const char* EtcDir::path2(const char* name) { return compose(m_path2, name); }

bool EtcDir::permissions(const char* name, mode_t* mode) const {
    struct stat st;
    // Flags 0 follow a symbolic link, unlike exists.
    if (fstatat(m_fd, name, &st, 0) != 0)
        return false;
    *mode = st.st_mode & 0777;
    return true;
}

bool EtcDir::exists(const char* name) const {
    struct stat st;
    // A symbolic link whose target is missing still counts as existing.
    return fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

bool sameBytes(int fa, int fb) {
    char a[16384], b[16384];
    for (;;) {
        ssize_t na = read(fa, a, sizeof a);
        if (na < 0 && errno == EINTR)
            continue;
        if (na < 0)
            return false;
        ssize_t got = 0;
        // b is read until it holds as many bytes as a's chunk; b ending early means the files
        // differ.
        while (got < na) {
            ssize_t nb = read(fb, b + got, static_cast<size_t>(na - got));
            if (nb < 0 && errno == EINTR)
                continue;
            if (nb <= 0)
                return false;
            got += nb;
        }
        if (memcmp(a, b, static_cast<size_t>(na)) != 0)
            return false;
        // Once a has ended, the files are equal only if b has ended too.
        if (na == 0) {
            char extra;
            return read(fb, &extra, 1) == 0;
        }
    }
}

}  // namespace

bool EtcDir::sameContent(const char* a, const char* b) const {
    struct stat sa, sb;
    // File type, all permission bits and size are compared before anything is read, so a mismatch
    // costs no reads.
    if (fstatat(m_fd, a, &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(m_fd, b, &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
        (sa.st_mode & (S_IFMT | 07777)) != (sb.st_mode & (S_IFMT | 07777)) ||
        sa.st_size != sb.st_size)
        return false;
    if (S_ISLNK(sa.st_mode)) {
        char ta[PATH_MAX], tb[PATH_MAX];
        ssize_t na = readlinkat(m_fd, a, ta, sizeof ta), nb = readlinkat(m_fd, b, tb, sizeof tb);
        return na >= 0 && na == nb && memcmp(ta, tb, static_cast<size_t>(na)) == 0;
    }
    if (!S_ISREG(sa.st_mode))
        return false;
    // O_NOFOLLOW makes the open fail if a name was replaced by a link after the fstatat check.
    int fa = openat(m_fd, a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int fb = openat(m_fd, b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0 && sameBytes(fa, fb);
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

bool EtcDir::readAll(const char* name, size_t maxBytes, char** data, size_t* len) const {
    *data = nullptr;
    *len = 0;
    int fd = openat(m_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    // Non-regular files such as directories or FIFOs are refused with EINVAL.
    int e = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e != 0) {
        close(fd);
        errno = e;
        return false;
    }
    // The size is a hint: the file may grow or shrink while it is read.
    size_t cap = static_cast<size_t>(st.st_size) + 1, n = 0;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        cap = maxBytes + 1;
    char* buf = static_cast<char*>(malloc(cap));
    for (;;) {
        if (!buf) {
            close(fd);
            errno = ENOMEM;
            return false;
        }
        // When the buffer is full at maxBytes+1, the file is too large; otherwise the buffer
        // doubles up to that cap, for example with maxBytes 100 and a size hint of 10: 11, 22, 44,
        // 88, 101.
        if (n == cap) {
            if (cap > maxBytes) {
                free(buf);
                close(fd);
                errno = EFBIG;
                return false;
            }
            size_t more = cap * 2 > maxBytes + 1 ? maxBytes + 1 : cap * 2;
            char* grown = static_cast<char*>(realloc(buf, more));
            // The old buffer is freed, and the null buf is reported as ENOMEM at the top of the
            // loop.
            if (!grown)
                free(buf);
            buf = grown;
            cap = more;
            continue;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            free(buf);
            close(fd);
            errno = e;
            return false;
        }
        if (r == 0)
            break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    if (n > maxBytes) {
        free(buf);
        errno = EFBIG;
        return false;
    }
    *data = buf;
    *len = n;
    return true;
}

int EtcDir::createNew(const char* name, mode_t mode) const {
    // Removing a crashed writer's leftover keeps O_EXCL from failing.
    if (!remove(name))
        return -1;
    // The file starts at 0600, so no other user can open it before fchmod sets the final mode.
    int fd = openat(m_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The mode is set explicitly: the caller's umask must not narrow it.
    if (fchmod(fd, mode & 0777) != 0) {
        int e = errno;
        close(fd);
        // The new name is removed, so a failed create leaves nothing behind.
        unlinkat(m_fd, name, 0);
        errno = e;
        return -1;
    }
    return fd;
}

bool EtcDir::linkNoReplace(const char* from, const char* to) const {
    // Flags 0 link a symbolic link itself rather than its target.
    return linkat(m_fd, from, m_fd, to, 0) == 0;
}

bool EtcDir::renameNoReplace(const char* from, const char* to) const {
    return renameat2(m_fd, from, m_fd, to, RENAME_NOREPLACE) == 0;
}

bool EtcDir::replace(const char* from, const char* to) const {
    return renameat(m_fd, from, m_fd, to) == 0;
}

bool EtcDir::remove(const char* name) const {
    // errno is examined only when unlinkat has failed.
    return unlinkat(m_fd, name, 0) == 0 || errno == ENOENT;
}

// Syncing the directory descriptor makes earlier renames and links durable.
bool EtcDir::sync() const { return fsync(m_fd) == 0; }

bool EtcDir::writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes would repeat forever, so it is reported as EIO.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool EtcDir::syncAndClose(int fd) {
    bool ok = fsync(fd) == 0;
    // fsync's errno is kept unless fsync succeeded and close then failed.
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    errno = e;
    return ok;
}
