// Replacing files that root owns in one directory (the resolver and hosts
// files in /etc) so that a crash, a full disk or a failed step never leaves
// a half-written file under a live name.
//
// Contract:
// - An EtcDir holds an open descriptor of the directory; every name is one
//   path component inside it, resolved relative to that descriptor.
// - New files are created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC)
//   under a temporary name, get their final mode before they are written,
//   and are synced before a rename gives them a live name.
// - Every call reports failure with false (or -1) and leaves errno set;
//   nothing here logs. One thread uses an object.
#pragma once

#include <sys/types.h>

#include <stddef.h>

class EtcDir {
public:
    explicit EtcDir(const char* path);
    ~EtcDir();
    EtcDir(const EtcDir&) = delete;
    EtcDir& operator=(const EtcDir&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // "<directory>/<name>" for log lines, in a buffer of the object that the
    // next call replaces.
    const char* path(const char* name);
    // A second buffer, for lines that name two files.
    const char* path2(const char* name);

    // The permission bits (lower nine) of the file a name leads to
    // (following a symbolic link).
    bool permissions(const char* name, mode_t* mode) const;
    // True when the name exists (a symbolic link counts as itself).
    bool exists(const char* name) const;
    // True when both names lead to equal files: two symbolic links with the
    // same target, or two regular files with the same permission bits and
    // bytes (for instance two names of one file).
    bool sameContent(const char* a, const char* b) const;

    // Reads the whole regular file a name leads to into a malloc'ed buffer
    // (freed by the caller); refuses files larger than maxBytes (EFBIG).
    bool readAll(const char* name, size_t maxBytes, char** data, size_t* len) const;

    // Creates a new empty file with the given permission bits after removing
    // what a crashed writer may have left under the name. Returns the open
    // descriptor or -1.
    int createNew(const char* name, mode_t mode) const;

    // Gives `to` to the file named `from` as another name; fails with EEXIST
    // when `to` exists. A symbolic link is linked as itself.
    bool linkNoReplace(const char* from, const char* to) const;
    // rename that fails with EEXIST when `to` exists.
    bool renameNoReplace(const char* from, const char* to) const;
    // rename over whatever `to` is.
    bool replace(const char* from, const char* to) const;
    // Removes a name; a missing name counts as removed.
    bool remove(const char* name) const;
    // Makes the directory's entries durable.
    bool sync() const;

    // write() of all bytes, retried on EINTR and short writes.
    static bool writeAll(int fd, const char* data, size_t len);
    // fsync and close, both checked; the descriptor is closed in any case.
    static bool syncAndClose(int fd);

private:
    const char* compose(char* buf, const char* name);

    int m_fd;
    char m_dir[256];
    char m_path[512];
    char m_path2[512];
};
