// The UDP transport of ESP: shared sockets by local address, batched
// receiving and sending, and the raw path for a copied TOS.
#include "ipsec/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ipsec/check.h"
#include "ipsec/ipv4_quad.h"
#include "ipsec/log_limit.h"
#include "ipsec/qx_engine.h"
#include "ipsec/raw_socket.h"

DSHash IpsecUdpSocket::s_socketMap;

namespace {

const size_t kKeySize = 32;  // "255.255.255.255:65535"

}  // namespace

void IpsecUdpSocket::describe(mmsghdr& msg, iovec& iov, Datagram& d, size_t len) {
    iov.iov_base = d.packet.data();
    iov.iov_len = len;
    msg = mmsghdr();
    msg.msg_hdr.msg_name = &d.addr;
    msg.msg_hdr.msg_namelen = sizeof d.addr;
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
}

void IpsecUdpSocket::formatKey(const sockaddr_in& local, char* key, size_t size) {
    char quad[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, quad, sizeof quad);
    snprintf(key, size, "%s:%d", quad, ntohs(local.sin_port));
}

IpsecUdpSocket* IpsecUdpSocket::create(const sockaddr_in& local) {
    char key[kKeySize];
    formatKey(local, key, sizeof key);
    auto* sock = static_cast<IpsecUdpSocket*>(s_socketMap.get(key));
    if (sock) {
        DS_LOG("ipsec", 30, "Reusing UDP socket %s", key);
        ++sock->m_refCount;
        return sock;
    }
    DS_LOG("ipsec", 30, "Creating UDP socket %s", key);
    sock = new IpsecUdpSocket();
    if (!sock->open(local) || !s_socketMap.insert(key, sock)) {
        delete sock;
        return nullptr;
    }
    sock->m_refCount = 1;
    return sock;
}

bool IpsecUdpSocket::close() {
    if (--m_refCount > 0)
        return true;
    char key[kKeySize];
    formatKey(m_local, key, sizeof key);
    s_socketMap.remove(key);
    delete this;
    return true;
}

IpsecUdpSocket::IpsecUdpSocket()
    : m_fd(-1),
      m_handle(this),
      m_local(),
      m_bound(),
      m_refCount(0),
      m_raw(new RawSocketWithIpHdrTos()),
      m_callback(&IpsecUdpSocket::handleSocketIo),
      m_sendErrors(0),
      m_truncated(0),
      m_flushNote(this),
      m_queued(0),
      m_sendMsgs(),
      m_sendIov(),
      m_recvMsgs(),
      m_recvIov() {}

IpsecUdpSocket::~IpsecUdpSocket() {
    if (m_fd >= 0) {
        flush();
        if (m_handle.isRegistered())
            m_handle.unregister();
        ::close(m_fd);
        m_fd = -1;
    }
    delete m_raw;
}

bool IpsecUdpSocket::open(const sockaddr_in& local) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_fd < 0) {
        DS_LOG("ipsec", 10, "Failed to create UDP socket %d", errno);
        return false;
    }
    m_local = local;
    // No path-MTU discovery: no DF bit, the kernel fragments.
    int pmtu = IP_PMTUDISC_DONT;
    DS_LOG("ipsec", 30, "setting IP_PMTU_DISCOVER (%d)", pmtu);
    if (setsockopt(m_fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) < 0)
        DS_LOG("ipsec", 10, "Failed to set IP_PMTU_DISCOVER (%d)", errno);
    if (fcntl(m_fd, F_SETFL, O_NONBLOCK) < 0) {
        DS_LOG("ipsec", 10, "Failed to fcntl");
        return false;
    }
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        DS_LOG("ipsec", 10, "Failed to bind UDP socket %d", errno);
        return false;
    }
    socklen_t len = sizeof m_bound;
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_bound), &len) < 0) {
        DS_LOG("ipsec", 10, "Failed to get socket name %d", errno);
        return false;
    }
    return m_handle.registerFd(m_fd);
}

void IpsecUdpSocket::setCallback(ReadCallback cb) {
    IPSEC_CHECK(cb);
    m_callback = cb;
}

bool IpsecUdpSocket::handleIo(DsIoHandle*) {
    return m_callback(this);
}

bool IpsecUdpSocket::handleNotification(DsIoNotification*) {
    flush();
    return true;
}

// ---- sending

bool IpsecUdpSocket::sendFailed(int err) {
    ++m_sendErrors;
    if (err == EINTR || err == EAGAIN || err == ENOBUFS) {
        DS_LOG_LIMITED("ipsec", 20, "Error %d sending to sock", err);
        return true;
    }
    DS_LOG_LIMITED("ipsec", 10, "Error %d sending to sock", err);
    return false;
}

