// A rig for key-management tests in one process: a client tunnel and a
// test gateway's tunnel joined by an in-memory KMP pipe (frames delivered in
// the next loop pass), ESP between their engines over real UDP on loopback
// (client 127.0.0.1, gateway 127.0.0.2), optionally through an in-loop
// relay on 127.0.0.1 that can drop, swap, duplicate or re-map datagrams.
// The loop runs on a clock moved by hand.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bigendian.h"
#include "foundation/tlv.h"
#include "ipsec/client_tunnel.h"
#include "ipsec/esp.h"
#include "ipsec/kmp.h"
#include "ipsec/tests/engine_rig.h"
#include "ipsec/tests/recording_impl.h"
#include "ipsec/tests/rig_parts.h"
#include "tests/kmp_rig/gateway_config.h"
#include "tests/kmp_rig/gateway_tunnel.h"

namespace kmptest {

using enginetest::Bytes;
using enginetest::bytesOf;
using enginetest::innerPacket;
using enginetest::RecordingTun;
using ipsectest::boundUdp;
using ipsectest::frameOf;
using ipsectest::inet;

// One frame as it crossed the pipe.
struct Frame {
    unsigned type;
    Bytes payload;
};

inline TLVBuffer bufferOf(const Bytes& b) {
    TLVBuffer out;
    out.append(b.data(), static_cast<unsigned>(b.size()));
    return out;
}

inline Bytes bytesOfMsg(const IpsecTlvMessage& m) {
    return bytesOf(m.getPacket());
}

// The mode of a 303 frame, -1 for anything else.
inline int modeOf(const Frame& f) {
    if (f.type != KMP_MSG_INFO)
        return -1;
    IpsecTlvMessage m;
    unsigned char mode = 0;
    TLVBuffer b = bufferOf(f.payload);
    if (!m.setPacket(b) || !m.getInt8(KMP_GRP_INFO, KMP_INFO_MODE, mode))
        return -1;
    return mode;
}

// One direction of the pipe: bytes queued by the sender, handed to the
// receiver's receiveFromQxp in the next pass (the unconsumed tail stays).
class PipeEnd : public DsIoHandler {
public:
    std::function<size_t(const uint8_t*, size_t)> deliver;
    std::vector<Frame> frames;  // every frame sent this way
    bool blocked = false;       // frames are recorded but not delivered
    bool failSends = false;     // the sender's sendToQxp fails

    bool send(const TLVBuffer& frame) {
        if (failSends)
            return false;
        const uint8_t* p = frame.data();
        Frame f{DSGetBE32(p + 4), Bytes(p + 20, p + frame.size())};
        frames.push_back(f);
        if (!blocked) {
            m_pending.insert(m_pending.end(), p, p + frame.size());
            m_note.notify();
        }
        return true;
    }
    bool handleNotification(DsIoNotification*) override {
        if (m_pending.empty() || !deliver)
            return true;
        Bytes bytes;
        bytes.swap(m_pending);
        const size_t n = deliver(bytes.data(), bytes.size());
        // What arrived meanwhile goes after the tail.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
        m_pending.insert(m_pending.begin(), bytes.begin(), bytes.end());
        return true;
    }
    int count(unsigned type) const {
        int n = 0;
        for (const Frame& f : frames)
            n += f.type == type;
        return n;
    }
    int countMode(int mode) const {
        int n = 0;
        for (const Frame& f : frames)
            n += modeOf(f) == mode;
        return n;
    }

private:
    Bytes m_pending;
    DsIoNotification m_note{this};
};

// The client as the session would be, with a recording tun device.
class TestClient : public IpsecClientTunnel {
public:
    explicit TestClient(PipeEnd* toGateway) : m_out(toGateway) {}
    // The device goes before the tunnel: detached first.
    ~TestClient() override { setTunAdapter(nullptr); }
    bool sendToQxp(TLVBuffer& frame) override {
        callbackAtSend.push_back(tun.getAdapterCallback());
        return m_out->send(frame);
    }
    bool handleConfig(const IpsecTlvMessage& msg, IpsecTunAdapter** t) override {
        ++configs;
        if (onConfig && !onConfig(msg))
            return false;
        *t = &tun;
        return true;
    }
    IpsecImpl* createEspEngine(IpsecEngineCallback* cb) override {
        if (failEngine) {
            DS_LOG("ipsec", 10, "ERROR:Unable to create new engine!");
            return nullptr;
        }
        if (recording) {
            recorded.reset(new RecordingImpl());
            recorded->deferSpi = deferSpi;
            return recorded.get();
        }
        if (noSpi) {
            m_engine = new NoSpiEngine(cb);
            return m_engine;
        }
        return IpsecClientTunnel::createEspEngine(cb);
    }
    void releaseEspEngine(IpsecImpl* e) override {
        IpsecClientTunnel::releaseEspEngine(e);
        if (e && e == recorded.get())
            recorded.reset();
    }
    // An engine whose SPI table is full.
    struct NoSpiEngine : IpsecQxEngine {
        using IpsecQxEngine::IpsecQxEngine;
        uint32_t reserveSpi(const TLVMessage*) override {
            errno = ENOSPC;
            return 0;
        }
    };

