// The service's root-only directory under /run ("/run/quexa"): the IPv6
// firewall's rules file and the route journal live there. /run is emptied
// at boot, like the routes and rules these files describe.
//
// Contract: QxRunDirReady makes the directory (0700) when it is missing
// and accepts it only when it is a real directory (not a link) of the
// effective user's with no access for others; every refusal is logged at
// level 10 with the caller's tag. Any thread; no state.
#pragma once

extern const char kQxRunDir[];

bool QxRunDirReady(const char* dir, const char* tag);
