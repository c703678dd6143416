// TLV_ASSERT: an always-on check of the program's own invariants in the byte
// buffer, the TLV encoding and the control channel (also in release
// builds, where a violated invariant would otherwise corrupt memory). A
// failure writes "assertion failed: <expression> (file:line)" to standard
// error and to the default log, then aborts.
#pragma once

[[noreturn]] void TLVAssertFailed(const char* expr, const char* file, int line);

#define TLV_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : TLVAssertFailed(#expr, __FILE__, __LINE__))
