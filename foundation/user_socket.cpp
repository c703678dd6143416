/*
 * Creates a socket under a chosen file-system gid and uid, which are switched around the socket()
 * call alone and restored in reverse order. It then confirms through fstat that the kernel
 * recorded exactly that owner.
 */
#include "foundation/user_socket.h"

#include <errno.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/real_user.h"

int DsSocketOwnedBy(uid_t uid, gid_t gid, int domain, int type, int protocol) {
    const int oldGid = setfsgid(gid);
    const int oldUid = setfsuid(uid);
    const int fd = socket(domain, type, protocol);
    // Captured right after socket(), so the restoring setfsuid and setfsgid calls cannot change
    // the error that is reported.
    const int createErrno = errno;
    setfsuid(oldUid);
    setfsgid(oldGid);
    if (fd < 0) {
        errno = createErrno;
        return -1;
    }
    // setfsuid reports no failure; the socket's inode tells whose it is.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != uid || st.st_gid != gid) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int DsUserSocket(int domain, int type, int protocol) {
    const DsRealUser& user = DsGetRealUser();
    return DsSocketOwnedBy(user.uid, user.gid, domain, type, protocol);
}
