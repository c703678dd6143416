// qxdiag's checks. Each prints its own lines of the report (report.h).
// Called from the main thread; loopbackTest starts and joins one thread of
// its own.
#pragma once

namespace qxdiag {

// Returned (and passed on by hostDetails) when the route table cannot be
// opened: the program then ends at once with status 1.
constexpr int kEndProgram = -2;

// Whether the tun device "tun0" exists: "Passed" / "Failed".
int installationTest();
// The same device, reported as the tunnel: "Established" / "Not established".
int tunnelTest();
// Whether a process named "qxsvc" runs: "Running" / "Not Running".
int serviceTest();

// Host name, domain name, IP forwarding, loopback test, name servers and
// the default gateways, each pinged. kEndProgram when the route table
// cannot be opened, -1 when the forwarding setting cannot be read.
int hostDetails();
// A TCP connection over 127.0.0.1 to a listener of its own: 0 or -1.
int loopbackTest();
// The first two name servers of "/etc/resolv.conf", each pinged.
int nameserverTest();
// The gateway of every default route, pinged.
int gatewayPingTest();

// Each interface with an IPv4 address (address, netmask, broadcast, MTU),
// then the route table.
int adaptorTest();
// The route table as "/sbin/route -n" prints it (not logged).
int printRouteInfo();

// 0 when the name resolves, -1 otherwise.
int resolveHost(const char* name);

// Stops the caller's own Java user interface (SIGTERM) and appends the
// "kill -15 <pid>" line to the caller's qxsvc log. 0, or -1 when none was
// found or the signal failed.
int killGui();

}  // namespace qxdiag
