// Owners of local TCP sockets, looked up through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG): the uid that created a socket (for an
// accepted socket, the uid of the process whose listener made it). Both
// ends of a loopback connection live in this network namespace, so each
// side can see who holds the other end.
//
// The kernel answers for a socket in any state, and what a connection
// leaves behind once its process has closed it (a TIME_WAIT entry, or the
// FIN_WAIT2 remnant of a closed socket) reports uid 0 and inode 0: not the
// owner at all. So every lookup names the state it accepts, and an answer
// in any other state counts as no socket.
//
// A lookup finds a socket by its address pair, which names a connection
// only while that connection lasts: once a client has reset its socket,
// another socket (of anyone's) may connect from the same port, and the
// lookup then finds that one. So a server that asks for the owner of its
// accepted socket's peer must also know that the accepted socket is still
// established after the lookup (DsTcpStillEstablished): see
// DsTcpClientUid.
//
// Contract:
// - IPv4 only (the control channel runs on 127.0.0.1). Every lookup
//   returns 0 with *uid set, or an errno value: ENOENT when no socket in
//   the wanted state exists, others when the lookup itself failed. *uid
//   is left alone on an error. Nothing is logged here.
// - The functions are safe on any thread; each call opens and closes its
//   own netlink socket. A DsTcpOwnerLookup keeps one socket for all its
//   lookups and belongs to one thread at a time.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

// What a lookup accepts of the socket the kernel reports.
enum class DsTcpWanted {
    // LISTEN.
    kListener,
    // ESTABLISHED, possibly still waiting in its listener's queue (no
    // process holds it yet; its owner is the listener's).
    kConnected,
    // ESTABLISHED and open in a process (it has an inode).
    kConnectedAndOpen,
};

// Lookups through one netlink socket, for a caller that looks up owners
// often (the control channel's listener, once per client): no socket is
// opened and closed per lookup. The socket is opened by the first lookup,
// and again by the next one after a lookup failed; the destructor closes it.
class DsTcpOwnerLookup {
public:
    DsTcpOwnerLookup() = default;
    ~DsTcpOwnerLookup();
    DsTcpOwnerLookup(DsTcpOwnerLookup const&) = delete;
    DsTcpOwnerLookup& operator=(DsTcpOwnerLookup const&) = delete;

    // As DsTcpSocketUid.
    int socketUid(sockaddr_in const& local, sockaddr_in const& remote, DsTcpWanted wanted,
                  uid_t* uid);
    // Whether a netlink socket is held.
    bool isOpen() const { return m_socket != -1; }

private:
    void closeSocket();

    int m_socket = -1;
    uint32_t m_seq = 0;  // of the last request; each answer is matched by it
};

// The TCP socket in the wanted state whose own address is `local` and
// whose peer is `remote`. A listener is looked up with remote 0.0.0.0:0.
int DsTcpSocketUid(sockaddr_in const& local, sockaddr_in const& remote, DsTcpWanted wanted,
                   uid_t* uid);

// For a server: the client at the other end of the accepted socket fd,
// which must be connected and open in a process. A client that has closed
// its end already (even right after sending) is not found. Neither is one
// that has reset it: once the lookup has found an owner, fd must still be
// established, else the result is ENOTCONN (whoever holds the client's
// address pair now is not fd's peer).
int DsTcpClientUid(int fd, uid_t* uid);

// Whether the connected TCP socket fd is still established: 0; ENOTCONN
// once its peer has closed, half-closed or reset the connection (or it
// never was connected); another errno when fd cannot be asked.
//
// Why a server checks this after it looked up its peer's owner by address
// pair: on loopback both ends' entries live in this namespace, and the
// kernel keeps one entry per address pair on each side. While the
// accepted socket is established it holds the server side's pair: a
// connection request that names the pair reaches it, not the listener, so
// no other connection with that pair can be established meanwhile, and the
// established client socket a lookup finds on the pair is its peer. Once the
// peer has closed or reset the connection, the accepted socket has left
// the established state for good (CLOSE_WAIT, or CLOSE after a reset),
// and a socket the lookup found on that pair may be anyone's. A socket
// that is established after the lookup was established at the lookup,
// so the owner found was its peer's. (Checked before the lookup it would
// leave a gap: the peer may reset in between and another socket take
// its port.)
int DsTcpStillEstablished(int fd);

// For a client: the server end of the socket fd that it connected, which
// must be connected; it may not have been accepted yet.
int DsTcpServerUid(int fd, uid_t* uid);

// The socket listening on 127.0.0.1:port (or on the wildcard address with
// that port, whichever would take a connection to 127.0.0.1:port).
int DsTcpLoopbackListenerUid(unsigned short port, uid_t* uid);
