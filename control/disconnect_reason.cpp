/*
 * Maps a disconnect reason number to a fixed sentence for the person who used the tunnel. Each
 * named reason has its own text, and any other value, including 10, which the enum leaves out,
 * gets the generic default. The returned strings are literals, so callers may keep the pointer for
 * the life of the program.
 */
#include "control/disconnect_reason.h"

const char* qxDisconnectReasonText(int reason) {
    switch (reason) {
        case kQxDisconnectNormal:
            return "ended on request";
        case kQxDisconnectRouteConflict:
            return "a route on this machine conflicts with the tunnel's routes";
        case kQxDisconnectProxyAuth:
            return "the proxy asks for a user name and password";
        case kQxDisconnectSessionTimedOut:
            return "the gateway session has ended or timed out";
        case kQxDisconnectTunnelSetupFailed:
            return "the gateway's settings could not be applied to this machine";
        case kQxDisconnectLostBeforeUp:
            return "the connection to the gateway was lost before the tunnel was up";
        case kQxDisconnectError:
            return "the tunnel failed (no answer from the gateway in time, or a lost connection "
                   "that could not be restored)";
        case kQxDisconnectConnectTimedOut:
            return "the connection to the gateway timed out";
        case kQxDisconnectConfigChanged:
            return "the gateway sent other settings when the connection came back";
        case kQxDisconnectCertRejected:
            return "the gateway's certificate does not match the pin";
        case kQxDisconnectIpv6Firewall:
            return "the IPv6 firewall rules could not be installed";
        // Also reached for negative values and for anything above 11.
        default:
            return "the tunnel ended for an unknown reason";
    }
}
