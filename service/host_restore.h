// What an earlier run of the service may have left on the host, given back
// before this run changes anything: the resolver and hosts files (renamed
// back from their backups), the routes the route journal records (added
// routes deleted, routes moved aside put back as they were), the IPv6
// firewall rules marked "qx_client" that a strict full tunnel adds, and
// the filter table and chains its firewall recorded as created (deleted
// when nothing else is in them). Runs as root on the loop's thread, only
// while the instance lock is held, so it never touches a live session's
// changes. Each thing given back, or left alone because it changed
// meanwhile, is logged at a level marked as always written (DSLogAlways:
// written also in service mode before a user interface sets a level);
// finding nothing to do logs nothing there.
#pragma once

namespace qxsvc {

// At most this many leftover rules are removed from each chain.
constexpr int kMaxLeftoverRules = 16;

void restoreHost();

// Deletes every "qx_client" rule from INPUT, OUTPUT and FORWARD (checked
// with "ip6tables -C" first, so nothing is printed when there is none).
// Returns how many were deleted. `tool` replaces /sbin/ip6tables in tests.
int removeLeftoverIpv6Rules(const char* tool = nullptr);

}  // namespace qxsvc
