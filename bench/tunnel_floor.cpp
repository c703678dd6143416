// tunnel_floor: the floors of the tunnel benchmark, the simplest forwarders
// between a tun device and the network that still do the work a tunnel
// must do, run at both ends of the same topology as the real road:
//
//   esp          one ESP packet per UDP datagram: AES-128-CBC with a random
//                IV, HMAC-SHA1-96, sequence number; checked and decrypted
//                on receipt (no replay window, no batching of any kind)
//   tls          one TLS record per packet (a 2-byte length, then the packet)
//   tls-grouped  the packets of one read burst in one TLS write
//
//   tunnel_floor --mode MODE --tun NAME (--listen ADDR:PORT | --connect ADDR:PORT)
//                [--local ADDR:PORT]
//
// For esp, --local is the own UDP endpoint and --connect the peer's (the
// listening side learns its peer from the first valid packet). For tls,
// one side listens and the other connects (the floor checks no certificate:
// the handshake is not what is measured). The program makes the tun device
// (the caller gives it addresses and routes), prints "READY" and forwards
// until its standard input closes. Single-threaded, one poll loop; only for
// private network namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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

namespace {

const int kBurst = 64;
const size_t kMaxPacket = 65535;
const size_t kMaxQueued = 4u << 20;

// Fixed keys: a floor, not a tunnel anyone relies on.
const uint8_t kCipherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kAuthKey[20] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                              31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
const uint32_t kSpi = 0x51a0f100;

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

// Random IVs drawn from a pool refilled 4 KiB at a time.
class IvPool {
public:
    void take(uint8_t* out) {
        if (m_left < 16) {
            RAND_bytes(m_pool, sizeof m_pool);
            m_left = sizeof m_pool;
        }
        memcpy(out, m_pool + sizeof m_pool - m_left, 16);
        m_left -= 16;
    }

private:
    uint8_t m_pool[4096];
    size_t m_left = 0;
};

class Esp {
public:
    Esp() {
        m_enc = EVP_CIPHER_CTX_new();
        m_dec = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(m_enc, EVP_aes_128_cbc(), nullptr, kCipherKey, nullptr);
        EVP_DecryptInit_ex(m_dec, EVP_aes_128_cbc(), nullptr, kCipherKey, nullptr);
        EVP_CIPHER_CTX_set_padding(m_enc, 0);
        EVP_CIPHER_CTX_set_padding(m_dec, 0);
        m_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m_macCtx = EVP_MAC_CTX_new(m_mac);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                const_cast<char*>("SHA1"), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(m_macCtx, kAuthKey, sizeof kAuthKey, params);
    }

