// How the controller reaches its service on 127.0.0.1: the listener must
// be root's, and so must the peer of the connection made; a connect
// attempt that is not answered within kServiceConnectAttemptMs is given up
// and made afresh at once (while another user floods the port, the
// listener's queue may drop a connection request, which the kernel would
// send again only after a second or more); a port nobody listens on is
// looked at again every kServiceConnectRetryMs; all until the wait ends or
// a sign-out is asked for (qxuiStopRequested()).
//
// Contract: blocking; any thread (the controller's runs it before its
// loop). The connection handed out is the caller's, not yet registered
// with any loop.
#pragma once

#include "control/qxipc.h"

namespace qxui {

constexpr int kServiceConnectRetryMs = 250;
constexpr int kServiceConnectAttemptMs = 300;

enum class ServiceConnect {
    kReached,      // *out holds the connection
    kStopped,      // a sign-out was asked for
    kUnreachable,  // nothing root's answered in time, or a stranger listens
    // The service closed the connection before its owner could be checked
    // (it refuses other users' controllers at once); nothing was sent.
    kClosed,
};

ServiceConnect connectToService(unsigned short port, int waitMs, IpcConnection** out);

}  // namespace qxui
