// TunnelOwner: what the tun device and the route monitor need from the
// session that owns them. The session object implements it; tests
// implement it with a recorder.
//
// Contract:
// - The owner outlives the objects that point at it, and is called only on
//   the event-loop thread, from inside their handlers.
// - disconnect may delete the caller (the session deletes its tun device
//   and its route monitor while it ends): a caller touches none of its own
//   members once disconnect has returned.
#pragma once

#include "control/disconnect_reason.h"

class TLVMessage;

class TunnelOwner {
public:
    virtual ~TunnelOwner() {}

    // The path MTU of the connection toward the gateway; 0 when it cannot
    // be read.
    virtual unsigned int getMtuToVrx() = 0;
    // Sends one key-management message (its type and its TLV body) to the
    // gateway; false when it could not be sent.
    virtual bool sendKmpMessage(int type, const TLVMessage& msg) = 0;
    // Ends the session with this reason. Always true.
    virtual bool disconnect(QxDisconnectReason reason) = 0;
};