    // The ESP packet of an inner packet into out; its length.
    size_t seal(const uint8_t* in, size_t n, uint8_t* out) {
        memcpy(out, &kSpi, 4);
        const uint32_t seq = htonl(++m_seq);
        memcpy(out + 4, &seq, 4);
        uint8_t* iv = out + 8;
        m_ivs.take(iv);
        uint8_t* body = out + 24;
        memcpy(body, in, n);
        size_t padded = (n + 2 + 15) & ~size_t(15);
        const size_t pad = padded - n - 2;
        for (size_t i = 0; i < pad; ++i)
            body[n + i] = static_cast<uint8_t>(i + 1);
        body[n + pad] = static_cast<uint8_t>(pad);
        body[n + pad + 1] = 4;  // IPv4
        int outl = 0;
        EVP_EncryptInit_ex(m_enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(m_enc, body, &outl, body, static_cast<int>(padded));
        const size_t len = 24 + padded;
        mac(out, len, out + len);
        return len + 12;
    }

    // The inner packet of an ESP packet into out; 0 when it is refused.
    size_t open(const uint8_t* in, size_t n, uint8_t* out) {
        if (n < 24 + 16 + 12 || (n - 24 - 12) % 16 != 0)
            return 0;
        uint8_t icv[12];
        mac(in, n - 12, icv);
        if (CRYPTO_memcmp(icv, in + n - 12, 12) != 0)
            return 0;
        const size_t body = n - 24 - 12;
        int outl = 0;
        EVP_DecryptInit_ex(m_dec, nullptr, nullptr, nullptr, in + 8);
        EVP_DecryptUpdate(m_dec, out, &outl, in + 24, static_cast<int>(body));
        const size_t pad = out[body - 2];
        return pad + 2 <= body ? body - pad - 2 : 0;
    }

private:
    void mac(const uint8_t* p, size_t n, uint8_t* icv) {
        uint8_t full[20];
        size_t len = 0;
        EVP_MAC_init(m_macCtx, nullptr, 0, nullptr);
        EVP_MAC_update(m_macCtx, p, n);
        EVP_MAC_final(m_macCtx, full, &len, sizeof full);
        memcpy(icv, full, 12);
    }

    EVP_CIPHER_CTX* m_enc;
    EVP_CIPHER_CTX* m_dec;
    EVP_MAC* m_mac;
    EVP_MAC_CTX* m_macCtx;
    uint32_t m_seq = 0;
    IvPool m_ivs;
};

int runEsp(int tun, const sockaddr_in& local, const sockaddr_in* peer) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (udp < 0 || bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        die("udp socket");
    sockaddr_in to{};
    bool havePeer = peer != nullptr;
    if (havePeer)
        to = *peer;
    printf("READY\n");
    fflush(stdout);
    Esp esp;
    static uint8_t pkt[kMaxPacket], wire[kMaxPacket + 64];
    pollfd fds[3] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            die("poll");
        if (fds[2].revents)
            return 0;
        if (fds[0].revents & POLLIN) {
            for (int i = 0; i < kBurst; ++i) {
                const ssize_t n = read(tun, pkt, sizeof pkt - 64);
                if (n <= 0)
                    break;
                if (!havePeer || (pkt[0] >> 4) != 4)
                    continue;
                const size_t len = esp.seal(pkt, static_cast<size_t>(n), wire);
                sendto(udp, wire, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
        if (fds[1].revents & POLLIN) {
            for (int i = 0; i < kBurst; ++i) {
                sockaddr_in from;
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(udp, wire, sizeof wire, 0,
                                           reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0)
                    break;
                const size_t len = esp.open(wire, static_cast<size_t>(n), pkt);
                if (!len)
                    continue;
                if (!havePeer) {
                    to = from;
                    havePeer = true;
                }
                (void)!write(tun, pkt, len);
            }
        }
    }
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
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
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
    fprintf(stderr, "usage: tunnel_floor --mode esp|tls|tls-grouped --tun NAME "
                    "(--listen A:P | --connect A:P) [--local A:P]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode, tunName, listenAt, connectTo, local;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mode") mode = argv[i + 1];
        else if (a == "--tun") tunName = argv[i + 1];
        else if (a == "--listen") listenAt = argv[i + 1];
        else if (a == "--connect") connectTo = argv[i + 1];
        else if (a == "--local") local = argv[i + 1];
        else return usage();
    }
    if (tunName.empty() || listenAt.empty() == connectTo.empty())
        return usage();
    signal(SIGPIPE, SIG_IGN);
    const int tun = openTun(tunName.c_str());
    sockaddr_in a, b;
    if (mode == "esp") {
        if (!parseEndpoint(local.c_str(), &a))
            return usage();
        if (!connectTo.empty() && !parseEndpoint(connectTo.c_str(), &b))
            return usage();
        return runEsp(tun, a, connectTo.empty() ? nullptr : &b);
    }
    if (mode != "tls" && mode != "tls-grouped")
        return usage();
    const bool listening = !listenAt.empty();
    if (!parseEndpoint(listening ? listenAt.c_str() : connectTo.c_str(), &a))
        return usage();
    int sock = -1;
    SSL* ssl = tlsEndpoint(a, listening, &sock);
    return runTls(tun, ssl, sock, mode == "tls-grouped");
}
