#include "session/proc_route.h"

#include <net/route.h>
#include <stdio.h>
#include <string.h>

const char kProcNetRoute[] = "/proc/net/route";

bool ParseProcRouteLine(const char* line, RouteEntry* out) {
    // An interface name can take all 16 bytes of its field: the scan
    // buffer holds 16 characters and the NUL. The kernel prints the
    // metric unsigned.
    char name[17];
    unsigned dest, gw, flags, metric, mask;
    int refcnt, use, mtu, window, irtt;
    int n = sscanf(line, "%16s %X %X %X %d %d %u %X %d %d %d", name, &dest, &gw, &flags, &refcnt,
                   &use, &metric, &mask, &mtu, &window, &irtt);
    if (n < 10 || !(flags & RTF_UP))
        return false;
    out->dest = dest;
    out->mask = mask;
    out->gateway = gw;
    out->metric = metric;
    memset(out->ifName, 0, sizeof out->ifName);
    memcpy(out->ifName, name, strnlen(name, sizeof out->ifName - 1));
    return true;
}
