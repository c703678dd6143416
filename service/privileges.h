// Taking root in the set-uid program. The real and effective ids become
// root, the supplementary groups are dropped, and the saved uid keeps the
// user who started the program: that user (and no other) may send the
// service the SIGQUIT that ends it at sign-out, and /proc records whose
// service it is (the finder of `-K` and the controller look at it).
#pragma once

#include <sys/types.h>

#include <string>

namespace qxsvc {

// setgroups(0, NULL), setresgid(0, 0, 0), setresuid(0, 0, startingUid),
// then checked. 0, or the errno value of the step that failed.
int takeRoot(uid_t startingUid);

// Gives root up for good: no supplementary groups, every gid `gid`, every
// uid `uid`; checked, also that root cannot be taken back. 0, or the errno
// value of the step that failed (EPERM when a check failed).
int dropRootForGood(uid_t uid, gid_t gid);

// Where the installed program lives (cmake --install puts it there,
// owned by root, mode 4755).
constexpr const char kInstalledPath[] = "/usr/local/qx/qxsvc";

// What to tell the person whose qxsvc could not take root, judged by the
// program file `exe` ("/proc/self/exe" for this process): it must be
// installed set-uid root, or, when it is, the system withholds the right.
std::string takeRootHint(const char* exe = "/proc/self/exe");

}  // namespace qxsvc
