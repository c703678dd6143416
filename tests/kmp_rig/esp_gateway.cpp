// A test gateway built on the gateway roles: it accepts KMP connections
// over TCP (one at a time; a new one replaces the old, as a QXP reconnect
// does), makes a TestGatewayTunnel for each, offers ESP as configured and
// routes packets between its own tun device and the client.
//
//   kmp_esp_gateway --listen ADDR[:PORT] --esp-addr ADDR --tun-addr A/P
//                   [--tun NAME] [--client-addr A] [--route A/P]...
//                   [--offer key=value,...] [--log-level N]
//
// --offer takes cipher, hmac, compr, port, rekeybytes, lifetime, idle,
// retries, replay, copytos and offer=0 (no ESP). It prints "PORT <tcp>"
// when it listens. Commands on standard input: "status" (prints "STATUS
// esp=0|1 engine=0|1 ssl=0|1 rekeys=N started=N peer=A:P clients=N"),
// "rekey", "quit" or the end of input.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "ipsec/qx_engine.h"
#include "tests/kmp_rig/cidr_text.h"
#include "tests/kmp_rig/gateway_config.h"
#include "tests/kmp_rig/gateway_tunnel.h"
#include "tests/kmp_rig/kmp_stream.h"
#include "tests/kmp_rig/program_log.h"
#include "tests/kmp_rig/tun_device.h"
#include "tests/support/program_io.h"

using namespace kmprig;

namespace {

// Accepts KMP connections; the newest one has the tunnel.
class Gateway : public DsIoHandler {
public:
    Gateway(int listenFd, TestTunDevice* tun, const GatewayConfig& config, sockaddr_in espAddr)
        : m_listen(listenFd), m_tun(tun), m_config(config), m_espAddr(espAddr) {
        m_handle.registerFd(listenFd);
    }
    ~Gateway() override {
        drop();
        m_handle.unregister();
        close(m_listen);
    }

    bool handleIo(DsIoHandle*) override {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return true;
        drop();
        ++m_clients;
        m_tunnel.reset(new TestGatewayTunnel([this](TLVBuffer& f) {
            return m_stream && m_stream->send(f);
        }));
        m_stream.reset(new KmpStream(
            fd, [this](const uint8_t* p, size_t n) { return m_tunnel->receiveFromQxp(p, n); },
            [this] { m_closed.notify(); }));
        m_tunnel->setLocalAddr(m_espAddr);
        sockaddr_in learn = {};
        learn.sin_family = AF_INET;
        m_tunnel->setRemoteAddr(learn);
        m_tunnel->setTunAdapter(m_tun);
        m_tunnel->init(buildGatewayConfig(m_config));
        return true;
    }
    // The connection ended: the tunnel goes with it (after the loop's call).
    bool handleNotification(DsIoNotification*) override {
        drop();
        return true;
    }
    const char* getName() override { return "Gateway"; }

    void rekey() {
        if (m_tunnel)
            m_tunnel->rekey();
    }
    void status() {
        TestGatewayTunnel* t = m_tunnel.get();
        char peer[64] = "-";
        if (t && t->engine()) {
            const sockaddr_in& p = static_cast<IpsecQxEngine*>(t->engine())->peerAddress();
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &p.sin_addr, a, sizeof a);
            snprintf(peer, sizeof peer, "%s:%d", a, ntohs(p.sin_port));
        }
        printf("STATUS esp=%d engine=%d ssl=%d rekeys=%u started=%d peer=%s clients=%d\n",
               t && t->isInEspMode() ? 1 : 0, t && t->engine() ? 1 : 0,
               t && t->sslOnlyMode() ? 1 : 0, t ? t->rekeyCount() : 0,
               t ? t->rekeysStarted : 0, peer, m_clients);
        fflush(stdout);
    }

private:
    void drop() {
        m_closed.cancel();
        if (m_tunnel)
            m_tunnel->setTunAdapter(nullptr);
        m_tunnel.reset();
        m_stream.reset();
    }

    int m_listen;
    DsIoHandle m_handle{this};
    DsIoNotification m_closed{this};
    TestTunDevice* m_tun;
    GatewayConfig m_config;
    sockaddr_in m_espAddr;
    std::unique_ptr<TestGatewayTunnel> m_tunnel;
    std::unique_ptr<KmpStream> m_stream;
    int m_clients = 0;
};

int usage() {
    fprintf(stderr, "usage: kmp_esp_gateway --listen ADDR[:PORT] --esp-addr ADDR --tun-addr A/P "
                    "[--tun NAME] [--client-addr A] [--route A/P]... [--offer k=v,...] "
                    "[--log-level N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, espAddr, tunName = "qxgw0", offer;
    uint32_t tunAddr = 0;
    int tunPrefix = 0, logLevel = 30;
    GatewayConfig config;
    config.routes.clear();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        uint32_t addr;
        int prefix;
        if (a == "--listen") listen = v;
        else if (a == "--esp-addr") espAddr = v;
        else if (a == "--tun") tunName = v;
        else if (a == "--offer") offer = v;
        else if (a == "--log-level") logLevel = atoi(v.c_str());
        else if (a == "--tun-addr" && parseCidr(v, &tunAddr, &tunPrefix)) {
        } else if (a == "--client-addr" && parseCidr(v + "/32", &addr, &prefix)) {
            config.clientAddr = addr;
        } else if (a == "--route" && parseCidr(v, &addr, &prefix)) {
            config.routes.push_back({addr, maskOf(prefix)});
        } else {
            return usage();
        }
    }
    std::string why;
    if (listen.empty() || espAddr.empty() || !tunAddr || !parseEspOffer(offer, &config.esp, &why))
        return usage();
    config.netmask = maskOf(tunPrefix);
    sockaddr_in listenAddr = {}, esp = {};
    listenAddr.sin_family = esp.sin_family = AF_INET;
    const size_t colon = listen.find(':');
    listenAddr.sin_port = htons(colon == std::string::npos
                                    ? 0
                                    : static_cast<uint16_t>(atoi(listen.c_str() + colon + 1)));
    if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &listenAddr.sin_addr) != 1 ||
        inet_pton(AF_INET, espAddr.c_str(), &esp.sin_addr) != 1)
        return usage();

    signal(SIGPIPE, SIG_IGN);
    openProgramLog("kmp_esp_gateway", logLevel);
    {
        DsIoDispatcher loop;
        std::unique_ptr<TestTunDevice> tun(TestTunDevice::create(tunName, &why));
        if (!tun || !tun->configure(tunAddr, tunPrefix, 1400, &why)) {
            fprintf(stderr, "kmp_esp_gateway: tun device: %s\n", why.c_str());
            return 1;
        }
        uint16_t port = 0;
        const int fd = KmpStream::listenOn(listenAddr, &port);
        if (fd < 0) {
            fprintf(stderr, "kmp_esp_gateway: cannot listen on %s\n", listen.c_str());
            return 1;
        }
        Gateway gateway(fd, tun.get(), config, esp);
        printf("PORT %u\n", port);
        fflush(stdout);
        bool done = false;
        qxprog::LineInput input(0, [&](const std::string& line, bool eof) {
            if (eof || line == "quit")
                done = true;
            else if (line == "status")
                gateway.status();
            else if (line == "rekey")
                gateway.rekey();
        });
        while (!done && loop.dispatchEvent()) {
        }
    }
    DSLogSetDefault(nullptr);
    return 0;
}
