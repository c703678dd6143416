// Owners of local TCP sockets, looked up through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG): the uid that created a socket (for an
// accepted socket, the uid of the process that accepted it). Both ends of a
// loopback connection live in this network namespace, so each side can see
// who holds the other end.
//
// Contract:
// - IPv4 only (the control channel runs on 127.0.0.1). Every function
//   returns 0 with *uid set, or an errno value: ENOENT when no such socket
//   exists, others when the lookup itself failed. Nothing is logged here.
// - Safe on any thread; each call opens and closes its own netlink socket.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// The TCP socket whose own address is `local` and whose peer is `remote`.
// A listening socket is found with remote 0.0.0.0:0.
int DsTcpSocketUid(sockaddr_in const& local, sockaddr_in const& remote, uid_t* uid);

// The socket at the other end of the connected TCP socket fd.
int DsTcpPeerUid(int fd, uid_t* uid);

// The socket listening on 127.0.0.1:port (or on the wildcard address with
// that port, whichever would take a connection to 127.0.0.1:port).
int DsTcpLoopbackListenerUid(unsigned short port, uid_t* uid);
