// The user a program acts for in the file system: the real user and group
// that started the process. A set-uid program may change its real ids when
// it takes root, so the ids are recorded by the first call, which such a
// program makes before it changes them.
//
// Contract:
// - DsGetRealUser may be called from any thread; the record never changes.
// - DsAsRealUser switches the calling thread's file-system ids
//   (setfsuid/setfsgid) for its lifetime, so opens, stats and removals in
//   its scope have exactly that user's rights (a root process loses its
//   file-system capabilities meanwhile). Scopes do not nest.
#pragma once

#include <sys/types.h>

struct DsRealUser {
    uid_t uid;
    gid_t gid;
};

const DsRealUser& DsGetRealUser();

class DsAsRealUser {
public:
    DsAsRealUser();
    ~DsAsRealUser();
    DsAsRealUser(const DsAsRealUser&) = delete;
    DsAsRealUser& operator=(const DsAsRealUser&) = delete;

private:
    int m_oldUid;
    int m_oldGid;
};
