// The UDP transport of ESP: shared sockets by local address, batched
// receiving and sending, and the raw path for a copied TOS.
#include "ipsec/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/log_limit.h"
#include "foundation/user_socket.h"
#include "ipsec/check.h"
#include "ipsec/ipv4_quad.h"
#include "ipsec/qx_engine.h"
#include "ipsec/raw_socket.h"

// Open sockets keyed by the text formatKey makes from the local address. create shares an entry,
// and the close that drops the last reference removes it.
DSHash IpsecUdpSocket::s_socketMap;

namespace {

// The longest key is 21 characters plus the terminator, so 32 bytes leaves room.
const size_t kKeySize = 32;  // "255.255.255.255:65535"

}  // namespace

namespace {

// One message of iovlen buffers, addressed to / from *addr.
void describe(mmsghdr& msg, sockaddr_in* addr, iovec* iov, size_t iovlen) {
    // Value-initialising first leaves msg_control, msg_flags and msg_len zero; callers set control
    // data afterwards.
    msg = mmsghdr();
    msg.msg_hdr.msg_name = addr;
    msg.msg_hdr.msg_namelen = sizeof *addr;
    msg.msg_hdr.msg_iov = iov;
    msg.msg_hdr.msg_iovlen = iovlen;
}

// Compares only address and port; the family is not checked.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// What one segmented send may carry.
const size_t kMaxSegmentedBytes = 60000;

// The segment size that marks a received message as dropped.
const uint16_t kDropped = UINT16_MAX;

}  // namespace

void IpsecUdpSocket::formatKey(const sockaddr_in& local, char* key, size_t size) {
    char quad[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, quad, sizeof quad);
    snprintf(key, size, "%s:%d", quad, ntohs(local.sin_port));
}

// A second create for the same address returns the same object with its count raised, so each
// create needs exactly one close. When open or the insert fails, the new object is deleted, and
// its destructor closes any descriptor it opened.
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

// The call that brings the count to zero deletes the object, so the caller must not touch it
// afterwards.
bool IpsecUdpSocket::close() {
    if (--m_refCount > 0)
        return true;
    char key[kKeySize];
    formatKey(m_local, key, sizeof key);
    s_socketMap.remove(key);
    delete this;
    return true;
}

// m_gsoRefusedFrom at UINT16_MAX means no segment size has been refused yet. m_callback starts as
// handleSocketIo.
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
      m_gso(false),
      m_gsoRefusedFrom(UINT16_MAX),
      m_gro(false),
      m_flushNote(this),
      m_queued(0),
      m_groups(),
      m_sendMsgs(),
      m_sendIov(),
      m_sendCtl(),
      m_readNote(this),
      m_inSegment(),
      m_recvMsgs(),
      m_recvIov(),
      m_recvCtl(),
      m_msgs(0),
      m_nextMsg(0),
      m_offset(0) {
    // Anyone may send datagrams to the socket, as often as they like: the
    // loop writes no trace line for what they wake it for (dsio.h).
    m_handle.setQuiet(true);
    m_flushNote.setQuiet(true);
    m_readNote.setQuiet(true);
}

// Queued datagrams are sent before the descriptor closes.
IpsecUdpSocket::~IpsecUdpSocket() {
    if (m_fd >= 0) {
        flush();
        if (m_handle.isRegistered())
            m_handle.unregister();
        ::close(m_fd);
        m_fd = -1;
    }
    delete m_raw;
    // The counts of faults the socket's datagrams caused since their last
    // line would otherwise wait for a next fault.
    LogLimitFlush();
}

