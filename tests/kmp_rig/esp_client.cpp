// A small client test program: the client tunnel over a TCP connection to
// the test gateway (the KMP frames as QXP would carry them), with a real
// tun device configured from the gateway's connect message. It stands in
// for the service inside the test namespaces.
//
//   kmp_esp_client --gateway ADDR:PORT [--esp-peer ADDR] [--tun NAME]
//                  [--ssl-only] [--log-level N]
//
// Commands on standard input: "status" (prints "STATUS esp=0|1 engine=0|1
// ssl=0|1 rekeys=N tun=NAME"), "reconnect" (a new KMP connection, as after
// a QXP reconnect), "quit" or the end of input. Prints "READY" once the
// first connect message configured the tun device.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/tlv.h"
#include "ipsec/client_tunnel.h"
#include "tests/kmp_rig/kmp_stream.h"
#include "tests/kmp_rig/program_log.h"
#include "tests/kmp_rig/tun_device.h"
#include "tests/support/program_io.h"

using namespace kmprig;

namespace {

// espPeer stays all zero unless --esp-peer parses, and connect() takes a zero address to mean the
// gateway's address.
struct Options {
    sockaddr_in gateway = {};
    sockaddr_in espPeer = {};
    std::string tun = "qxtun0";
    bool sslOnly = false;
    int logLevel = 30;
};

bool parseAddr(const std::string& text, sockaddr_in* out, bool withPort) {
    std::string host = text;
    int port = 0;
    if (withPort) {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        port = atoi(text.c_str() + colon + 1);
    }
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// A client tunnel whose QXP frames go over a KmpStream and whose packets go to a TestTunDevice
// made on the first connect message.
class Client : public IpsecClientTunnel {
public:
    explicit Client(const Options& o) : m_opt(o) {}
    // Detaches the tun adapter before m_tun is destroyed, then closes the stream while the tunnel
    // is still whole, since the stream's callbacks capture this.
    ~Client() override {
        setTunAdapter(nullptr);
        m_stream.reset();
    }

    // Replaces any earlier stream. The local ESP address is the TCP socket's local address with
    // port 0; the remote is the --esp-peer address if set, else the gateway's, always on
    // kKmpDefaultEspPort.
    bool connect() {
        m_stream.reset();
        const int fd = KmpStream::connectTo(m_opt.gateway);
        if (fd < 0) {
            fprintf(stderr, "kmp_esp_client: no connection to the gateway\n");
            return false;
        }
        sockaddr_in local = {};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        local.sin_port = 0;
        setLocalAddr(local);
        sockaddr_in peer = m_opt.espPeer.sin_addr.s_addr ? m_opt.espPeer : m_opt.gateway;
        peer.sin_port = htons(kKmpDefaultEspPort);
        setRemoteAddr(peer);
        // Received bytes go to receiveFromQxp; a close only prints CLOSED, and a new connection
        // waits for the "reconnect" command.
        m_stream.reset(new KmpStream(
            fd, [this](const uint8_t* p, size_t n) { return receiveFromQxp(p, n); },
            [] {
                printf("CLOSED\n");
                fflush(stdout);
            }));
        return true;
    }
    // The tunnel handles the loss of QXP first, then a new TCP connection is opened; if that fails
    // only an error is printed and no stream is left.
    void reconnect() {
        clientHandleDisconnect();
        connect();
    }

    // False while there is no stream, e.g. after a failed reconnect.
    bool sendToQxp(TLVBuffer& frame) override { return m_stream && m_stream->send(frame); }

    // Runs for each connect message and needs the IP address and netmask. Only the first message
    // creates, addresses and routes the tun device; later ones reuse it. The prefix is the mask's
    // popcount, so 0xffffff00 gives 24 whatever its byte order.
    bool handleConfig(const IpsecTlvMessage& msg, IpsecTunAdapter** tun) override {
        unsigned int addr = 0, mask = 0;
        if (!msg.getInt32(CFG_GRP_IP, CFG_IP_ADDR, addr) ||
            !msg.getInt32(CFG_GRP_IP, CFG_IP_NETMASK, mask))
            return false;
        if (!m_tun) {
            std::string why;
            m_tun.reset(TestTunDevice::create(m_opt.tun, &why));
            if (!m_tun || !m_tun->configure(addr, __builtin_popcount(mask), 1400, &why)) {
                fprintf(stderr, "kmp_esp_client: tun device: %s\n", why.c_str());
                return false;
            }
            const TLVGroup* g = msg.getGroup(CFG_GRP_ROUTES);
            // Each include route is 8 bytes, address then mask in network order; values of another
            // length are skipped, and a route the device refuses is only reported.
            for (const TLVAttr* a = msg.firstValue(g, CFG_ROUTES_INCLUDE); a;
                 a = msg.nextValue(g, a, CFG_ROUTES_INCLUDE)) {
                uint8_t v[8];
                if (msg.getValue(a, v, 8) != 8)
                    continue;
                uint32_t dst, m;
                memcpy(&dst, v, 4);
                memcpy(&m, v + 4, 4);
                if (!m_tun->addRoute(ntohl(dst), ntohl(m), &why))
                    fprintf(stderr, "kmp_esp_client: route: %s\n", why.c_str());
            }
            // Printed once, on the message that created the device.
            printf("READY\n");
            fflush(stdout);
        }
        *tun = m_tun.get();
        return true;
    }

    void status() {
        printf("STATUS esp=%d engine=%d ssl=%d rekeys=%u tun=%s\n", isInEspMode() ? 1 : 0,
               engine() ? 1 : 0, sslOnlyMode() ? 1 : 0, rekeyCount(),
               m_tun ? m_tun->name().c_str() : "-");
        fflush(stdout);
    }

private:
    Options m_opt;
    std::unique_ptr<KmpStream> m_stream;
    std::unique_ptr<TestTunDevice> m_tun;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag at the end gets "", so --gateway or --esp-peer with a missing or bad address
        // falls through to the usage message.
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--gateway" && parseAddr(v, &o.gateway, true)) ++i;
        else if (a == "--esp-peer" && parseAddr(v, &o.espPeer, false)) ++i;
        else if (a == "--tun") o.tun = argv[++i];
        else if (a == "--log-level") o.logLevel = atoi(argv[++i]);
        else if (a == "--ssl-only") o.sslOnly = true;
        else {
            fprintf(stderr, "usage: kmp_esp_client --gateway ADDR:PORT [--esp-peer ADDR] "
                            "[--tun NAME] [--ssl-only] [--log-level N]\n");
            return 2;
        }
    }
    // Ignored so that a write to a closed KMP connection returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    openProgramLog("kmp_esp_client", o.logLevel);
    {
        DsIoDispatcher loop;
        Client client(o);
        // Set before connect so the mode is in place before any frame arrives.
        client.setSslOnlyMode(o.sslOnly);
        if (!client.connect())
            return 1;
        bool done = false;
        qxprog::LineInput input(0, [&](const std::string& line, bool eof) {
            if (eof || line == "quit")
                done = true;
            else if (line == "status")
                client.status();
            else if (line == "reconnect")
                client.reconnect();
        });
        // Runs until quit, the end of input, or dispatchEvent returns false.
        while (!done && loop.dispatchEvent()) {
        }
    }
    // After the scope, so the loop, client and tun device are gone before the default log is
    // cleared.
    DSLogSetDefault(nullptr);
    return 0;
}
