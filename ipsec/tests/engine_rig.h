// A rig for engine tests: the event loop on a clock moved by hand, a log
// kept in memory, a recording tun device and engine callback, and a peer
// with its own UDP socket on 127.0.0.1 that speaks ESP through SAs of its
// own (keys and SPIs mirrored from the engine's).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/packet.h"
#include "foundation/tests/dsio_test_util.h"
#include "ipsec/esp.h"
#include "ipsec/qx_engine.h"
#include "ipsec/tests/rig_parts.h"
#include "ipsec/tests/segmented_send.h"
#include "ipsec/tests/test_sa.h"
#include "ipsec/udp_socket.h"

namespace enginetest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const TLVBuffer& b) {
    return Bytes(b.data(), b.data() + b.size());
}

// An IPv4-looking packet of len bytes (version/IHL, TOS, total length) whose
// payload is a pattern of the seed.
inline Bytes innerPacket(size_t len, uint8_t seed = 1, uint8_t tos = 0) {
    Bytes p(len);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    if (len >= 4) {
        p[0] = 0x45;
        p[1] = tos;
        p[2] = static_cast<uint8_t>(len >> 8);
        p[3] = static_cast<uint8_t>(len);
    }
    return p;
}

inline sockaddr_in loopback(uint16_t portNetOrder = 0) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = portNetOrder;
    return a;
}

// Waits up to ms for fd to become readable.
inline bool waitReadable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

class RecordingTun : public IpsecTunAdapter {
public:
    bool sendToTun(TLVBuffer& packet) override {
        packets.push_back(bytesOf(packet));
        return true;
    }
    std::vector<Bytes> packets;
};

struct Event {
    uint32_t policy;
    IpsecEngineEvent event;
    Bytes data;
};

class RecordingCallback : public IpsecEngineCallback {
public:
    bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) override {
        events.push_back(Event{policy, event, bytesOf(data)});
        if (onEvent)
            onEvent(event);
        return result;
    }
    int count(IpsecEngineEvent e) const {
        int n = 0;
        for (const Event& ev : events)
            n += ev.event == e;
        return n;
    }
    std::vector<Event> events;
    std::function<void(IpsecEngineEvent)> onEvent;
    bool result = true;
};

