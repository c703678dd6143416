// libFuzzer target: any message into the gateway role, and any buffer into
// handleNewMapping, in each state of the role. Nothing may stop the
// program, the SPI table holds at most the role's reservations beyond what
// it held before, and once the tunnel is gone both tables are as they were.
//
// Input: [state][op][bytes...]. state bits 0-1: offer sent (key exchange
// pending), SAs installed, SSL-only (no offer), ESP mode (installed and
// switched); bit 2: sends fail. op bit 0: the bytes go to handleNewMapping,
// else to receiveFromQxp as a byte stream (the role's exchange id is 1);
// bit 1: a rekey is started first.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/dsio.h"
#include "ipsec/esp.h"
#include "ipsec/udp_socket.h"
#include "tests/kmp_rig/gateway_config.h"
#include "tests/kmp_rig/gateway_tunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

#define CHECK(c)              \
    do {                      \
        if (!(c))             \
            __builtin_trap(); \
    } while (0)

struct NullTun : IpsecTunAdapter {
    bool sendToTun(TLVBuffer&) override { return true; }
};

struct Spinner : DsIoHandler {
    bool handleNotification(DsIoNotification*) override { return true; }
};

Bytes frame(unsigned type, const IpsecTlvMessage& m, unsigned receiver) {
    const TLVBuffer& p = m.getPacket();
    Bytes f(20 + p.size(), 0);
    const uint32_t t = htonl(type), len = htonl(p.size()), sender = 0x66;
    memcpy(&f[4], &t, 4);
    memcpy(&f[8], &sender, 4);
    memcpy(&f[12], &receiver, 4);
    memcpy(&f[16], &len, 4);
    if (p.size())
        memcpy(&f[20], p.data(), p.size());
    return f;
}

struct World {
    World() {
        DsIoSetClockForTesting([] { return DsIoTime(1000); });
        loop = new DsIoDispatcher();
        spin = new DsIoNotification(&spinner);
        // A free port on 127.0.0.1 for the gateway's engine.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        offer.esp.port = ntohs(a.sin_port);
        noOffer.esp.offer = false;
        IpsecTlvMessage answer;
        answer.addGroup(KMP_GRP_SA_INFO);
        const uint8_t spi[4] = {0x0a, 0x0b, 0x0c, 0x0d};
        uint8_t keys[64];
        for (int i = 0; i < 64; ++i)
            keys[i] = static_cast<uint8_t>(i * 7);
        answer.addValue(KMP_SA_SPI, 4, spi);
        answer.addValue(KMP_SA_NONCE, 64, keys);
        answerFrame = frame(KMP_MSG_KEY_EXCHANGE, answer, 1);
        IpsecTlvMessage esp;
        esp.addGroup(KMP_GRP_INFO);
        esp.addInt8(KMP_INFO_MODE, 1);
        switchFrame = frame(KMP_MSG_INFO, esp, 1);
    }
    void pass() {
        spin->notify();
        loop->dispatchEvent();
    }
    DsIoDispatcher* loop;
    Spinner spinner;
    DsIoNotification* spin;
    kmprig::GatewayConfig offer, noOffer;
    Bytes answerFrame, switchFrame;
};

World& world() {
    static World* w = new World();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    World& w = world();
    const int table = g_inSaMap.count();
    const int sockets = IpsecUdpSocket::socketCount();
    const uint8_t state = data[0] & 3;
    const bool sendsFail = data[0] & 4;
    const uint8_t op = data[1];
    data += 2;
    size -= 2;
    {
        NullTun tun;
        bool sendOk = true;
        kmprig::TestGatewayTunnel gw([&](TLVBuffer&) { return sendOk; });
        sockaddr_in local = {}, learn = {};
        local.sin_family = learn.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        gw.setLocalAddr(local);
        gw.setRemoteAddr(learn);
        gw.setTunAdapter(&tun);
        gw.init(kmprig::buildGatewayConfig(state == 2 ? w.noOffer : w.offer));
        if (state == 1 || state == 3) {
            CHECK(gw.receiveFromQxp(w.answerFrame.data(), w.answerFrame.size()) ==
                  w.answerFrame.size());
            w.pass();
        }
        if (state == 3) {
            gw.receiveFromQxp(w.switchFrame.data(), w.switchFrame.size());
            CHECK(gw.isInEspMode());
        }
        sendOk = !sendsFail;
        if (op & 2)
            gw.rekey();
        if (op & 1) {
            TLVBuffer b(data, static_cast<unsigned>(size));
            gw.handleNewMapping(b);
        } else {
            CHECK(gw.receiveFromQxp(data, size) <= size);
        }
        CHECK(g_inSaMap.count() <= table + 2);
        w.pass();
        gw.setTunAdapter(nullptr);
    }
    w.pass();
    CHECK(g_inSaMap.count() == table);
    CHECK(IpsecUdpSocket::socketCount() == sockets);
    return 0;
}
