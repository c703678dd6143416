// The kernel interfaces that configure a network interface: address,
// netmask, MTU and up through the SIOCSIF* ioctls, and the removal of the
// route the kernel adds for the interface's own network (SIOCDELRT naming
// the device); IPv6 off on an interface; which interface holds an
// address. Each call opens its own AF_INET socket and checks every
// result. They replace the host's ifconfig and route tools, which a
// default install may lack and whose results could not be checked.
//
// Contract: any thread; addresses and masks are 32-bit words in network
// byte order; on failure the result is false, errno holds the kernel's
// answer and *step names the request that failed.
#pragma once

#include <net/route.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// An AF_INET socket address holding addr.
void NetifInetAddr(struct sockaddr* sa, uint32_t addr);

// A SIOCADDRT / SIOCDELRT request for dest/mask: gateway (also when 0),
// RTF_HOST for a host route, RTF_GATEWAY with a gateway, rt_metric as given
// (the metric plus one; 0 names none), and the device when ifName is not
// empty, copied into dev (IFNAMSIZ + 1 bytes that outlive the request).
void NetifFillRoute(struct rtentry* rt, char* dev, uint32_t dest, uint32_t mask,
                    uint32_t gateway, short rtMetric, const unsigned char* ifName);

// Sets address, netmask and MTU, then brings the interface up (in this
// order, so the kernel never adds a route for a classful default mask).
bool NetifConfigure(const char* ifname, uint32_t addr, uint32_t mask, unsigned mtu,
                    const char** step);

// Turns IPv6 off on ifname (its disable_ipv6 setting), so the kernel
// gives it no link-local address and sends no IPv6 into it. A host without
// IPv6 (no such setting) counts as done.
bool NetifDisableIpv6(const char* ifname, const char** step);

// Whether an interface other than `except` holds the IPv4 address addr;
// its name goes into name (size bytes, NUL-terminated). False when none
// does, or when the interfaces cannot be listed (errno set, *listed false).
bool NetifAddressOwner(uint32_t addr, const char* except, char* name, size_t size,
                       bool* listed);

// Deletes the route to net/mask through ifname. A route that is already
// gone counts as deleted.
bool NetifDeleteNetRoute(const char* ifname, uint32_t net, uint32_t mask, const char** step);
