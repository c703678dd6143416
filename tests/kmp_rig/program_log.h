// The default log of the test programs: lines on standard error.
#pragma once

#include <cstdio>
#include <cstring>

#include "foundation/log.h"

namespace kmprig {

inline int logToStderr(DSLog*, int, int, const char* line, void*) {
    const size_t n = strlen(line);
    fputs(line, stderr);
    if (!n || line[n - 1] != '\n')
        fputc('\n', stderr);
    return 0;
}

inline DSLog* openProgramLog(const char* module, int level) {
    DSLog* log = DSLogCreate("Corvane Networks", "Quexa", module);
    DSLogSetLevel(log, level);
    DSLogSetCallBack(log, &logToStderr);
    DSLogSetDefault(log);
    return log;
}

}  // namespace kmprig
