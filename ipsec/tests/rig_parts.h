// Pieces that the ipsec test rigs and fuzz targets share, free of
// GoogleTest: a loop pass that never waits, KMP frames written from the
// wire format, and UDP sockets bound to a loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/bigendian.h"
#include "foundation/dsio.h"

namespace ipsectest {

// Runs one pass of the loop without waiting in poll: a notification queued
// before the pass makes poll return at once. Construct it after the
// loop's dispatcher and let it go before the dispatcher does.
class LoopPass : public DsIoHandler {
public:
    LoopPass() : m_note(this) {}
    void run(DsIoDispatcher& loop) {
        m_note.notify();
        loop.dispatchEvent();
    }
    bool handleNotification(DsIoNotification*) override { return true; }

private:
    DsIoNotification m_note;
};

// A whole frame {0, type, sender, receiver, length} + payload; the exchange
// ids travel in the host's byte order.
inline std::vector<uint8_t> frameOf(unsigned type, const std::vector<uint8_t>& payload,
                                    unsigned sender = 0x77, unsigned receiver = 0) {
    std::vector<uint8_t> f(20 + payload.size());
    DSPutBE32(f.data(), 0);
    DSPutBE32(f.data() + 4, type);
    std::memcpy(f.data() + 8, &sender, 4);
    std::memcpy(f.data() + 12, &receiver, 4);
    DSPutBE32(f.data() + 16, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 20);
    return f;
}

inline sockaddr_in inet(const char* addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// A non-blocking UDP socket bound to `at`; *port receives the port it got
// (host order). -1 when it cannot be bound.
inline int boundUdp(const sockaddr_in& at, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in b = {};
    socklen_t len = sizeof b;
    getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len);
    *port = ntohs(b.sin_port);
    return fd;
}

}  // namespace ipsectest
