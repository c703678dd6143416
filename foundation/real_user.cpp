/*
 * Records the real uid and gid once, and lets a scope switch the thread's file-system ids to them
 * and back.
 */
#include "foundation/real_user.h"

#include <sys/fsuid.h>
#include <unistd.h>

const DsRealUser& DsGetRealUser() {
    static const DsRealUser user = {getuid(), getgid()};
    return user;
}

DsAsRealUser::DsAsRealUser() {
    const DsRealUser& user = DsGetRealUser();
    m_oldGid = setfsgid(user.gid);
    m_oldUid = setfsuid(user.uid);
}

DsAsRealUser::~DsAsRealUser() {
    setfsuid(m_oldUid);
    setfsgid(m_oldGid);
}