    RecordingTun tun;
    int configs = 0;
    bool failEngine = false;
    bool noSpi = false;
    bool recording = false;  // a RecordingImpl instead of an engine
    bool deferSpi = false;   // its SPIs come later, as kEventSpiReserved
    std::unique_ptr<RecordingImpl> recorded;
    std::function<bool(const IpsecTlvMessage&)> onConfig;
    // The tun device's callback when each frame was sent.
    std::vector<IpsecTunAdapterCallback*> callbackAtSend;

private:
    PipeEnd* m_out;
};

// A UDP relay in the loop: the client talks to its front socket
// (127.0.0.1:port), it forwards to the gateway from its back socket and
// back again. What it does with each datagram is up to the test.
class UdpRelay : public DsIoHandler {
public:
    enum Mode { kPass, kDrop, kSwapPairs, kDuplicate };

    // The gateway listens on the same port as the relay's front, on
    // gatewayAddr.
    explicit UdpRelay(const char* gatewayAddr) {
        m_front = boundUdp(inet("127.0.0.1", 0), &port);
        m_gateway = inet(gatewayAddr, port);
        rebind();
        m_frontHandle.registerFd(m_front);
    }
    ~UdpRelay() override {
        m_frontHandle.unregister();
        m_backHandle.unregister();
        close(m_front);
        close(m_back);
    }
    // A new back socket: the gateway sees the client come from a new port,
    // as after a NAT re-mapping.
    void rebind() {
        if (m_back >= 0) {
            m_backHandle.unregister();
            close(m_back);
        }
        m_back = boundUdp(inet("127.0.0.1", 0), &backPort);
        m_backHandle.registerFd(m_back);
    }
    bool handleIo(DsIoHandle* h) override {
        const bool fromClient = h == &m_frontHandle;
        const int fd = fromClient ? m_front : m_back;
        for (;;) {
            uint8_t buf[4096];
            sockaddr_in from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0)
                break;
            if (fromClient)
                m_client = from;
            forward(Bytes(buf, buf + n), fromClient);
        }
        return true;
    }
    Mode mode = kPass;
    uint16_t port = 0;      // front
    uint16_t backPort = 0;  // seen by the gateway
    int forwarded = 0;
    int dropped = 0;

private:
    void forward(const Bytes& d, bool toGateway) {
        if (mode == kDrop) {
            ++dropped;
            return;
        }
        if (mode == kSwapPairs) {
            Bytes& held = toGateway ? m_heldUp : m_heldDown;
            if (held.empty()) {
                held = d;
                return;
            }
            send(d, toGateway);
            send(held, toGateway);
            held.clear();
            return;
        }
        send(d, toGateway);
        if (mode == kDuplicate)
            send(d, toGateway);
    }
    void send(const Bytes& d, bool toGateway) {
        ++forwarded;
        const int fd = toGateway ? m_back : m_front;
        const sockaddr_in& to = toGateway ? m_gateway : m_client;
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    sockaddr_in m_gateway;
    sockaddr_in m_client = {};
    int m_front = -1;
    int m_back = -1;
    DsIoHandle m_frontHandle{this};
    DsIoHandle m_backHandle{this};
    Bytes m_heldUp, m_heldDown;
};

// The loop, the pipe, the client and (once started) the gateway.
class KmpPairRig : public ::testing::Test {
protected:
    LoopClockHook clockHook;
    CapturedLog log;
    DsIoDispatcher loop;
    PipeEnd toGateway, toClient;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<kmprig::TestGatewayTunnel> gateway;
    std::unique_ptr<UdpRelay> relay;
    RecordingTun gatewayTun;
    kmprig::GatewayConfig config;
    uint16_t gatewayPort = 0;
    int spiTableAtStart = 0;
    // Makes the gateway's tunnel (default: a TestGatewayTunnel).
    std::function<kmprig::TestGatewayTunnel*(kmprig::TestGatewayTunnel::SendFn)> makeGateway;

