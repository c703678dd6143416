// The road so far, end to end against a gateway on loopback: a QXP handle
// for the gateway, pinned by its certificate's SHA-256; the control
// connection for service 4 upgraded from an HTTP POST; a stream of
// tunnel-sized packets echoed back through it, byte-exact; the same
// packets through a pair of ESP security associations; statistics; an
// orderly teardown.
//
// Usage: road_demo <gateway port> <sha256 pin>
// It logs to $HOME/.corvane_networks/quexa/road.log (QX_ROAD_LOG_DIR, an
// absolute directory, instead), or to standard error when that file is
// refused. Failures are printed with their cause in words.
// All callbacks are delivered on this thread through the library's socket
// pair (queued delivery), as the service's event loop will receive them.
#include <arpa/inet.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "ipsec/esp.h"
#include "qxp/qxp.h"

namespace {

// Prints a failure of the road with the cause of `error` (0: none known).
void fail(const char* what, int error) {
    char* why = error ? qxpGetErrorMessage(error) : nullptr;
    if (why) fprintf(stderr, "road: %s: error %d (%s)\n", what, error, why);
    else fprintf(stderr, "road: %s\n", what);
    qxpFreeErrorMessage(why);
}

constexpr int kPacket = 1400;
constexpr int kPackets = 2000;

struct Road {
    _QXPVrx* vrx = nullptr;
    _QXPConnection* conn = nullptr;
    int establishError = -1;
    bool established = false;
    bool open = false;
    bool closed = false;
    int closeError = 0;
    bool tornDown = false;
    int roomWakeups = 0;
    std::vector<char> readBuf = std::vector<char>(70000);
    std::string received;
};

Road g_road;

void parkRead(_QXPConnection* c) { qxpRead(c, g_road.readBuf.data(), (int)g_road.readBuf.size()); }

void onCallback(int type, _QXPVrx* vrx, _QXPConnection* conn, _QXPCallbackInfo* info, void*) {
    switch (type) {
        case QXP_ESTABLISH_DONE:
            g_road.established = true;
            g_road.establishError = info->error;
            break;
        case QXP_CONNECT_DONE:
            g_road.open = info->error == 0;
            if (g_road.open) parkRead(conn);
            break;
        case QXP_READ_DONE:
            g_road.received.append(g_road.readBuf.data(), (size_t)info->count);
            parkRead(conn);
            break;
        case QXP_WRITE_DONE:
            if (info->count == 0) g_road.roomWakeups++;
            break;
        case QXP_DISCONNECT_DONE:
            g_road.closed = true;
            g_road.closeError = info->error;
            qxpCleanupConnection(conn);
            break;
        case QXP_TEARDOWN_DONE:
            g_road.tornDown = true;
            qxpCleanup(vrx);
            g_road.vrx = nullptr;
            break;
        default:
            break;
    }
}

// One turn of the caller's loop: wait for the socket pair, deliver callbacks.
void pump(int ms) {
    if (!g_road.vrx) return;
    pollfd p = {qxpGetCBHandle(g_road.vrx), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) qxpGetCallbacks(g_road.vrx);
}

template <class Pred>
bool waitFor(Pred pred, int seconds) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!pred()) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) return false;
        pump(50);
    }
    return true;
}

std::string packets() {
    static const char* words[] = {"tunnel ", "gateway ", "packet ", "route ", "session "};
    std::string s;
    uint32_t x = 7;
    while (s.size() < (size_t)kPacket * kPackets) {
        x = x * 1664525u + 1013904223u;
        s += words[(x >> 24) % 5];
    }
    s.resize((size_t)kPacket * kPackets);
    return s;
}

bool echoOverQxp(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        int n = (int)std::min<size_t>(kPacket, data.size() - off);
        int count = 0;
        int seen = g_road.roomWakeups;
        int rc = qxpWrite(g_road.conn, data.data() + off, n, &count);
        if (rc == -2) off += (size_t)count;
        if ((rc != -2 || count < n) &&
            !waitFor([&] { return g_road.roomWakeups > seen || g_road.closed; }, 30))
            return false;
        if (g_road.closed) return false;
        pump(0);
    }
    return waitFor([&] { return g_road.received.size() >= data.size() || g_road.closed; }, 60) &&
           g_road.received == data;
}

