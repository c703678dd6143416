// QxDisconnectReason: why a tunnel session ended. Carried as an int32 in
// group 203 attribute 1 of the disconnect notification (110) to the user
// interface; raised by the session, its QXP handler and its route monitor.
#pragma once

enum QxDisconnectReason : int {
    kQxDisconnectNormal = 0,
    kQxDisconnectRouteConflict = 1,
    kQxDisconnectProxyAuth = 2,
    kQxDisconnectSessionTimedOut = 3,
    kQxDisconnectTunnelSetupFailed = 4,
    kQxDisconnectLostBeforeUp = 5,
    kQxDisconnectError = 6,
    kQxDisconnectConnectTimedOut = 7,
    kQxDisconnectConfigChanged = 8,
    kQxDisconnectCertRejected = 9,
    kQxDisconnectIpv6Firewall = 11,
};

// Why a session ended, in words for the person who used it, without a
// final full stop; a generic sentence for values without one of their own.
// Never null, never freed.
const char* qxDisconnectReasonText(int reason);
