/*
 * Makes and checks the service's private run directory, and writes and reads small files in it
 * without ever following a link. QxRunDirReady checks the directory once. The two file helpers
 * guard each file themselves: writes always go to a freshly created file, and reads are capped at
 * a caller's limit.
 */
#include "session/run_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/error_text.h"
#include "foundation/log.h"

const char kQxRunDir[] = "/run/quexa";

bool QxRunDirReady(const char* dir, const char* tag) {
    // EEXIST is accepted because whatever already has the name is examined next, so an existing
    // file or link is refused there instead of being used.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        DS_LOG(tag, 10, "cannot make %s: %s", dir, DSErrorText(errno).c_str());
        return false;
    }
    struct stat st;
    // lstat, not stat: a symbolic link reports S_ISLNK and so fails the directory test below.
    if (lstat(dir, &st) != 0) {
        DS_LOG(tag, 10, "cannot examine %s: %s", dir, DSErrorText(errno).c_str());
        return false;
    }
    // Any group or other permission bit refuses it; mode 0750, for example, leaves 050 under the
    // 077 mask.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        DS_LOG(tag, 10, "%s is not a directory of root's alone; refusing to use it", dir);
        return false;
    }
    return true;
}

bool QxWriteNewRunFile(const std::string& path, const std::string& text, const char* tag) {
    if (unlink(path.c_str()) == 0)
        DS_LOG(tag, 20, "removed a leftover %s", path.c_str());
    // O_EXCL makes the create fail if anything reappeared at the path after the unlink above.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        DS_LOG(tag, 10, "cannot create %s: %s", path.c_str(), DSErrorText(errno).c_str());
        return false;
    }
    // One write call; a short write counts as a failure just like an error.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        DS_LOG(tag, 10, "cannot write %s: %s", path.c_str(), DSErrorText(errno).c_str());
    if (close(fd) != 0 && ok) {
        DS_LOG(tag, 10, "cannot write %s: %s", path.c_str(), DSErrorText(errno).c_str());
        ok = false;
    }
    if (!ok)
        unlink(path.c_str());
    return ok;
}

bool QxReadRunFile(const std::string& path, size_t limit, std::string* text) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the S_ISREG test then refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= limit;
    text->clear();
    char buf[4096];
    while (ok && text->size() < limit) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // Clipped to what the limit leaves: with limit 10, 8 bytes held and 4 read, only 2 are
        // appended. The loop then ends with ok still true.
        text->append(buf, std::min(static_cast<size_t>(n), limit - text->size()));
    }
    close(fd);
    return ok;
}
