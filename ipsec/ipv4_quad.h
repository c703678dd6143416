// IPV4_QUAD(a): the four numbers of an IPv4 address held in network order,
// as printf arguments for "%u.%u.%u.%u".
#pragma once

#include <arpa/inet.h>

#define IPV4_QUAD(a) \
    (ntohl(a) >> 24) & 0xFFu, (ntohl(a) >> 16) & 0xFFu, (ntohl(a) >> 8) & 0xFFu, ntohl(a) & 0xFFu
