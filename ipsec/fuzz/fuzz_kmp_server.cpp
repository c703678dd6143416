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

#include "ipsec/esp.h"
#include "ipsec/fuzz/fuzz_loop.h"
#include "ipsec/udp_socket.h"
#include "tests/kmp_rig/gateway_config.h"
#include "tests/kmp_rig/gateway_tunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ipsecfuzz::NullTun;

Bytes frame(unsigned type, const IpsecTlvMessage& m, unsigned receiver) {
    const TLVBuffer& p = m.getPacket();
    return ipsectest::frameOf(type, Bytes(p.data(), p.data() + p.size()), 0x66, receiver);
}

struct World : ipsecfuzz::FuzzLoop {
    World() {
        // A free port on 127.0.0.1 for the gateway's engine.
        uint16_t port = 0;
        close(ipsectest::boundUdp(ipsectest::inet("127.0.0.1", 0), &port));
        offer.esp.port = port;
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
            FUZZ_CHECK(gw.receiveFromQxp(w.answerFrame.data(), w.answerFrame.size()) ==
                       w.answerFrame.size());
            w.pass();
        }
        if (state == 3) {
            gw.receiveFromQxp(w.switchFrame.data(), w.switchFrame.size());
            FUZZ_CHECK(gw.isInEspMode());
        }
        sendOk = !sendsFail;
        if (op & 2)
            gw.rekey();
        if (op & 1) {
            TLVBuffer b(data, static_cast<unsigned>(size));
            gw.handleNewMapping(b);
        } else {
            FUZZ_CHECK(gw.receiveFromQxp(data, size) <= size);
        }
        FUZZ_CHECK(g_inSaMap.count() <= table + 2);
        w.pass();
        gw.setTunAdapter(nullptr);
    }
    w.pass();
    FUZZ_CHECK(g_inSaMap.count() == table);
    FUZZ_CHECK(IpsecUdpSocket::socketCount() == sockets);
    return 0;
}
