// The service's root-only directory under /run ("/run/quexa"): the IPv6
// firewall's rules file and its record of what it created, and the route
// journal live there. /run is emptied at boot, like the routes and rules
// these files describe.
//
// Contract: QxRunDirReady makes the directory (0700) when it is missing
// and accepts it only when it is a real directory (not a link) of the
// effective user's with no access for others; every refusal is logged at
// level 10 with the caller's tag. Any thread; no state.
#pragma once

#include <stddef.h>

#include <string>

extern const char kQxRunDir[];

bool QxRunDirReady(const char* dir, const char* tag);

// Writes `text` into a new file at `path` (a leftover there is unlinked
// first, logged; made O_CREAT|O_EXCL|O_NOFOLLOW, 0600). False, logged with
// `tag` and nothing left, on failure.
bool QxWriteNewRunFile(const std::string& path, const std::string& text, const char* tag);

// Reads the regular file at `path` (never through a link); false when it
// cannot be opened or read, or holds more than `limit` bytes (nothing
// logged).
bool QxReadRunFile(const std::string& path, size_t limit, std::string* text);
