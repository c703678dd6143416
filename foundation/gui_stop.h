// Stopping the caller's own Java user interface, and the lines about it for
// the caller's service log: what `qxsvc -K` and `qxdiag -k` share.
//
// The user interface is the lowest-numbered live process of the given real
// user (never the caller) with an argument holding "QX.jar", found through
// /proc and checked again, pinned by a pidfd, right before the signal: no
// other user's process and no reused pid is ever signalled.
//
// Contract: plain functions, any thread; nothing here logs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/proc_scan.h"

namespace ds {

// The text that marks the Java user interface among a process's arguments.
constexpr const char kJavaUiMark[] = "QX.jar";

// The filter for the Java user interface of real user `uid`, never `self`.
ProcessFilter javaUiFilter(uid_t uid, pid_t self);

// Sends SIGTERM to the Java user interface of real user `uid` and waits up
// to `waitMs` for it to end. Returns 0, or -1 when none was found or the
// signal failed. *report receives the messages for the service log, each a
// log line's message (no line end): "kill -15 <pid>", preceded by
// "kill: (<pid>) - <reason>" when the signal failed, or "kill -15: no Java
// user interface of uid <uid> runs" when there was none.
int stopJavaUi(uid_t uid, pid_t self, int waitMs, std::vector<std::string>* report);

// The service log in the home that the password database gives `uid`:
// "<home>/.corvane_networks/quexa/qxsvc.log"; "" when there is no home.
std::string serviceLogPathOf(uid_t uid);

// Appends `text` (whole log lines, stamped: DSLogComposeLine) to `path`
// with the rights of uid/gid (file-system ids of
// the calling thread only). The file must be that user's regular file; a
// symbolic link is not followed. False with a reason in *error.
bool appendAsUser(const std::string& path, const std::string& text, uid_t uid, gid_t gid,
                  std::string* error);

}  // namespace ds
