/*
 * Carries KMP frames over one non-blocking TCP socket driven by the event loop. Outgoing frames
 * are appended to m_out and written by flushOut, which asks for write readiness only while bytes
 * remain queued. handleIo first drains that queue, then reads once into m_in and lets the receiver
 * consume whole frames from the front. The peer's end or any hard error goes through fail, which
 * closes the descriptor and then runs the closed callback.
 */
#include "tests/kmp_rig/kmp_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kmprig {

KmpStream::KmpStream(int fd, Receiver receiver, Closed closed)
    : m_fd(fd), m_handle(this), m_receiver(std::move(receiver)), m_closed(std::move(closed)) {
    // Non-blocking so send and recv return EAGAIN instead of stalling the loop; TCP_NODELAY sends
    // small frames without waiting for more.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_handle.registerFd(m_fd);
}

KmpStream::~KmpStream() {
    close();
}

void KmpStream::close() {
    if (m_fd < 0)
        return;
    // Unregister before closing so the loop never watches a descriptor number that may be reused.
    m_handle.unregister();
    ::close(m_fd);
    m_fd = -1;
}

bool KmpStream::send(const TLVBuffer& frame) {
    if (m_fd < 0)
        return false;
    m_out.insert(m_out.end(), frame.data(), frame.data() + frame.size());
    return flushOut();
}

bool KmpStream::flushOut() {
    while (!m_out.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the program.
        const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        m_out.erase(m_out.begin(), m_out.begin() + n);
    }
    // Write readiness is asked for only while bytes wait; a writable socket would otherwise wake
    // the loop constantly.
    m_handle.wantEvents(true, !m_out.empty());
    return true;
}

void KmpStream::fail() {
    // Close first: the callback may delete this, so nothing of the object is touched after it.
    close();
    if (m_closed)
        m_closed();  // may delete this
}

bool KmpStream::handleIo(DsIoHandle*) {
    if (!m_out.empty() && !flushOut()) {
        fail();
        return true;
    }
    uint8_t buf[65536];
    const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    // A return of zero is the peer's end of the stream.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        fail();
        return true;
    }
    if (n < 0)
        return true;
    m_in.insert(m_in.end(), buf, buf + n);
    const size_t used = m_receiver(m_in.data(), m_in.size());
    // The clamp keeps a receiver that reports more than it was given from erasing past the buffer.
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(used < m_in.size() ? used : m_in.size()));
    if (m_in.size() > kMaxPending)
        fail();
    return true;
}

int KmpStream::connectTo(const sockaddr_in& to) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int KmpStream::listenOn(const sockaddr_in& addr, uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in b = addr;
    socklen_t len = sizeof b;
    // getsockname reads back the bound port, e.g. the one the system picked when addr had port 0.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (port)
        *port = ntohs(b.sin_port);
    return fd;
}

}  // namespace kmprig
