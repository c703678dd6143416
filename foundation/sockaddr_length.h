// The length that goes with a socket address of either family, as the
// socket calls want it beside a sockaddr_storage.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// sizeof the address of a.ss_family: IPv4 or IPv6; 0 for any other family.
inline socklen_t sockaddrLength(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return sizeof(sockaddr_in);
    if (a.ss_family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}
