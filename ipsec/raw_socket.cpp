// Datagrams with a chosen outer TOS through a raw, header-included socket.
#include "ipsec/raw_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/log_limit.h"
#include "foundation/packet.h"
#include "foundation/str.h"
#include "foundation/user_socket.h"
#include "ipsec/ipv4_quad.h"

namespace {

// Writes the low 16 bits of v big-endian, as the IPv4 and UDP header fields need.
void putBe16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// Each failure closes the half-made descriptor and returns -1, so callers only test for a negative
// value.
int RawSocket::CreateRawSocket() {
    // The user's, as the UDP socket it stands in for; root keeps CAP_NET_RAW.
    int fd = DsUserSocket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        DS_LOG_LIMITED("ipsecd", 10, "raw socket create failed with errno: %d!", errno);
        return -1;
    }
    int on = 1;
    // With IP_HDRINCL the kernel takes the header built in send() instead of adding its own.
    if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0) {
        DS_LOG_LIMITED("ipsecd", 10, "setsockopt for HDRINCL failed with errno: %d", errno);
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        DS_LOG_LIMITED("ipsecd", 10, "Failed SETFL for NONBLOCK, errno: %d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The socket and size are checked before payload is touched, so kNoSocket and the first kTooBig
// leave it unchanged. After the prepend, only EMSGSIZE strips the headers again.
RawSocket::Result RawSocket::send(TLVBuffer& payload, const sockaddr_in& from,
                                  const sockaddr_in& to, uint8_t tos) {
    const int fd = getSocket(tos);
    if (fd < 0) {
        DS_LOG_LIMITED("ipsecd", 10, "Raw Socket create failed for tos : 0x%2x", tos);
        return kNoSocket;
    }
    const unsigned len = payload.size();
    // The IPv4 total length is 16 bits: a 65507-byte payload gives exactly 0xFFFF, while 65508
    // would give 65536.
    if (len > 0xFFFF - kHeaderBytes)
        return kTooBig;
    payload.prepend(nullptr, kHeaderBytes);
    uint8_t* p = payload.data();
    // IPv4: no options, id 0 and checksum 0 (the kernel fills both), no DF.
    p[0] = 0x45;
    p[1] = tos;
    // The total length counts both headers plus the payload.
    putBe16(p + 2, len + kHeaderBytes);
    putBe16(p + 4, 0);
    putBe16(p + 6, 0);
    p[8] = kTtl;
    p[9] = IPPROTO_UDP;
    putBe16(p + 10, 0);
    std::memcpy(p + 12, &from.sin_addr.s_addr, 4);
    std::memcpy(p + 16, &to.sin_addr.s_addr, 4);
    // UDP: ports as stored, no checksum.
    std::memcpy(p + 20, &from.sin_port, 2);
    std::memcpy(p + 22, &to.sin_port, 2);
    // The UDP length counts its own 8-byte header plus the payload.
    putBe16(p + 24, len + 8);
    putBe16(p + 26, 0);

    const unsigned size = payload.size();
    DS_LOG_LIMITED("ipsecd", 50, "Raw Socket Send: %d bytes UDP to %u.%u.%u.%u:%d",
                   static_cast<int>(size), IPV4_QUAD(to.sin_addr.s_addr), ntohs(to.sin_port));
    DS_LOG_LIMITED("ipsec", 50, "Sending Packet of size : %d", static_cast<int>(size));
    ssize_t sent =
        ::sendto(fd, p, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(size)) {
        DS_LOG_LIMITED("ipsecd", 50, "RawSock Sent %d bytes", static_cast<int>(sent));
        return kSent;
    }
    // A short send (sent >= 0 but below size) gives err 0 and falls through to kFailed.
    const int err = sent < 0 ? errno : 0;
    if (err == EMSGSIZE) {
        payload.ltrim(kHeaderBytes);
        return kTooBig;
    }
    // Transient errors count as kSent: the datagram is dropped without a retry.
    if (err == EAGAIN || err == EINTR)
        return kSent;
    DS_LOG_LIMITED("ipsecd", 10, "RawSock sendto failed, error %d", err);
    return kFailed;
}

bool RawSocket::sendEspPayload(TLVBuffer& payload, const sockaddr_in& from, const sockaddr_in& to,
                               uint8_t tos, const DSStr&) {
    return send(payload, from, to, tos) == kSent;
}

RawSocketWithIpHdrTos::~RawSocketWithIpHdrTos() {
    if (m_fd >= 0)
        close(m_fd);
}

// The tos is ignored because send() writes it into every header. The one descriptor is created
// lazily, and a failed create is retried on the next call since m_fd stays -1.
int RawSocketWithIpHdrTos::getSocket(uint8_t) {
    if (m_fd < 0)
        m_fd = CreateRawSocket();
    return m_fd;
}

// -1 marks a TOS that has no descriptor yet; getSocket and the destructor both rely on it.
RawSocketWithSockOpt::RawSocketWithSockOpt() {
    for (int& fd : m_fds)
        fd = -1;
}

RawSocketWithSockOpt::~RawSocketWithSockOpt() {
    for (int fd : m_fds)
        if (fd >= 0)
            close(fd);
}

// tos indexes the 256-entry table directly, so every uint8_t value is in range.
int RawSocketWithSockOpt::getSocket(uint8_t tos) {
    if (m_fds[tos] >= 0)
        return m_fds[tos];
    const int fd = CreateRawSocket();
    if (fd < 0)
        return -1;
    int v = tos;
    // The header carries the TOS anyway: a refused option is only logged.
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof v) < 0)
        DS_LOG("ipsec", 10, "setsockopt failed for tos with errno: %d", errno);
    m_fds[tos] = fd;
    return fd;
}
