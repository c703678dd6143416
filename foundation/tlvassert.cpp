/*
 * Reports a failed TLV_ASSERT on standard error and in the default log, then aborts the process
 * without returning.
 */
#include "foundation/tlvassert.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/log.h"

void TLVAssertFailed(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "assertion failed: %s (%s:%d)\n", expr, file, line);
    DSLogWriteFormat(DSLogGetDefault(), "assert", 0, file, line, "assertion failed: %s", expr);
    std::abort();
}
