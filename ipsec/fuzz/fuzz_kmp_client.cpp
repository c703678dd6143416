// libFuzzer target: bytes from the QXP connection into a client tunnel's
// receiveFromQxp, in each state of the tunnel. Nothing may stop the
// program, receiveFromQxp never reports more bytes than it was given, the
// SPI table holds at most the tunnel's one reservation beyond what it held
// before, and once the tunnel is gone the table and the socket table are
// as they were.
//
// Input: [state][chunk][bytes...]. state bits 0-1: fresh, ESP pending
// (after a valid connect message with an offer), ESP mode (the same with
// keep-alive retries 0, switched), SSL-only; bit 2: sendToQxp fails; bit
// 3: handleConfig refuses. The bytes are offered in pieces of chunk + 1
// bytes, the unconsumed tail kept as a transport keeps it. The tunnel's
// exchange id is 1 once a conversation is open.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipsec/client_tunnel.h"
#include "ipsec/esp.h"
#include "ipsec/fuzz/fuzz_loop.h"
#include "ipsec/udp_socket.h"
#include "tests/kmp_rig/gateway_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ipsecfuzz::NullTun;

class FuzzClient : public IpsecClientTunnel {
public:
    ~FuzzClient() override { setTunAdapter(nullptr); }
    bool sendToQxp(TLVBuffer&) override { return sendOk; }
    bool handleConfig(const IpsecTlvMessage&, IpsecTunAdapter** t) override {
        if (!configOk)
            return false;
        *t = &tun;
        return true;
    }
    NullTun tun;
    bool sendOk = true;
    bool configOk = true;
};

struct World : ipsecfuzz::FuzzLoop {
    World() {
        for (int retries : {5, 0}) {
            kmprig::GatewayConfig c;
            c.esp.port = 9;  // the discard port: nothing answers
            c.esp.retries = retries;
            IpsecTlvMessage m = kmprig::buildGatewayConfig(c);
            m.addGroup(KMP_GRP_SA_INFO);
            const uint8_t spi[4] = {0x10, 0x20, 0x30, 0x40};
            uint8_t keys[64];
            for (int i = 0; i < 64; ++i)
                keys[i] = static_cast<uint8_t>(i * 13);
            m.addValue(KMP_SA_SPI, 4, spi);
            m.addValue(KMP_SA_NONCE, 64, keys);
            Bytes payload(m.getPacket().data(), m.getPacket().data() + m.getPacket().size());
            offers.push_back(ipsectest::frameOf(KMP_MSG_CONNECT, payload, 0x55, 0));
        }
    }
    std::vector<Bytes> offers;  // retries 5, retries 0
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
    const bool sendsFail = data[0] & 4, configRefused = data[0] & 8;
    const size_t chunk = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;
    {
        FuzzClient client;
        sockaddr_in local = {}, remote = {};
        local.sin_family = remote.sin_family = AF_INET;
        local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(4500);
        client.setLocalAddr(local);
        client.setRemoteAddr(remote);
        if (state == 3)
            client.setSslOnlyMode(true);
        if (state == 1 || state == 2) {
            const Bytes& offer = w.offers[state == 2 ? 1 : 0];
            FUZZ_CHECK(client.receiveFromQxp(offer.data(), offer.size()) == offer.size());
            w.pass();
            FUZZ_CHECK(state != 2 || client.isInEspMode());
        }
        client.sendOk = !sendsFail;
        client.configOk = !configRefused;

        Bytes pending;
        for (size_t off = 0; off < size; off += chunk) {
            const size_t n = off + chunk <= size ? chunk : size - off;
            pending.insert(pending.end(), data + off, data + off + n);
            const size_t used = client.receiveFromQxp(pending.data(), pending.size());
            FUZZ_CHECK(used <= pending.size());
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
            FUZZ_CHECK(g_inSaMap.count() <= table + 2);
            if (pending.size() > 4096)
                break;  // a transport would give up on a frame this long
        }
        w.pass();
    }
    w.pass();
    FUZZ_CHECK(g_inSaMap.count() == table);
    FUZZ_CHECK(IpsecUdpSocket::socketCount() == sockets);
    return 0;
}
