// ReconnectFailure: what a session's reconnect period that ran out had
// met, as IpsecSession::reconnectFailure(handle) keeps it for the
// command-line client, which names it on the screen.
//
// Plain data, copied freely; no secret in it (the presented pin is the
// digest of a certificate the gateway showed to anyone).
#pragma once

#include "web/connect_failure.h"

struct ReconnectFailure {
    bool periodEnded = false;  // the session ended because the period ran out
    int attempts = 0;          // reconnect attempts started in the period
    // What the last attempt that failed met, the address it went to noted
    // (cause kNone: none failed with a cause the transport recorded).
    DSConnectFailure last;
};
