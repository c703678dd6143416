// The baseline of the tunnel benchmark: a minimal single-threaded tun <->
// UDP ESP forwarder. One poll loop, one system call per packet each way
// (read, sendto; recvfrom, write), the landed ESP codec on raw memory, keys
// given on the command line (no key management). Nothing else: no
// batching, no keep-alives, no timers.
//
//   naive_esp_fwd --tun NAME --tun-addr A/P --local ADDR:PORT --remote ADDR:PORT
//                 --cipher ID --hmac ID --spi-in HEX --spi-out HEX
//                 --keys-in HEX --keys-out HEX
//
// Prints "READY" once the device is up; ends on SIGTERM or the end of its
// standard input. Runs inside the benchmark's namespaces only.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "ipsec/esp.h"
#include "tests/kmp_rig/tun_device.h"

namespace {

volatile sig_atomic_t g_stop = 0;

std::vector<uint8_t> fromHex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

bool parseAddr(const std::string& text, sockaddr_in* a) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tunName = "qxfwd0", tunAddr;
    sockaddr_in local = {}, remote = {};
    int cipher = 2, hmac = 2;
    uint32_t spiIn = 0, spiOut = 0;
    std::vector<uint8_t> keysIn, keysOut;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--tun") tunName = v;
        else if (a == "--tun-addr") tunAddr = v;
        else if (a == "--local") parseAddr(v, &local);
        else if (a == "--remote") parseAddr(v, &remote);
        else if (a == "--cipher") cipher = atoi(v.c_str());
        else if (a == "--hmac") hmac = atoi(v.c_str());
        else if (a == "--spi-in") spiIn = htonl(static_cast<uint32_t>(std::stoul(v, nullptr, 16)));
        else if (a == "--spi-out") spiOut = htonl(static_cast<uint32_t>(std::stoul(v, nullptr, 16)));
        else if (a == "--keys-in") keysIn = fromHex(v);
        else if (a == "--keys-out") keysOut = fromHex(v);
    }
    const size_t slash = tunAddr.find('/');
    in_addr ta;
    if (slash == std::string::npos || inet_pton(AF_INET, tunAddr.substr(0, slash).c_str(), &ta) != 1 ||
        keysIn.size() < 64 || keysOut.size() < 64 || !spiIn || !spiOut || !remote.sin_port) {
        fprintf(stderr, "naive_esp_fwd: bad arguments\n");
        return 2;
    }
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGPIPE, SIG_IGN);

    DsIoDispatcher loop;  // the tun device registers with it; never run
    std::string why;
    std::unique_ptr<kmprig::TestTunDevice> tun(kmprig::TestTunDevice::create(tunName, &why));
    if (!tun || !tun->configure(ntohl(ta.s_addr), atoi(tunAddr.c_str() + slash + 1), 1400, &why)) {
        fprintf(stderr, "naive_esp_fwd: %s\n", why.c_str());
        return 1;
    }
    const int tunFd = tun->fd();
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int off = IP_PMTUDISC_DONT;
    setsockopt(udp, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
    if (bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("naive_esp_fwd: bind");
        return 1;
    }
    IpsecSaParams p{};
    p.cipherId = static_cast<uint8_t>(cipher);
    p.hmacId = static_cast<uint8_t>(hmac);
    p.replay = 1;
    IpsecQxSA out(kIpsecOutbound, p, spiOut, keysOut.data(), nullptr);
    // Built as an outbound SA, so it stays out of the inbound SA table; it
    // decapsulates all the same.
    IpsecQxSA in(kIpsecOutbound, p, spiIn, keysIn.data(), nullptr);
    printf("READY\n");
    fflush(stdout);

    uint8_t packet[4096], esp[4096];
    pollfd fds[3] = {{tunFd, POLLIN, 0}, {udp, POLLIN, 0}, {0, POLLIN, 0}};
    while (!g_stop) {
        if (poll(fds, 3, 1000) < 0 && errno != EINTR)
            break;
        if (fds[2].revents) {
            char c;
            if (read(0, &c, 1) <= 0)
                break;
        }
        for (int i = 0; i < 64 && (fds[0].revents & POLLIN); ++i) {
            const ssize_t n = read(tunFd, packet, sizeof packet);
            if (n <= 0)
                break;
            const size_t e = out.encapsulate(esp, packet, static_cast<size_t>(n), sizeof esp);
            if (e)
                sendto(udp, esp, e, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&remote),
                       sizeof remote);
        }
        for (int i = 0; i < 64 && (fds[1].revents & POLLIN); ++i) {
            const ssize_t n = recvfrom(udp, esp, sizeof esp, 0, nullptr, nullptr);
            if (n <= 0)
                break;
            const int l = in.decapsulate(packet, esp, static_cast<size_t>(n), sizeof packet);
            if (l > 0 && write(tunFd, packet, static_cast<size_t>(l)) < 0) {
            }
        }
    }
    close(udp);
    return 0;
}
