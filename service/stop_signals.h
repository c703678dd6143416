// The signals that stop qxsvc, from its start to its end, and what a stop
// before the tunnel is up shows.
//
// - Command-line client: INT, QUIT, TERM and HUP (its terminal went away)
//   stop it. Service (no arguments): INT, QUIT and TERM stop it; HUP is
//   logged and ignored, so a closed terminal does not end the user
//   interface's session.
// - Each stop signal raises the process's stop request (foundation/
//   stop_request.h) the moment it arrives: before the event loop through
//   the catcher set here, then through the loop's claim (QXSvc::run), so
//   the prompts, the check before the sign-in, the sign-in and the name
//   lookups end at once.
// - Main thread only (the catchers themselves run on any thread).
#pragma once

#include <vector>

namespace qxsvc {

// What the client prints on standard output when a stop ended it before
// its tunnel was up.
extern const char kStoppedLine[];

// The stop signals of the mode.
std::vector<int> stopSignals(bool clientMode);

// Arms the stop request and makes the mode's stop signals raise it until
// the loop claims them; the service ignores HUP meanwhile.
void catchStopSignals(bool clientMode);

// After a stop before the loop: logs "Got signal N" (the stop request's
// signal) and, for the client, prints kStoppedLine. Returns the exit
// status, 0.
int endStoppedBeforeTheLoop(bool clientMode);

// Prints kStoppedLine; output that fails (a terminal gone) is no error.
void printStoppedLine();

}  // namespace qxsvc
