/*
 * Asks the kernel through a NETLINK_SOCK_DIAG request which uid owns one TCP socket, named by its
 * address pair and the state wanted. DsTcpOwnerLookup keeps one netlink socket and a sequence
 * number across lookups; socketUid builds and sends the request, and readAnswer picks the reply
 * with that number and checks its state and inode. The free functions build the pair: peerUid
 * swaps an fd's own names to name its peer, and DsTcpLoopbackListenerUid names a loopback listener
 * with an all-zero remote end. DsTcpClientUid then checks with DsTcpStillEstablished that the
 * socket is still established. Results are errno values, and ENOENT means no wanted socket was
 * found.
 */
#include "control/sock_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Listener lookups want TCP_LISTEN; both connected kinds want TCP_ESTABLISHED.
int stateOf(DsTcpWanted wanted) {
    return wanted == DsTcpWanted::kListener ? TCP_LISTEN : TCP_ESTABLISHED;
}

// Whether the socket the kernel reported is one the lookup asked for.
bool isWanted(inet_diag_msg const& found, DsTcpWanted wanted) {
    if (found.idiag_state != stateOf(wanted))
        return false;
    // kConnectedAndOpen also rejects inode 0, which the kernel reports for a socket that no
    // process holds open any more.
    return wanted != DsTcpWanted::kConnectedAndOpen || found.idiag_inode != 0;
}

// Reads the answer to the exact lookup numbered `seq` (answers to earlier
// ones are passed over): 0 and the uid, or an errno.
int readAnswer(int nl, uint32_t seq, DsTcpWanted wanted, uid_t* uid) {
    // Aligned for the netlink headers that are read in place.
    alignas(nlmsghdr) unsigned char buf[8192];
    for (;;) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        size_t got = static_cast<size_t>(n), off = 0;
        // Walks every message in the datagram; a length shorter than a header or longer than the
        // bytes read is malformed.
        while (got - off >= sizeof(nlmsghdr)) {
            nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf + off);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off)
                return EPROTO;
            off += NLMSG_ALIGN(h->nlmsg_len);
            // Replies to an earlier request on the same socket carry an older sequence number and
            // are skipped.
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return EPROTO;
                // Netlink carries the error negated; an error of 0 (an acknowledgement) brings no
                // socket and is reported as ENOENT.
                int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
                return err > 0 ? err : ENOENT;
            }
            if (h->nlmsg_type == NLMSG_DONE)
                return ENOENT;
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return EPROTO;
                inet_diag_msg const& found = *static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                // Only the first matching message is judged, and a socket in another state counts
                // as not found.
                if (!isWanted(found, wanted))
                    return ENOENT;
                *uid = found.idiag_uid;
                return 0;
            }
        }
        // A zero-length read ends the lookup with EPROTO instead of reading again.
        if (n == 0)
            return EPROTO;
    }
}

// The socket at the other end of the connected TCP socket fd.
int peerUid(int fd, DsTcpWanted wanted, uid_t* uid) {
    sockaddr_in self, peer;
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return errno;
    if (self.sin_family != AF_INET || peer.sin_family != AF_INET)
        return EAFNOSUPPORT;
    // The peer's socket has the addresses the other way round.
    return DsTcpSocketUid(peer, self, wanted, uid);
}

}  // namespace

DsTcpOwnerLookup::~DsTcpOwnerLookup() { closeSocket(); }

void DsTcpOwnerLookup::closeSocket() {
    if (m_socket != -1)
        close(m_socket);
    m_socket = -1;
}

int DsTcpOwnerLookup::socketUid(sockaddr_in const& local, sockaddr_in const& remote,
                                DsTcpWanted wanted, uid_t* uid) {
    if (m_socket == -1) {
        m_socket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_socket < 0) {
            m_socket = -1;
            return errno;
        }
    }
    // Sequence numbers skip 0 when the counter wraps.
    if (++m_seq == 0)
        m_seq = 1;
    DiagRequest msg;
    memset(&msg, 0, sizeof msg);
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.header.nlmsg_seq = m_seq;
    msg.request.sdiag_family = AF_INET;
    msg.request.sdiag_protocol = IPPROTO_TCP;
    // An exact lookup may still answer with a socket in another state;
    // readAnswer checks the state again.
    msg.request.idiag_states = 1u << stateOf(wanted);
    // Ports and addresses go in network byte order, as sockaddr_in holds them; IPv4 uses only the
    // first word of each address array.
    msg.request.id.idiag_sport = local.sin_port;
    msg.request.id.idiag_dport = remote.sin_port;
    msg.request.id.idiag_src[0] = local.sin_addr.s_addr;
    msg.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    // With no cookie, the kernel matches by the address pair alone.
    msg.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    int err = 0;
    ssize_t sent;
    do sent = sendto(m_socket, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof msg))
        err = sent < 0 ? errno : EIO;
    else
        err = readAnswer(m_socket, m_seq, wanted, uid);
    // After a failed lookup the socket may hold what the next one would
    // misread: the next lookup starts on a new one.
    if (err != 0 && err != ENOENT)
        closeSocket();
    return err;
}

int DsTcpSocketUid(sockaddr_in const& local, sockaddr_in const& remote, DsTcpWanted wanted,
                   uid_t* uid) {
    // A one-off lookup opens and closes its own netlink socket.
    DsTcpOwnerLookup lookup;
    return lookup.socketUid(local, remote, wanted, uid);
}

int DsTcpClientUid(int fd, uid_t* uid) {
    uid_t found = 0;
    int err = peerUid(fd, DsTcpWanted::kConnectedAndOpen, &found);
    if (err == 0)
        err = DsTcpStillEstablished(fd);  // after the lookup: see sock_owner.h
    if (err == 0)
        *uid = found;
    return err;
}

int DsTcpStillEstablished(int fd) {
    tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return errno;
    // A length below 1 means the kernel did not fill even tcpi_state, the first byte.
    if (len < 1)
        return EPROTO;
    return info.tcpi_state == TCP_ESTABLISHED ? 0 : ENOTCONN;
}

int DsTcpServerUid(int fd, uid_t* uid) {
    // kConnected skips the inode check, so a peer whose owner has already closed it still yields a
    // uid.
    return peerUid(fd, DsTcpWanted::kConnected, uid);
}

int DsTcpLoopbackListenerUid(unsigned short port, uid_t* uid) {
    sockaddr_in local, none;
    memset(&local, 0, sizeof local);
    memset(&none, 0, sizeof none);
    local.sin_family = none.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener's remote end is all zero: port 0 and address 0.0.0.0.
    return DsTcpSocketUid(local, none, DsTcpWanted::kListener, uid);
}
