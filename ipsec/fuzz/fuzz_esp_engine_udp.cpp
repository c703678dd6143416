// libFuzzer target: datagrams into IpsecQxEngine::dispatchUdp against
// engines with installed SAs of every allowed row (AES-128/256-CBC x
// HMAC-MD5/SHA1-96 x no compression/LZO/deflate, replay on), each learning
// its peer from valid packets. An independent copy of each inbound SA
// decides what must be accepted; the run stops when the engine disagrees:
// only what decapsulated reaches the tun device, and the window and the
// learned peer move only for accepted packets.
//
// Input: records of [flags][length, 2 bytes big-endian][bytes]. flags bits
// 0-3 pick the engine; bit 5 the sender (one of two sockets of ours, so
// that echoed keep-alives stay here). Bit 4 set: a datagram built with the
// peer's SA (first byte: bit 7 resends one of the engine's last eight
// built datagrams, bit 0 stretches the payload so it compresses; the rest
// is the inner payload, none = a keep-alive). Bit 4 clear: the bytes as
// they are, with the engine's SPI written over the first four when bit 6
// is set.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipsec/fuzz/fuzz_loop.h"
#include "ipsec/qx_engine.h"
#include "ipsec/tests/test_sa.h"
#include "ipsec/udp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CountingTun : IpsecTunAdapter {
    bool sendToTun(TLVBuffer& p) override {
        ++count;
        last.assign(p.data(), p.data() + p.size());
        return true;
    }
    size_t count = 0;
    Bytes last;
};

struct QuietCallback : IpsecEngineCallback {
    bool handleIpsecEvent(uint32_t, IpsecEngineEvent, TLVBuffer&) override { return true; }
};

struct Sink {
    Sink() {
        uint16_t port = 0;
        addr = ipsectest::inet("127.0.0.1", 0);
        fd = ipsectest::boundUdp(addr, &port);
        addr.sin_port = htons(port);
    }
    // Keeps echoed keep-alives from piling up.
    void drain() {
        char buf[2048];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    int fd = -1;
    sockaddr_in addr = {};
};

struct Rig {
    IpsecQxEngine* engine;
    CountingTun tun;
    IpsecQxSA* shadow;  // decides what the engine must accept
    IpsecQxSA* peer;    // builds valid datagrams
    uint32_t spi;
    Bytes history[8];
    unsigned historyNext = 0;
};

struct World : ipsecfuzz::FuzzLoop {
    World() {
        int n = 0;
        for (uint8_t cipher : {2, 5})
            for (uint8_t hmac : {1, 2})
                for (uint8_t compr : {0, 1, 2}) {
                    IpsecSaParams p{};
                    p.localAddr = htonl(INADDR_LOOPBACK);
                    p.cipherId = cipher;
                    p.hmacId = hmac;
                    p.comprId = compr;
                    p.replay = 1;
                    p.idleSeconds = 5;
                    // Half answer keep-alives, half only note them.
                    p.keepAliveRetries = n % 2 ? 0 : 5;
                    Rig& r = rigs[n++];
                    r.engine = new IpsecQxEngine(&callback);
                    r.engine->setTunAdapter(&r.tun);
                    r.engine->addSpdEntry(1, nullptr, 0, p);
                    r.spi = r.engine->reserveSpi(nullptr);
                    FUZZ_CHECK(r.engine->addSadEntry(1, p, r.spi, kTestKeys, htonl(0x100u + n),
                                                     kTestKeys));
                    r.shadow = new IpsecQxSA(kIpsecOutbound, p, r.spi, kTestKeys, nullptr);
                    r.peer = new IpsecQxSA(kIpsecOutbound, p, r.spi, kTestKeys, nullptr);
                }
    }
    Rig* rigOf(const Bytes& d) {
        if (d.size() < 4)
            return nullptr;
        for (Rig& r : rigs)
            if (memcmp(d.data(), &r.spi, 4) == 0)
                return &r;
        return nullptr;
    }

