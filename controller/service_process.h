// Finding, starting and stopping the controller's service program qxsvc.
//
// The service is found through /proc, only among processes named "qxsvc"
// that run as root and whose saved uid is this process's real uid: qxsvc
// keeps the user who started it as its saved uid, so the controller never
// takes another user's service (an unprivileged controller cannot read the
// executable link of a root process, so the name and the ids decide).
//
// It is started from an absolute path only (never through PATH), and only
// when that file is a trusted service program (jni_args.h): the file is
// opened once, checked through that descriptor and executed from it, so it
// cannot be swapped between the check and the start. The child does only
// async-signal-safe work between fork and exec (the argument vector and
// environment are made before): it empties its signal mask, marks every
// descriptor above 2 close-on-exec and executes the program without
// arguments, with this process's environment and standard descriptors.
//
// Contract: any thread; nothing here logs.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/proc_scan.h"

namespace qxapp {

// The filter for this user's services (never this process).
ds::ProcessFilter ownServiceFilter();

// The lowest pid of this user's running services; 0 when none runs. With
// `pidfd`, the process is pinned before it is checked: *pidfd receives a
// pidfd of the process found (close-on-exec; the caller closes it), or -1
// when the kernel gives none or nothing was found.
pid_t findOwnService(int* pidfd = nullptr);

// A pidfd of `pid` (close-on-exec), or -1. Safe for this process's own
// child, whose pid stays its own until it is reaped.
int pinProcess(pid_t pid);

// The program to start for the service: the directory of `argv0` +
// "/qxsvc"; "" when argv0 names no directory (no search through PATH).
std::string serviceProgramFor(const char* argv0);

enum class StartFailure { kNone, kUntrusted, kFork, kExec };

// Starts `program` as a child. Returns its pid, or -1 with *failure and
// *error (an errno value) telling what went wrong.
pid_t startService(const std::string& program, StartFailure* failure, int* error);

}  // namespace qxapp
