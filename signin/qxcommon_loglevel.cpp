// Log levels as the user gives them (0 to 5) and as the log keeps them.
#include "foundation/log.h"
#include "signin/qxcommon.h"

namespace {
constexpr const char kTag[] = "qxcommon";
}

bool mapLogLevel(int level, int* out) {
    if (!out) {
        DS_LOG(kTag, 10, "Null Parameter");
        return false;
    }
    if (level < 0 || level > 5) return false;
    *out = 10 * level;
    return true;
}

bool setLogLevel(int level, const char* module, int* out) {
    if (!module || !out) {
        DS_LOG(kTag, 10, "Null parameter ");
        return false;
    }
    if (!mapLogLevel(level, out)) return false;
    DSLogSetLevel(DSLogGetDefault(), *out);
    DS_LOG(module, 30, "New %s log level set to %d", module, level);
    return true;
}
