// tunnel_floor: the TLS floors of the tunnel benchmark, the simplest
// forwarders between a tun device and a TLS connection that still do the
// work a tunnel over TLS must do, run at both ends of the same topology as
// the real road (the ESP floor is naive_esp_fwd):
//
//   tls          one TLS record per packet (a 2-byte length, then the packet)
//   tls-grouped  the packets of one read burst in one TLS write
//
//   tunnel_floor --mode MODE --tun NAME (--listen ADDR:PORT | --connect ADDR:PORT)
//
// One side listens (printing "LISTENING") and the other connects; the floor
// checks no certificate (the handshake is not what is measured). The
// program makes the tun device (the caller gives it addresses and routes),
// prints "READY" once the TLS connection is up and forwards until its
// standard input closes. Single-threaded, one poll loop; only for private
// network namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "self_signed.h"

namespace {

const int kBurst = 64;
const size_t kMaxPacket = 65535;
const size_t kMaxQueued = 4u << 20;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "tunnel_floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

bool parseEndpoint(const char* text, sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    const char* colon = strrchr(text, ':');
    if (!colon)
        return false;
    out->sin_port = htons(static_cast<uint16_t>(atoi(colon + 1)));
    return inet_pton(AF_INET, std::string(text, colon).c_str(), &out->sin_addr) == 1;
}

int openTun(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        die("open /dev/net/tun");
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        die("TUNSETIFF");
    return fd;
}

// The TLS floors: [u16 length][packet] in each direction.
int runTls(int tun, SSL* ssl, int sock, bool grouped) {
    printf("READY\n");
    fflush(stdout);
    static uint8_t pkt[kMaxPacket + 2], in[1 << 17];
    std::vector<uint8_t> out;       // bytes not yet taken by SSL_write
    std::vector<size_t> bounds;     // per-packet mode: the end of each record in out
    size_t outOff = 0;
    std::vector<uint8_t> rx;
    pollfd fds[3] = {{tun, POLLIN, 0}, {sock, POLLIN, 0}, {0, POLLIN, 0}};
    auto flush = [&]() {
        while (outOff < out.size()) {
            size_t end = out.size();
            if (!grouped) {
                while (!bounds.empty() && bounds.front() <= outOff)
                    bounds.erase(bounds.begin());
                if (!bounds.empty())
                    end = bounds.front();
            }
            const int n = SSL_write(ssl, out.data() + outOff, static_cast<int>(end - outOff));
            if (n <= 0) {
                const int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                    return;
                die("SSL_write");
            }
            outOff += static_cast<size_t>(n);
        }
        out.clear();
        bounds.clear();
        outOff = 0;
    };
    for (;;) {
        fds[0].events = out.size() - outOff < kMaxQueued ? POLLIN : 0;
        fds[1].events = static_cast<short>(POLLIN | (outOff < out.size() ? POLLOUT : 0));
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            die("poll");
        if (fds[2].revents)
            return 0;
        if (fds[0].revents & POLLIN) {
            for (int i = 0; i < kBurst; ++i) {
                const ssize_t n = read(tun, pkt + 2, kMaxPacket);
                if (n <= 0)
                    break;
                pkt[0] = static_cast<uint8_t>(n >> 8);
                pkt[1] = static_cast<uint8_t>(n);
                out.insert(out.end(), pkt, pkt + n + 2);
                bounds.push_back(out.size());
                if (!grouped)
                    flush();
            }
            flush();
        }
        if (fds[1].revents & POLLOUT)
            flush();
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                const int n = SSL_read(ssl, in, sizeof in);
                if (n <= 0) {
                    const int e = SSL_get_error(ssl, n);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                        break;
                    return 0;  // the peer ended
                }
                rx.insert(rx.end(), in, in + n);
            }
            size_t pos = 0;
            while (rx.size() - pos >= 2) {
                const size_t len = (static_cast<size_t>(rx[pos]) << 8) | rx[pos + 1];
                if (rx.size() - pos - 2 < len)
                    break;
                (void)!write(tun, rx.data() + pos + 2, len);
                pos += 2 + len;
            }
            rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(pos));
        }
    }
}

SSL_CTX* serverContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, credentials().cert);
    SSL_CTX_use_PrivateKey(ctx, credentials().key);
    return ctx;
}

SSL* tlsEndpoint(const sockaddr_in& addr, bool listening, int* sockOut) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SSL_CTX* ctx;
    if (listening) {
        if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(sock, 1) != 0)
            die("listen");
        printf("LISTENING\n");
        fflush(stdout);
        const int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            die("accept");
        close(sock);
        sock = c;
        ctx = serverContext();
    } else {
        if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            die("connect");
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    }
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sock);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if ((listening ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
        ERR_print_errors_fp(stderr);
        die("TLS handshake");
    }
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    *sockOut = sock;
    return ssl;
}

int usage() {
    fprintf(stderr, "usage: tunnel_floor --mode tls|tls-grouped --tun NAME "
                    "(--listen A:P | --connect A:P)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode, tunName, listenAt, connectTo;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mode") mode = argv[i + 1];
        else if (a == "--tun") tunName = argv[i + 1];
        else if (a == "--listen") listenAt = argv[i + 1];
        else if (a == "--connect") connectTo = argv[i + 1];
        else return usage();
    }
    if (tunName.empty() || listenAt.empty() == connectTo.empty())
        return usage();
    signal(SIGPIPE, SIG_IGN);
    const int tun = openTun(tunName.c_str());
    sockaddr_in a;
    if (mode != "tls" && mode != "tls-grouped")
        return usage();
    const bool listening = !listenAt.empty();
    if (!parseEndpoint(listening ? listenAt.c_str() : connectTo.c_str(), &a))
        return usage();
    int sock = -1;
    SSL* ssl = tlsEndpoint(a, listening, &sock);
    return runTls(tun, ssl, sock, mode == "tls-grouped");
}