// The other end of the tunnel: a UDP socket and the two SAs that mirror
// the engine's.
class Peer {
public:
    Peer() { bindSocket(); }
    ~Peer() { close(fd); }
    // A new socket in the calling thread's network namespace.
    void reopen() {
        close(fd);
        bindSocket();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // toEngine: encapsulates for the engine's inbound SA; fromEngine:
    // checks what the engine's outbound SA sends (never installed: an
    // outbound-direction SA decapsulates just as well).
    void keys(const IpsecSaParams& p, uint32_t engineSpiIn, const uint8_t* engineKeysIn,
              uint32_t engineSpiOut, const uint8_t* engineKeysOut) {
        toEngine.reset(new IpsecQxSA(kIpsecOutbound, p, engineSpiIn, engineKeysIn, nullptr));
        fromEngine.reset(new IpsecQxSA(kIpsecOutbound, p, engineSpiOut, engineKeysOut, nullptr));
    }

    Bytes seal(const Bytes& inner) {
        Bytes esp(IpsecQxSA::kEspBufferSize);
        esp.resize(toEngine->encapsulate(esp.data(), inner.data(), inner.size()));
        return esp;
    }
    void sendRaw(const Bytes& datagram, const sockaddr_in& to) {
        EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
    void send(const Bytes& inner, const sockaddr_in& to) { sendRaw(seal(inner), to); }
    // Equal-sized datagrams (the last may be shorter) in one segmented
    // send, as a peer with UDP segmentation sends them.
    void sendSegmented(const std::vector<Bytes>& datagrams, const sockaddr_in& to) {
        std::vector<iovec> iov;
        for (const Bytes& d : datagrams)
            iov.push_back(iovec{const_cast<uint8_t*>(d.data()), d.size()});
        EXPECT_GT(::sendSegmented(fd, to, iov.data(), iov.size()), 0) << "segmented send";
    }

    // Every datagram that arrives within ms of the first wait (then
    // whatever is already queued).
    std::vector<Bytes> receive(int ms = 200) {
        std::vector<Bytes> out;
        if (!waitReadable(fd, ms))
            return out;
        for (;;) {
            Bytes b(4096);
            ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            b.resize(static_cast<size_t>(n));
            out.push_back(b);
        }
        return out;
    }
    // The inner packet of a datagram from the engine; empty when refused.
    Bytes open(const Bytes& datagram, uint32_t* seq = nullptr) {
        Bytes plain(IpsecQxSA::kEspBufferSize);
        int n = fromEngine->decapsulate(plain.data(), datagram.data(), datagram.size());
        if (n < 0)
            return Bytes();
        if (seq)
            *seq = ntohl(*reinterpret_cast<const uint32_t*>(datagram.data() + 4));
        plain.resize(static_cast<size_t>(n));
        return plain;
    }

    int fd = -1;
    sockaddr_in addr = {};
    std::unique_ptr<IpsecQxSA> toEngine;
    std::unique_ptr<IpsecQxSA> fromEngine;

private:
    void bindSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback();
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
};

const uint8_t kKeysIn[64] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                             0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                             0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31,
                             0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c,
                             0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x44};
const uint8_t kKeysOut[64] = {0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b,
                              0x9c, 0x9d, 0x9e, 0x9f, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
                              0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1,
                              0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc,
                              0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4};
const IpsecPolicyId kPolicy = 0x5150;

// Client-side parameters (see loopbackSaParams) with the client's
// keep-alive defaults: idle 5 s, 5 retries.
inline IpsecSaParams clientParams(const sockaddr_in& remote) {
    IpsecSaParams p = loopbackSaParams(remote);
    p.idleSeconds = 5;
    p.keepAliveRetries = 5;
    return p;
}

// The loop, its clock, the log, one engine (which its callback may delete)
// and one peer.
class EngineRig : public ::testing::Test {
protected:
    LoopClockHook clockHook;
    CapturedLog log;
    DsIoDispatcher loop;
    RecordingCallback callback;
    RecordingTun tun;
    IpsecQxEngine* engine = nullptr;
    Peer peer;
    IpsecSaParams params{};
    uint32_t spiIn = 0;
    uint32_t spiOut = 0;

    ipsectest::LoopPass spin;

    void SetUp() override {
        engine = new IpsecQxEngine(&callback);
        params = clientParams(peer.addr);
    }
    void TearDown() override {
        delete engine;
        engine = nullptr;
        EXPECT_EQ(IpsecUdpSocket::socketCount(), 0);
    }

    // The callback deletes the engine on this event, as the tunnel does on
    // kEventEspFailed.
    void deleteEngineOn(IpsecEngineEvent e) {
        callback.onEvent = [this, e](IpsecEngineEvent got) {
            if (got == e) {
                delete engine;
                engine = nullptr;
            }
        };
    }

    // The SPD entry (once) and a pair of SAs: a fresh inbound SPI, and an
    // outbound one that differs from every earlier one.
    bool install(IpsecQxEngine* e = nullptr) {
        static uint32_t nextOutSpi = 0x7000;
        if (!e)
            e = engine;
        if (!e->policyId())
            e->addSpdEntry(kPolicy, nullptr, 0, params);
        spiIn = e->reserveSpi(nullptr);
        spiOut = htonl(nextOutSpi++);
        peer.keys(params, spiIn, kKeysIn, spiOut, kKeysOut);
        return e->addSadEntry(kPolicy, params, spiIn, kKeysIn, spiOut, kKeysOut);
    }

    // One pass of the loop that does not wait.
    void pass() { spin.run(loop); }
    // Moves the clock to now + seconds, one second and one pass at a time.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            ++LoopClock::now;
            pass();
        }
    }
    // Waits (real time) for the engine's socket to become readable, then
    // runs one pass.
    void deliver(int ms = 1000) {
        if (engine && engine->udpSocket())
            waitReadable(engine->udpSocket()->sock(), ms);
        pass();
    }
    sockaddr_in engineAddr() const { return engine->udpSocket()->addr(); }

    // Keep-alives (inner payload {0}) among the datagrams, opened in order.
    int keepAlivesIn(const std::vector<Bytes>& datagrams) {
        int n = 0;
        for (const Bytes& d : datagrams)
            n += peer.open(d) == Bytes{0};
        return n;
    }
};

}  // namespace enginetest