// A failure after the socket is created returns false with m_fd still set; create then deletes the
// object, and the destructor closes it. m_bound records the address the kernel actually bound,
// including a port it chose for port 0, and sendto uses it as the raw source.
bool IpsecUdpSocket::open(const sockaddr_in& local) {
    m_fd = DsUserSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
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
    setReceiveBuffer();
    // Segmented sends and coalesced receives where the kernel has them.
    int segment = 0;
    socklen_t segmentLen = sizeof segment;
    // Segmentation is assumed available when the option can be read. segmentationRefused may turn
    // it off later.
    m_gso = getsockopt(m_fd, SOL_UDP, UDP_SEGMENT, &segment, &segmentLen) == 0;
    int on = 1;
    m_gro = setsockopt(m_fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return m_handle.registerFd(m_fd);
}

// Failure is only logged; the socket keeps whatever buffer the system gave it.
void IpsecUdpSocket::setReceiveBuffer() {
    // Past net.core.rmem_max with CAP_NET_ADMIN (the service runs as
    // root); else as much of it as the system allows.
    const int size = kReceiveBuffer;
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0 ||
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0)
        return;
    DS_LOG("ipsec", 20, "Failed to set a %d-byte receive buffer (%d)", size, errno);
}

void IpsecUdpSocket::setCallback(ReadCallback cb) {
    // A null callback stops the program.
    IPSEC_CHECK(cb);
    m_callback = cb;
}

bool IpsecUdpSocket::handleIo(DsIoHandle*) {
    return m_callback(this);
}

// The flush note sends the queue. Any other notification runs the read callback only while
// datagrams from the last batch remain undelivered.
bool IpsecUdpSocket::handleNotification(DsIoNotification* n) {
    if (n == &m_flushNote)
        flush();
    else if (batchLeft())
        m_callback(this);  // datagrams left over from the last readiness
    return true;
}

// ---- sending

bool IpsecUdpSocket::sendFailed(int err) {
    // Every failure is counted. EINTR, EAGAIN and ENOBUFS are treated as passing: they are logged
    // at level 20 rather than 10 and return true, so the datagram counts as dropped rather than as
    // a socket fault.
    ++m_sendErrors;
    if (err == EINTR || err == EAGAIN || err == ENOBUFS) {
        DS_LOG_LIMITED("ipsec", 20, "Error %d sending to sock", err);
        return true;
    }
    DS_LOG_LIMITED("ipsec", 10, "Error %d sending to sock", err);
    return false;
}

