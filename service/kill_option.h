// qxsvc -K: stops the caller's own Java user interface and every qxsvc the
// caller started, found through /proc instead of `ps | grep` and `killall`:
// - the user interface: foundation/gui_stop.h, for the real user who
//   started this program; the line about it ("kill -15 <pid>") goes to
//   this program's log, that user's qxsvc.log, at every level;
// - the services: processes named "qxsvc" that run this program's
//   executable and whose saved uid is the caller's real uid (any when root
//   runs -K), never this process. Each gets SIGTERM once it is pinned and
//   checked again; those still there after three seconds get a second one.
#pragma once

namespace qxsvc {

// The program's name as the kernel keeps it.
constexpr const char kServiceProcessName[] = "qxsvc";

// Runs -K for the real user recorded at start (DsGetRealUser). The status
// of -K is 0 whatever it found.
void runKillOption();

}  // namespace qxsvc