bool IpsecUdpSocket::sendNow(const TLVBuffer& packet, const sockaddr_in& to) {
    DS_LOG("ipsec", 50, "Sending %d bytes UDP to %u.%u.%u.%u:%d", static_cast<int>(packet.size()),
           IPV4_QUAD(to.sin_addr.s_addr), ntohs(to.sin_port));
    if (::sendto(m_fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
        return true;
    return sendFailed(errno);
}

bool IpsecUdpSocket::sendto(TLVBuffer& packet, const sockaddr_in& to, uint8_t tos) {
    if (tos) {
        switch (m_raw->send(packet, m_bound, to, tos)) {
            case RawSocket::kSent:
                return true;
            case RawSocket::kFailed:
                ++m_sendErrors;
                return false;
            case RawSocket::kNoSocket:
            case RawSocket::kTooBig:
                // Without its TOS rather than not at all.
                DS_LOG_LIMITED("ipsec", 20, "sending %d bytes with TOS 0 instead of 0x%02x",
                               static_cast<int>(packet.size()), tos);
                break;
        }
    }
    return sendNow(packet, to);
}

void IpsecUdpSocket::queue(TLVBuffer& packet, const sockaddr_in& to) {
    if (m_queued == kSendBatch)
        flush();
    DS_LOG("ipsec", 50, "Sending %d bytes UDP to %u.%u.%u.%u:%d", static_cast<int>(packet.size()),
           IPV4_QUAD(to.sin_addr.s_addr), ntohs(to.sin_port));
    Datagram& d = m_out[m_queued++];
    if (packet.isView()) {
        // The viewed bytes may be gone before the flush.
        d.packet.resize(0);
        d.packet.append(packet.data(), packet.size());
    } else {
        d.packet.swap(packet);
    }
    d.addr = to;
    // Sent at the latest in the next loop pass, if nobody flushes earlier.
    if (m_queued == 1)
        m_flushNote.notify();
}

void IpsecUdpSocket::flush() {
    m_flushNote.cancel();
    const unsigned count = m_queued;
    m_queued = 0;
    for (unsigned i = 0; i < count; ++i) {
        Datagram& d = m_out[i];
        describe(m_sendMsgs[i], m_sendIov[i], d, d.packet.size());
    }
    unsigned done = 0;
    while (done < count) {
        int sent = sendmmsg(m_fd, m_sendMsgs + done, count - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
            continue;
        }
        // The first datagram left is lost; the rest get their own try.
        sendFailed(sent < 0 ? errno : EIO);
        ++done;
    }
}

// ---- receiving

unsigned IpsecUdpSocket::receiveBatch() {
    for (unsigned i = 0; i < kRecvBatch; ++i) {
        Datagram& d = m_in[i];
        // Recycled: no allocation unless a copy of the last datagram is
        // still held elsewhere.
        d.packet.resize(0);
        d.packet.reserve(kRoom);
        describe(m_recvMsgs[i], m_recvIov[i], d, d.packet.capacity());
    }
    int n = recvmmsg(m_fd, m_recvMsgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            DS_LOG_LIMITED("ipsec", 10, "Error receiving UDP %d", errno);
        return 0;
    }
    for (int i = 0; i < n; ++i)
        m_in[i].packet.resize(m_recvMsgs[i].msg_len);
    return static_cast<unsigned>(n);
}

bool IpsecUdpSocket::handleSocketIo(IpsecUdpSocket* sock) {
    ++sock->m_refCount;  // the batch's own reference
    const unsigned n = sock->receiveBatch();
    for (unsigned i = 0; i < n; ++i) {
        Datagram& d = sock->m_in[i];
        if (sock->m_recvMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
            ++sock->m_truncated;
            DS_LOG_LIMITED("ipsec", 20, "UDP datagram longer than %zu bytes dropped",
                           sock->m_recvIov[i].iov_len);
            continue;
        }
        DS_LOG("ipsec", 50, "Received %d bytes UDP from %u.%u.%u.%u:%d",
               static_cast<int>(d.packet.size()), IPV4_QUAD(d.addr.sin_addr.s_addr),
               ntohs(d.addr.sin_port));
        IpsecQxEngine::dispatchUdp(d.packet, d.addr);
    }
    sock->close();
    return true;
}

bool IpsecUdpSocket::recvfrom(TLVBuffer& buffer, sockaddr_in& from) {
    buffer.resize(0);
    buffer.reserve(kRoom);
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.capacity(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            DS_LOG_LIMITED("ipsec", 10, "Error receiving UDP %d", errno);
        return false;
    }
    buffer.resize(static_cast<unsigned>(n));
    return true;
}
