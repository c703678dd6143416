#include "session/run_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/error_text.h"
#include "foundation/log.h"

const char kQxRunDir[] = "/run/quexa";

bool QxRunDirReady(const char* dir, const char* tag) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        DS_LOG(tag, 10, "cannot make %s: %s", dir, DSErrorText(errno).c_str());
        return false;
    }
    struct stat st;
    if (lstat(dir, &st) != 0) {
        DS_LOG(tag, 10, "cannot examine %s: %s", dir, DSErrorText(errno).c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        DS_LOG(tag, 10, "%s is not a directory of root's alone; refusing to use it", dir);
        return false;
    }
    return true;
}