// The same packets through an outbound and an inbound SA sharing keys.
bool echoOverEsp(const std::string& data) {
    IpsecSaParams params{};
    params.cipherId = 2;  // AES-128-CBC
    params.hmacId = 2;    // HMAC-SHA1-96
    params.comprId = 0;   // none
    params.replay = 1;
    uint8_t keys[16 + 20];
    for (size_t i = 0; i < sizeof keys; ++i) keys[i] = (uint8_t)(i * 7 + 3);
    const uint32_t spi = IpsecSA::allocateSpi();
    if (spi == 0) return false;
    IpsecQxSA out(kIpsecOutbound, params, spi, keys, nullptr);
    IpsecQxSA in(kIpsecInbound, params, spi, keys, nullptr);
    uint8_t wire[IpsecQxSA::kEspBufferSize], plain[IpsecQxSA::kEspBufferSize];
    for (size_t off = 0; off < data.size(); off += kPacket) {
        const uint8_t* packet = (const uint8_t*)data.data() + off;
        size_t n = out.encapsulate(wire, packet, kPacket);
        if (n == 0) return false;
        int m = in.decapsulate(plain, wire, n);
        if (m != kPacket || memcmp(plain, packet, kPacket) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <gateway port> <sha256 pin>\n", argv[0]);
        return 2;
    }
    DSLog* log = DSLogCreate(DSLogVendorNameGetDefault(), DSLogProductNameGetDefault(), "road");
    DSLogSetLevel(log, 30);
    DSLogSetDefault(log);
    const char* logDir = getenv("QX_ROAD_LOG_DIR");
    DSLogSetLogDir(log, logDir && *logDir ? logDir : ".corvane_networks/quexa/");
    // A refused log file leaves the log on standard error, where it goes on.
    if (logDir && *logDir) DSLogOpenWithBaseDir(log, false);
    else DSLogOpen(log);

    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_port = htons((uint16_t)atoi(argv[1]));
    gw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_road.vrx = qxpInit2("127.0.0.1", onCallback, (sockaddr*)&gw, sizeof gw);
    if (!g_road.vrx || qxpSetFlags(g_road.vrx, QXP_OPT_QUEUED | QXP_OPT_GZIP) < 0 ||
        qxpSetCertMD5(g_road.vrx, argv[2]) != 0 ||
        qxpSetSessionCookie(g_road.vrx, "DSID=0123456789abcdef") != 0) {
        fprintf(stderr, "road: cannot set up the QXP handle\n");
        return 1;
    }
    printf("gateway 127.0.0.1:%s, certificate pin sha256 %s\n", argv[1], argv[2]);

    if (qxpEstablish(g_road.vrx, nullptr) != -2 ||
        !waitFor([] { return g_road.established || g_road.tornDown; }, 60) ||
        g_road.establishError != 0) {
        fail(g_road.established ? "TLS probe to the gateway failed"
                                : "TLS probe to the gateway: no answer within 60 s",
             g_road.established ? g_road.establishError : 0);
        return 1;
    }
    printf("TLS to the gateway: pinned certificate accepted\n");

    if (qxpConnect(g_road.vrx, "echo", 0, 443, 4, nullptr, &g_road.conn) != -2 ||
        !waitFor([] { return g_road.open || g_road.closed; }, 30) || !g_road.open) {
        fail("QXP control connection did not open", g_road.closeError);
        return 1;
    }
    printf("QXP control connection for service 4: open\n");

    const std::string data = packets();
    if (!echoOverQxp(data)) {
        fprintf(stderr, "road: echo over QXP failed after %zu of %zu bytes\n",
                g_road.received.size(), data.size());
        if (g_road.closed) fail("the connection closed", g_road.closeError);
        return 1;
    }
    QXPStatistics st{};
    st.size = sizeof st;
    qxpGetStatistics(g_road.vrx, &st);
    printf("QXP: %d packets of %d bytes echoed byte-exact; payload %llu/%llu bytes sent/received, "
           "%llu/%llu on the wire\n",
           kPackets, kPacket, (unsigned long long)st.payload_sent,
           (unsigned long long)st.payload_received, (unsigned long long)st.wire_sent,
           (unsigned long long)st.wire_received);

    if (!echoOverEsp(data)) {
        fprintf(stderr, "road: ESP round trip failed\n");
        return 1;
    }
    printf("ESP (AES-128-CBC, HMAC-SHA1-96): %d packets encapsulated and decapsulated intact\n",
           kPackets);

    qxpDisconnect(g_road.conn);
    waitFor([] { return g_road.closed; }, 10);
    qxpTearDown(g_road.vrx, 0);
    if (!waitFor([] { return g_road.tornDown; }, 30)) {
        fprintf(stderr, "road: teardown did not finish\n");
        return 1;
    }
    printf("QXP handle torn down; log in %s\n",
           DSLogGetPath(log) ? DSLogGetPath(log) : "standard error");
    return 0;
}
