// Bounded waits for the child processes of a test: peers, forked helpers
// and the programs under test. Nothing here waits without a bound; a wait
// that runs out fails the running test with a message that names the
// child and what did not come, and the child is killed and reaped, so it
// neither holds the test until CTest kills it nor outlives it.
//
// The bounds are the child's own budget (what the caller passes) plus, for
// the wait after SIGKILL, the load margin: a killed process ends at once on
// a quiet machine, but a busy one may take seconds to schedule its exit.
//
// Contract: the caller is the child's parent; one thread waits for a
// given child. A child started in its own process group (`group`) has the
// whole group killed when it must be killed, so daemons that a peer
// started go with it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_wait.h"
#include "tests/support/load_margin.h"

namespace qxtest {

// "<what> (pid N)", the name a message gives a child.
inline std::string childName(pid_t pid, const std::string& what) {
    return what + " (pid " + std::to_string(pid) + ")";
}

// Kills child `pid` (its process group with `group`) and reaps it within
// the load margin. Returns its wait status; -1, with a test failure, when
// it did not end even then.
inline int killChild(pid_t pid, const std::string& what, bool group = false) {
    if (!group || kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    int status = 0;
    if (waitChildFor(pid, kLoadMarginSeconds, &status)) return status;
    ADD_FAILURE() << childName(pid, what) << " did not end within " << kLoadMarginSeconds
                  << " s of SIGKILL; left running";
    return -1;
}

// Waits up to `seconds` for child `pid` to end by itself and returns its
// wait status. One that is still running then fails the test with
// "<what> (pid N) did not end within S s", is killed (killChild) and -1
// comes back.
inline int awaitChild(pid_t pid, const std::string& what, int seconds, bool group = false) {
    int status = 0;
    if (waitChildFor(pid, seconds, &status)) return status;
    ADD_FAILURE() << childName(pid, what) << " did not end within " << seconds << " s; killed";
    killChild(pid, what, group);
    return -1;
}

// Ends child `pid`, which a SIGTERM ends within `termSeconds` (its own
// budget for stopping plus the margin): SIGTERM, then that wait. One still
// running then fails the test with "<what> (pid N) did not end within S s
// of SIGTERM", is killed (killChild) and -1 comes back; otherwise its wait
// status.
inline int stopChild(pid_t pid, const std::string& what, int termSeconds, bool group = false) {
    kill(pid, SIGTERM);
    int status = 0;
    if (waitChildFor(pid, termSeconds, &status)) return status;
    ADD_FAILURE() << childName(pid, what) << " did not end within " << termSeconds
                  << " s of SIGTERM; killed";
    killChild(pid, what, group);
    return -1;
}

}  // namespace qxtest
