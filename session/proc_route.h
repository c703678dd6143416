// The kernel's IPv4 routing table as "/proc/net/route" prints it: one
// header line, then one line per route ("Iface Destination Gateway Flags
// RefCnt Use Metric Mask MTU Window IRTT", numbers in hexadecimal words as
// they lie in memory, the metric in decimal).
//
// Contract: pure; reads only the NUL-terminated line it is given.
#pragma once

#include "session/route_entry.h"

extern const char kProcNetRoute[];

// Fills the destination, mask, gateway, metric and name (at most 15
// characters) of an up route; false for the header, a line with fewer than
// 10 fields, and a route that is not up. The interface id is left alone.
bool ParseProcRouteLine(const char* line, RouteEntry* out);
