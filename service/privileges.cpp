/*
 * Sets the process's user and group ids and reads them back to confirm the change, returning 0 or
 * an errno value. takeRootHint explains a failed takeRoot by checking whether the program file is
 * owned by root with the set-uid bit.
 */
#include "service/privileges.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxsvc {

int takeRoot(uid_t startingUid) {
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, startingUid) != 0)
        return errno;
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) return errno;
    if (r != 0 || e != 0 || s != startingUid || gr != 0 || ge != 0 || gs != 0) return EPERM;
    return 0;
}

int dropRootForGood(uid_t uid, gid_t gid) {
    // Groups and gids are set while still root, before setresuid gives root up; after that these
    // calls would fail.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return errno;
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) return errno;
    if (r != uid || e != uid || s != uid || gr != gid || ge != gid || gs != gid) return EPERM;
    // Getting effective uid 0 back must fail and no supplementary group may remain; uid 0 skips
    // this because root could always retake it.
    if (uid != 0 && (setresuid((uid_t)-1, 0, (uid_t)-1) == 0 || getgroups(0, nullptr) != 0))
        return EPERM;
    return 0;
}

std::string takeRootHint(const char* exe) {
    struct stat st;
    // stat follows the /proc/self/exe link, so the owner and mode checked are those of the program
    // file itself.
    bool setuidRoot = stat(exe, &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID);
    if (!setuidRoot)
        return std::string("qxsvc must be installed set-uid root (owner root, mode 4755), as "
                           "\"cmake --install\" installs it at ") +
               kInstalledPath;
    return "This qxsvc is set-uid root, yet the system did not let it take root (a file system "
           "mounted nosuid, or a container that forbids it)";
}

}  // namespace qxsvc