bool IpsecUdpSocket::sendNow(const TLVBuffer& packet, const sockaddr_in& to) {
    DS_LOG_LIMITED("ipsec", 50, "Sending %d bytes UDP to %u.%u.%u.%u:%d",
                   static_cast<int>(packet.size()), IPV4_QUAD(to.sin_addr.s_addr),
                   ntohs(to.sin_port));
    if (::sendto(m_fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
        return true;
    return sendFailed(errno);
}

// A nonzero TOS goes out through the raw socket with m_bound as the source. kFailed counts an
// error and is not retried. Having no raw socket, or a packet too big for it, falls back to a
// plain send with TOS 0.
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

// A full queue of kSendBatch is flushed first so a slot is free. An owning buffer is taken by swap
// rather than copied.
void IpsecUdpSocket::queue(TLVBuffer& packet, const sockaddr_in& to) {
    if (m_queued == kSendBatch)
        flush();
    DS_LOG_LIMITED("ipsec", 50, "Sending %d bytes UDP to %u.%u.%u.%u:%d",
                   static_cast<int>(packet.size()), IPV4_QUAD(to.sin_addr.s_addr),
                   ntohs(to.sin_port));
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

// Example with segmentation on: sizes 1400, 1400, 1400, 900, 1400 to one peer form a group of four
// with segment 1400, ending at the shorter 900. The last 1400 is sent alone with segment 0. At
// 1400 bytes, the 60000-byte cap stops a run at 42 datagrams.
unsigned IpsecUdpSocket::groupQueued() {
    unsigned groups = 0;
    for (unsigned i = 0; i < m_queued;) {
        const size_t segment = m_out[i].packet.size();
        unsigned end = i + 1;
        // Sizes at or above the smallest refused segment size are always sent singly.
        if (m_gso && segment && segment < m_gsoRefusedFrom) {
            // Equal sizes to one peer; the last of a run may be shorter.
            size_t bytes = segment;
            while (end < m_queued && sameAddress(m_out[end].addr, m_out[i].addr)) {
                const size_t size = m_out[end].packet.size();
                if (!size || size > segment || bytes + size > kMaxSegmentedBytes)
                    break;
                bytes += size;
                ++end;
                if (size < segment)
                    break;
            }
        }
        Group& g = m_groups[groups];
        g.first = i;
        g.end = end;
        // A group of one gets segment 0 and so carries no control message.
        g.segment = static_cast<uint16_t>(end - i > 1 ? segment : 0);
        for (unsigned k = i; k < end; ++k) {
            m_sendIov[k].iov_base = m_out[k].packet.data();
            m_sendIov[k].iov_len = m_out[k].packet.size();
        }
        mmsghdr& msg = m_sendMsgs[groups];
        describe(msg, &m_out[i].addr, &m_sendIov[i], end - i);
        if (g.segment) {
            msg.msg_hdr.msg_control = m_sendCtl[groups];
            msg.msg_hdr.msg_controllen = sizeof m_sendCtl[groups];
            cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            std::memcpy(CMSG_DATA(c), &g.segment, sizeof g.segment);
        }
        ++groups;
        i = end;
    }
    return groups;
}

// EINVAL or EMSGSIZE lowers the refusal threshold to the smallest refused size. EIO, EOPNOTSUPP or
// ENOPROTOOPT turns segmentation off for the socket's life. True tells flush to resend the group
// one datagram at a time.
bool IpsecUdpSocket::segmentationRefused(int err, uint16_t segment) {
    if (err == EINVAL || err == EMSGSIZE) {
        // Larger than the path takes in one piece: the kernel fragments
        // single datagrams, not segmented ones.
        m_gsoRefusedFrom = segment < m_gsoRefusedFrom ? segment : m_gsoRefusedFrom;
        DS_LOG_LIMITED("ipsec", 30, "segmented send of %u-byte datagrams refused (%d)", segment,
                       err);
        return true;
    }
    if (err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT) {
        m_gso = false;
        DS_LOG("ipsec", 30, "segmented sends not available (%d)", err);
        return true;
    }
    return false;
}

// m_queued is reset before the sends, but the buffers in m_out stay valid until the next queue
// call. sendmmsg reports how many groups it sent. On an error or 0, the first unsent group alone
// is resent singly or counted as failed, and the loop goes on with the next group.
void IpsecUdpSocket::flush() {
    m_flushNote.cancel();
    const unsigned groups = groupQueued();
    m_queued = 0;
    unsigned done = 0;
    while (done < groups) {
        int sent = sendmmsg(m_fd, m_sendMsgs + done, groups - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
            continue;
        }
        // The first message left failed; the rest get their own try.
        const int err = sent < 0 ? errno : EIO;
        const Group& g = m_groups[done];
        if (g.segment && segmentationRefused(err, g.segment)) {
            for (unsigned k = g.first; k < g.end; ++k)
                sendNow(m_out[k].packet, m_out[k].addr);
        } else {
            for (unsigned k = g.first; k < g.end; ++k)
                sendFailed(err);
        }
        ++done;
    }
}

// ---- receiving

unsigned IpsecUdpSocket::receiveBatch(unsigned max) {
    // With GRO, one message may hold many coalesced datagrams, so it needs the larger room.
    const unsigned room = m_gro ? kCoalescedRoom : kRoom;
    const unsigned n = max < kRecvBatch ? max : kRecvBatch;
    for (unsigned i = 0; i < n; ++i) {
        Datagram& d = m_in[i];
        // Recycled: no allocation unless a copy of the last datagram is
        // still held elsewhere.
        d.packet.resize(0);
        d.packet.reserve(room);
        m_recvIov[i].iov_base = d.packet.data();
        m_recvIov[i].iov_len = d.packet.capacity();
        describe(m_recvMsgs[i], &d.addr, &m_recvIov[i], 1);
        m_recvMsgs[i].msg_hdr.msg_control = m_recvCtl[i];
        m_recvMsgs[i].msg_hdr.msg_controllen = sizeof m_recvCtl[i];
    }
    // The cursor is reset before receiving, so a failed call leaves an empty batch.
    m_msgs = m_nextMsg = 0;
    m_offset = 0;
    const int got = recvmmsg(m_fd, m_recvMsgs, n, MSG_DONTWAIT, nullptr);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            DS_LOG_REFUSED("ipsec", 10, "Error receiving UDP %d", errno);
        return 0;
    }
    for (int i = 0; i < got; ++i) {
        const msghdr& h = m_recvMsgs[i].msg_hdr;
        m_in[i].packet.resize(m_recvMsgs[i].msg_len);
        m_inSegment[i] = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            // The kernel reports the segment size of a coalesced message. Zero, or a value outside
            // 1..65534, marks a single datagram, which keeps kDropped free as a marker.
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                m_inSegment[i] =
                    static_cast<uint16_t>(segment > 0 && segment < kDropped ? segment : 0);
            }
        }
        // A truncated message is emptied and marked kDropped, so nextDatagram skips it.
        if (h.msg_flags & MSG_TRUNC) {
            ++m_truncated;
            DS_LOG_REFUSED("ipsec", 20, "UDP datagram longer than %zu bytes dropped",
                           m_recvIov[i].iov_len);
            m_in[i].packet.resize(0);
            m_inSegment[i] = kDropped;
        }
    }
    m_msgs = static_cast<unsigned>(got);
    return m_msgs;
}

