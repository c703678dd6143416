// Sockets that belong to the user the program acts for.
//
// The kernel records a socket's owner when the socket is made: the
// file-system uid and gid of the calling thread. Netfilter's owner match
// and `ip rule uidrange` judge the socket by that owner for its whole
// life. A set-uid root program that connects toward an address its user
// named (a gateway, a proxy, a sign-in URL) must make that socket as the
// user, so the host's owner-based rules apply to it exactly as to the
// user's own programs; otherwise root's identity would carry the user's
// traffic past them.
//
// Contract:
// - Any thread may call these. Only the calling thread's file-system ids
//   change (setfsuid/setfsgid are per thread on Linux, and glibc does not
//   spread them to other threads), and only for the socket() call itself;
//   they are back to what they were before the function returns. Other
//   capabilities of a root process stay (CAP_NET_RAW for a raw socket,
//   CAP_NET_ADMIN for options set after the creation).
// - The result is checked: a descriptor is returned only when the kernel
//   recorded the wanted owner (fstat of the socket). Otherwise -1 with
//   errno set (EPERM when the owner came out different).
// - The caller owns the descriptor.
#pragma once

#include <sys/types.h>

// socket(domain, type, protocol) owned by `uid` and `gid`.
int DsSocketOwnedBy(uid_t uid, gid_t gid, int domain, int type, int protocol);

// socket(domain, type, protocol) owned by the real user recorded at start
// (DsGetRealUser): the user who started the program.
int DsUserSocket(int domain, int type, int protocol);