    static const int kRigs = 12;
    QuietCallback callback;
    Rig rigs[kRigs];
    Sink sinks[2];
};

World& world() {
    static World* w = new World();
    return *w;
}

Bytes build(Rig& r, const uint8_t* p, size_t n) {
    if (n && (p[0] & 0x80)) {
        const Bytes& old = r.history[p[0] & 7];
        if (!old.empty())
            return old;
    }
    Bytes inner;
    if (n > 1) {
        inner.assign(p + 1, p + n);
        if (p[0] & 1)
            while (inner.size() < 1200)
                inner.insert(inner.end(), p + 1, p + n);
    } else {
        inner.push_back(0);  // a keep-alive
    }
    Bytes esp(IpsecQxSA::kEspBufferSize);
    esp.resize(r.peer->encapsulate(esp.data(), inner.data(), inner.size()));
    if (!esp.empty()) {
        r.history[r.historyNext] = esp;
        r.historyNext = (r.historyNext + 1) % 8;
    }
    return esp;
}

void offer(World& w, const Bytes& datagram, const sockaddr_in& from) {
    Rig* target = w.rigOf(datagram);
    size_t counts[World::kRigs];
    uint32_t seqs[World::kRigs], bitmaps[World::kRigs];
    for (int i = 0; i < World::kRigs; ++i) {
        counts[i] = w.rigs[i].tun.count;
        seqs[i] = w.rigs[i].engine->inboundSA()->sequence();
        bitmaps[i] = w.rigs[i].engine->inboundSA()->replayBitmap();
    }
    sockaddr_in peerBefore = {};
    int expected = -1;
    Bytes plain(IpsecQxSA::kEspBufferSize);
    if (target) {
        peerBefore = target->engine->peerAddress();
        expected = target->shadow->decapsulate(plain.data(), datagram.data(), datagram.size());
    }

    TLVBuffer buf;
    if (!datagram.empty())
        buf.append(datagram.data(), static_cast<unsigned>(datagram.size()));
    IpsecQxEngine::dispatchUdp(buf, from);

    for (int i = 0; i < World::kRigs; ++i) {
        Rig& r = w.rigs[i];
        FUZZ_CHECK(r.engine->inboundSA()->sequence() ==
                   (&r == target ? r.shadow->sequence() : seqs[i]));
        FUZZ_CHECK(r.engine->inboundSA()->replayBitmap() ==
                   (&r == target ? r.shadow->replayBitmap() : bitmaps[i]));
        if (&r != target || expected < 0) {
            FUZZ_CHECK(r.tun.count == counts[i]);
            continue;
        }
        plain.resize(static_cast<size_t>(expected));
        if (plain == Bytes{0}) {
            FUZZ_CHECK(r.tun.count == counts[i]);
        } else {
            FUZZ_CHECK(r.tun.count == counts[i] + 1);
            FUZZ_CHECK(r.tun.last == plain);
        }
    }
    if (target) {
        const sockaddr_in& now = target->engine->peerAddress();
        const sockaddr_in& want = expected >= 0 ? from : peerBefore;
        FUZZ_CHECK(now.sin_addr.s_addr == want.sin_addr.s_addr && now.sin_port == want.sin_port);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t flags = data[pos];
        size_t len = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos)
            len = size - pos;
        const uint8_t* bytes = data + pos;
        pos += len;

        Rig& r = w.rigs[(flags & 0x0F) % World::kRigs];
        const Sink& sender = w.sinks[(flags >> 5) & 1];
        Bytes datagram;
        if (flags & 0x10) {
            datagram = build(r, bytes, len);
        } else {
            datagram.assign(bytes, bytes + len);
            if ((flags & 0x40) && datagram.size() >= 4)
                memcpy(datagram.data(), &r.spi, 4);
        }
        offer(w, datagram, sender.addr);
    }
    for (Sink& s : w.sinks)
        s.drain();
    return 0;
}