// Example: a 3000-byte message with segment 1400 yields views of 1400, 1400 and 200 bytes at
// offsets 0, 1400 and 2800, then moves on. A view points into m_in, so it is valid only until the
// next receiveBatch.
bool IpsecUdpSocket::nextDatagram(TLVBuffer& view, const sockaddr_in** from) {
    while (batchLeft()) {
        Datagram& d = m_in[m_nextMsg];
        const uint16_t segment = m_inSegment[m_nextMsg];
        const size_t size = d.packet.size();
        if (segment == kDropped) {
            ++m_nextMsg;
            continue;
        }
        size_t len = size - m_offset;
        if (segment && len > segment)
            len = segment;
        view = TLVBuffer(d.packet.data() + m_offset, static_cast<unsigned>(len));
        *from = &d.addr;
        m_offset += len;
        if (m_offset >= size) {
            ++m_nextMsg;
            m_offset = 0;
        }
        return true;
    }
    return false;
}

// The quota counts datagrams, including each segment of a coalesced message, not received
// messages.
unsigned IpsecUdpSocket::deliver(unsigned quota) {
    unsigned handed = 0;
    TLVBuffer datagram;
    const sockaddr_in* from;
    while (handed < quota && nextDatagram(datagram, &from)) {
        ++handed;
        DS_LOG_LIMITED("ipsec", 50, "Received %d bytes UDP from %u.%u.%u.%u:%d",
                       static_cast<int>(datagram.size()), IPV4_QUAD(from->sin_addr.s_addr),
                       ntohs(from->sin_port));
        IpsecQxEngine::dispatchUdp(datagram, *from);
    }
    return handed;
}

// The extra reference keeps the socket alive if a dispatched datagram leads to its last other
// close, and the close at the end may delete it. Leftovers go first; a new batch is read only when
// none remain and quota is left. If 3 were left, up to kRecvBatch - 3 more are received. Datagrams
// still waiting are handed on through the read note on a later pass.
bool IpsecUdpSocket::handleSocketIo(IpsecUdpSocket* sock) {
    ++sock->m_refCount;  // the batch's own reference
    sock->m_readNote.cancel();
    unsigned handed = sock->deliver(kRecvBatch);  // what the last batch left
    if (handed < kRecvBatch && !sock->batchLeft() && sock->receiveBatch(kRecvBatch - handed))
        sock->deliver(kRecvBatch - handed);
    if (sock->batchLeft())
        sock->m_readNote.notify();
    sock->close();
    return true;
}

// This shares the batch cursor with handleSocketIo. The datagram is copied out because the view
// points into storage that the next batch reuses. Returns false when nothing is waiting.
bool IpsecUdpSocket::recvfrom(TLVBuffer& buffer, sockaddr_in& from) {
    // One datagram at a time, also out of a coalesced message.
    TLVBuffer view;
    const sockaddr_in* source;
    if (!nextDatagram(view, &source) && !(receiveBatch(kRecvBatch) && nextDatagram(view, &source)))
        return false;
    buffer.resize(0);
    buffer.reserve(kRoom);
    buffer.append(view.data(), view.size());
    from = *source;
    return true;
}
