// Whether the user's own running service would serve a session now, asked
// before anything goes to the gateway: the service serves one user
// interface at a time and closes every other connection at once, so a
// start that finds it serving another session of the user's must end
// before it signs in, not after.
//
// The question is a request the service answers without touching any
// session: an attach (104) with handle 0, which no session ever has. A
// served connection gets its answer (111, status 5); a service busy with
// another user interface closes the connection before reading anything.
//
// Contract: blocking, on the controller entry's thread, bounded by the
// wait given (the connect's own policy, service_connect.h, then the
// answer). A sign-out ends it: at once when the calling thread's
// DsThreadStop carries it (the entry's SignInStop does), else at the next
// look at qxuiStopRequested. The connection is closed before it returns; nothing
// else is sent, and the connection is never handed on (the session's own
// connection is made later, as without the question).
#pragma once

namespace qxui {

enum class ServiceAvailability {
    kFree,     // the service answered: it serves no other user interface
    kBusy,     // it closed the connection at once: another session is served
    kStopped,  // a sign-out was asked for
    kUnknown,  // no answer in time, or nothing root's listens: not known
};

// How long the question may take at most: the connect, then the answer.
constexpr int kServiceBusyAskMs = 2000;

ServiceAvailability askServiceAvailability(unsigned short port, int waitMs);

}  // namespace qxui
