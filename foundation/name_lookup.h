// DsLookUp: getaddrinfo() with a time limit, ended at once by the process's
// stop request (foundation/stop_request.h). The C library offers no way to
// interrupt a lookup (its name servers may take 5 s per try, several tries
// each), so the lookup runs on a helper thread and the caller waits for it
// with the limit and the stop request; a lookup given up is abandoned: its
// thread ends by itself when the C library returns and frees what it got.
//
// Contract:
// - Any thread; blocks the caller at most `limitMs` (kDsLookupSeconds by
//   default). Returns getaddrinfo()'s result, EAI_AGAIN when the limit
//   passed and EAI_CANCELED when the stop request was raised before or
//   during the wait (both logged, the name escaped); *result is set only
//   on success and is freed with freeaddrinfo() as usual.
// - The helper thread runs with every signal blocked (catchers run on the
//   caller's threads). When no thread can be started the lookup runs on
//   the caller's thread, without the limit (logged).
// - `resolver` replaces getaddrinfo (tests).
#pragma once

#include <netdb.h>

constexpr int kDsLookupSeconds = 15;

typedef int (*DsResolver)(const char* node, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result);

int DsLookUp(const char* node, const char* service, const struct addrinfo* hints,
             struct addrinfo** result, int limitMs = kDsLookupSeconds * 1000,
             DsResolver resolver = nullptr);