    ipsectest::LoopPass spin;

    void SetUp() override {
        spiTableAtStart = g_inSaMap.count();
        client.reset(new TestClient(&toGateway));
        client->setLocalAddr(inet("127.0.0.1", 43210));
        // A free port on 127.0.0.2 for the gateway's engine.
        const int fd = boundUdp(inet("127.0.0.2", 0), &gatewayPort);
        ASSERT_GE(fd, 0);
        close(fd);
        client->setRemoteAddr(inet("127.0.0.2", 4500));
        config.esp.port = gatewayPort;
        toClient.deliver = [this](const uint8_t* p, size_t n) {
            return client ? client->receiveFromQxp(p, n) : n;
        };
        toGateway.deliver = [this](const uint8_t* p, size_t n) {
            return gateway ? gateway->receiveFromQxp(p, n) : n;
        };
    }
    void TearDown() override {
        gateway.reset();
        client.reset();
        relay.reset();
        settle();
        EXPECT_EQ(g_inSaMap.count(), spiTableAtStart) << "SPI table";
        EXPECT_EQ(IpsecUdpSocket::socketCount(), 0);
    }

    // The client reaches the gateway's ESP port through the relay.
    void useRelay() {
        relay.reset(new UdpRelay("127.0.0.2"));
        client->setRemoteAddr(inet("127.0.0.1", 4500));
        config.esp.port = relay->port;
    }

    // A new gateway tunnel (as on a new QXP connection) that sends its
    // connect message.
    void startGateway() {
        kmprig::TestGatewayTunnel::SendFn send = [this](TLVBuffer& f) {
            return toClient.send(f);
        };
        gateway.reset(makeGateway ? makeGateway(send) : new kmprig::TestGatewayTunnel(send));
        gateway->setLocalAddr(inet("127.0.0.2", 0));
        sockaddr_in learn = {};
        learn.sin_family = AF_INET;
        gateway->setRemoteAddr(learn);
        gateway->setTunAdapter(&gatewayTun);
        gateway->init(kmprig::buildGatewayConfig(config));
    }

    void pass() { spin.run(loop); }
    // Enough passes for frames and datagrams in flight to arrive.
    void settle(int passes = 12) {
        for (int i = 0; i < passes; ++i)
            pass();
    }
    // Moves the clock on second by second, settling after each.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            ++LoopClock::now;
            settle();
        }
    }

    IpsecQxEngine* clientEngine() const { return static_cast<IpsecQxEngine*>(client->engine()); }
    IpsecQxEngine* gatewayEngine() const {
        return gateway ? static_cast<IpsecQxEngine*>(gateway->engine()) : nullptr;
    }

    // One packet each way through the tunnel, as the tun devices read
    // them (the client's first); true when both arrived unchanged.
    bool exchangePackets(uint8_t seed) {
        const Bytes up = innerPacket(200, seed), down = innerPacket(300, seed + 1);
        client->tun.packets.clear();
        gatewayTun.packets.clear();
        TLVBuffer a = bufferOf(up), b = bufferOf(down);
        client->tun.receiveFromTun(a);
        client->tun.flushToCallback();
        // The gateway may have to learn the client's address from it.
        settle();
        gatewayTun.receiveFromTun(b);
        gatewayTun.flushToCallback();
        settle();
        return gatewayTun.packets.size() == 1 && gatewayTun.packets[0] == up &&
               client->tun.packets.size() == 1 && client->tun.packets[0] == down;
    }

    // Brings the tunnel to ESP mode on both ends.
    void bringUpEsp() {
        startGateway();
        settle();
        ASSERT_EQ(toClient.count(KMP_MSG_CONNECT), 1);
        ASSERT_EQ(toGateway.count(KMP_MSG_KEY_EXCHANGE), 1);
        advance(1);
        ASSERT_TRUE(client->isInEspMode());
        ASSERT_TRUE(gateway->isInEspMode());
    }
};

}  // namespace kmptest
