// 1400-byte packets echoed through the QXP library (worker thread, framing,
// optional deflate both ways) against a fast in-process gateway, next to
// the strongest fair baselines measured in the same run, interleaved:
// - without compression, a bare OpenSSL echo loop over the same bytes on
//   one thread, once writing one TLS record per packet (the floor a tunnel
//   without grouping would reach) and once in the records the library
//   writes (16 KiB chunks), which shows what the library's threads cost;
// - with compression, zlib alone doing the library's share of the work on
//   the same data (its deflate, and the inflate of what the gateway sends
//   back).
//
// Traffic streams, as through a tunnel carrying a bulk transfer: the
// library and the bare loop both keep kWindow batches of echo outstanding,
// send the next batch as soon as one has come back, and are timed in that
// steady state (the window is filled before the timed loop and drained
// after it, so neither the empty start nor the unanswered end is counted).
// Both run the same workload, and the ratio is the throughput a caller gets
// from the library against one thread doing the same TLS work. The
// lock-step echo (one batch in flight) is reported, not gated: there each
// batch waits for the latency of every thread hand-off on its way (caller,
// worker, gateway and back), which a streaming tunnel does not wait for.
//
// Gates: without compression at least 1.2 of a bare loop writing one TLS
// record per packet (the grouped loop is reported, aim 0.7); with
// compression at least 0.8 of zlib alone on random bytes and text; the
// repeated line is reported only.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "qxp/qxp.h"

#include "loopback.h"
#include "bench_run.h"
#include "self_signed.h"

namespace {

constexpr int kPacket = 1400;
constexpr int kBatch = 32;  // packets in flight per round trip
constexpr int kBatchBytes = kPacket * kBatch;
constexpr int kRecordInput = 16384;  // the library's chunk per TLS record
// Batches of echo outstanding while streaming (about 700 KB, what a few
// TCP flows keep in flight inside a tunnel); 0 is the lock-step echo.
constexpr int kWindow = 16;

// The gateway deflates its stream at zlib's fastest level, so that it is
// not what limits the echo.
constexpr int kPeerLevel = Z_BEST_SPEED;

// The payloads: incompressible bytes; text of words drawn at random from a
// small vocabulary of prose and markup (about 3:1 under deflate, like web
// pages); and one short header-and-markup line repeated, which deflate
// shrinks more than 100:1.
enum Payload { kRandom = 0, kText = 1, kRepeated = 2 };
const char* const kPayloadNames[] = {"random", "text", "repeated_line"};

std::string payload(int kind) {
    std::string s(kBatchBytes, '\0');
    if (kind == kRepeated) {
        static const char kLine[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n"
            "<html><body><table><tr><td>intranet</td><td>report</td></tr></table>";
        for (size_t i = 0; i < s.size(); i++) s[i] = kLine[i % (sizeof(kLine) - 1)];
    } else if (kind == kText) {
        static const char* const kWords[] = {
            "the", "report", "intranet", "quarterly", "server", "<td>", "</td>", "<tr>", "</tr>",
            "customer", "account", "network", "status", "of", "and", "a", "to", "in", "is",
            "for", "user", "<a href=\"/docs/", "\">", "</a>", "update", "meeting", "project",
            "budget", "review", "2026", "total", "<p>", "</p>", "\r\n", "mail", "team", "access",
            "gateway", "office", "plan", "sales", "north", "south", "east", "west", "number",
            "list", "table", "<div class=\"row\">", "</div>", "data", "file", "document"};
        const uint32_t count = sizeof(kWords) / sizeof(kWords[0]);
        uint32_t x = 2463534242u;  // xorshift32
        std::string t;
        while (t.size() < s.size()) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            t += kWords[x % count];
            if (x & 0x100) t += ' ';
            if ((x & 0x3F000) == 0) t += std::to_string(x % 100000);
        }
        s.assign(t, 0, s.size());
    } else {
        uint32_t x = 12345;
        for (auto& c : s) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
    }
    return s;
}

// A stalled peer ends a benchmark with an error instead of hanging it.
void setTimeouts(int fd) {
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool readFull(SSL* ssl, void* buf, int n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        int r = SSL_read(ssl, p, n);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// A gateway that echoes: raw bytes (bare mode) or QXP records (after the
// upgrade and the open message), deflating its stream when `gzip`.
class Gateway {
public:
    Gateway(bool qxp, bool gzip) : m_qxp(qxp), m_gzip(gzip) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, credentials().cert);
        SSL_CTX_use_PrivateKey(m_ctx, credentials().key);
        m_listen = listenLoopback(8, &m_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~Gateway() {
        shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        for (auto& t : m_threads) t.join();
        close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    int port() const { return m_port; }

private:
    void acceptLoop() {
        for (;;) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            setTimeouts(fd);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (m_qxp) serveQxp(ssl);
            else serveBare(ssl);
        }
        SSL_free(ssl);
        close(fd);
    }

    static void serveBare(SSL* ssl) {
        std::vector<char> buf(65536);
        for (;;) {
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0 || SSL_write(ssl, buf.data(), n) <= 0) return;
        }
    }

    void serveQxp(SSL* ssl) {
        std::string req;
        char c;
        while (req.find("\r\n\r\n") == std::string::npos) {
            if (SSL_read(ssl, &c, 1) != 1) return;
            req += c;
        }
        std::string reply = "HTTP/1.1 200 OK\r\nQXP-Version: 3\r\n";
        if (m_gzip) reply += "Content-Encoding: gzip\r\n";
        reply += "\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        z_stream in{}, out{};
        inflateInit2(&in, -15);
        deflateInit2(&out, kPeerLevel, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
        std::vector<unsigned char> frame(65536), plain(1 << 20), wire(1 << 20);
        bool opened = false;
        std::string stream;
        for (;;) {
            unsigned char len[2];
            if (!readFull(ssl, len, 2)) break;
            int n = len[0] | (len[1] << 8);
            if (n == 0 || !readFull(ssl, frame.data(), n)) break;
            size_t got = static_cast<size_t>(n);
            const unsigned char* data = frame.data();
            if (m_gzip) {
                in.next_in = frame.data();
                in.avail_in = static_cast<uInt>(n);
                in.next_out = plain.data();
                in.avail_out = static_cast<uInt>(plain.size());
                inflate(&in, Z_SYNC_FLUSH);
                got = plain.size() - in.avail_out;
                data = plain.data();
            }
            // Records: the status byte once, then the echo.
            std::string records;
            size_t off = 0;
            if (!opened) {
                stream.append(reinterpret_cast<const char*>(data), got);
                if (stream.size() < 7) continue;
                size_t hl = static_cast<unsigned char>(stream[5]) | (static_cast<unsigned char>(stream[6]) << 8);
                size_t size = 7 + hl + 2 + 4;
                if (stream.size() < size) continue;
                records.append("\x01\x00\x00", 3);
                opened = true;
                data = reinterpret_cast<const unsigned char*>(stream.data()) + size;
                got = stream.size() - size;
            }
            while (off < got) {
                size_t part = std::min<size_t>(65535, got - off);
                records += static_cast<char>(part & 0xFF);
                records += static_cast<char>(part >> 8);
                records.append(reinterpret_cast<const char*>(data) + off, part);
                off += part;
            }
            if (!sendStream(ssl, &out, records, wire)) break;
            if (opened && !m_gzip) {
                // Without compression a client frame (u16 length, bytes) is
                // byte for byte the record that echoes it: from here on the
                // gateway echoes like the bare loop's peer, so the two
                // cases differ only by the library.
                serveBare(ssl);
                break;
            }
        }
        inflateEnd(&in);
        deflateEnd(&out);
    }

    bool sendStream(SSL* ssl, z_stream* zs, const std::string& records, std::vector<unsigned char>& wire) {
        // A client frame may inflate to nothing (a deflate block split over
        // frames): then there is nothing to send.
        if (records.empty()) return true;
        if (!m_gzip) return SSL_write(ssl, records.data(), static_cast<int>(records.size())) > 0;
        size_t pos = 0;
        if (!m_headerSent) {
            static const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
            memcpy(wire.data(), kHeader, 10);
            pos = 10;
            m_headerSent = true;
        }
        zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(records.data()));
        zs->avail_in = static_cast<uInt>(records.size());
        zs->next_out = wire.data() + pos;
        zs->avail_out = static_cast<uInt>(wire.size() - pos);
        deflate(zs, Z_SYNC_FLUSH);
        size_t n = wire.size() - zs->avail_out;
        return n == 0 || SSL_write(ssl, wire.data(), static_cast<int>(n)) > 0;
    }

    bool m_qxp;
    bool m_gzip;
    bool m_headerSent = false;
    SSL_CTX* m_ctx;
    int m_listen;
    int m_port;
    std::thread m_acceptor;
    std::vector<std::thread> m_threads;
};

// The library's caller: queued delivery, reads parked again on every
// completion, writes waiting for room when the buffer is full.
class QxpCaller {
public:
    explicit QxpCaller(bool compress) : m_gw(true, compress) {
        sockaddr_in sin = loopbackAddress(m_gw.port());
        vrx = qxpInit2("127.0.0.1", &QxpCaller::callback, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        qxpSetFlags(vrx, 28);
        qxpSetCertMD5(vrx, credentials().pin.c_str());
        qxpEstablish(vrx, this);
        while (!m_established && !m_done) pump();
        qxpConnect(vrx, "echo", 0, 443, 4, this, &conn);
        while (!m_open && !m_done) pump();
    }
    ~QxpCaller() {
        m_closing = true;
        qxpForceDisconnect(conn);
        qxpTearDown(vrx, 0);
        while (!m_done) pump();
    }
    bool ok() const { return m_open; }

    void pump() {
        pollfd p = {qxpGetCBHandle(vrx), POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            m_idle = 0;
            qxpGetCallbacks(vrx);
        } else if (++m_idle >= 10) {
            // Ten seconds without a callback: the run is broken, not slow.
            fprintf(stderr, "qxp_bench: no callback for 10 s\n");
            if (conn)
                fprintf(stderr, "state %d flags %x wb %d/%d sb %d rb %d in %d parked %p sent %zu received %zu wakeups %d\n",
                        conn->state, conn->flags, bufDataAvailable(&conn->write_buf), conn->write_buf.n,
                        bufDataAvailable(&conn->send_buf), bufDataAvailable(&conn->read_buf),
                        bufDataAvailable(&conn->in_buf), conn->parked_buf, m_sent, m_received, m_wakeups);
            _exit(2);
        }
    }

    // Sends one batch and waits until at most `window` bytes of echo are
    // outstanding (0: a lock-step round trip). Packets are written one at a
    // time as they come; once the write buffer is full, the rest of the
    // batch waits as a backlog that is written in one call when callback 4
    // reports room, as the tunnel's handler does with its backlog.
    bool roundTrip(const std::string& batch, size_t window = 0) {
        m_sent += batch.size();
        size_t target = m_sent > window ? m_sent - window : 0;
        bool backlog = false;
        for (size_t off = 0; off < batch.size();) {
            int want = backlog ? static_cast<int>(batch.size() - off) : kPacket;
            int count = 0;
            int rc = qxpWrite(conn, batch.data() + off, want, &count);
            if (rc == -2) off += static_cast<size_t>(count);
            if (rc == -2 && count == want) continue;
            backlog = true;
            int seen = m_wakeups;
            while (m_wakeups == seen && !m_done) pump();
        }
        while (m_received < target && !m_done) pump();
        return !m_done;
    }
    bool drain() { return roundTrip(std::string(), 0); }

    _QXPVrx* vrx = nullptr;
    _QXPConnection* conn = nullptr;

private:
    static void callback(int type, _QXPVrx* v, _QXPConnection* c, _QXPCallbackInfo* info, void* ctx) {
        QxpCaller* self = static_cast<QxpCaller*>(ctx);
        switch (type) {
            case QXP_ESTABLISH_DONE: self->m_established = info->error == 0; if (info->error) self->m_done = true; break;
            case QXP_CONNECT_DONE:
                self->m_open = true;
                qxpRead(c, self->m_buf.data(), static_cast<int>(self->m_buf.size()));
                break;
            case QXP_READ_DONE:
                self->m_received += static_cast<size_t>(info->count);
                qxpRead(c, self->m_buf.data(), static_cast<int>(self->m_buf.size()));
                break;
            case QXP_WRITE_DONE:
                if (info->count == 0) self->m_wakeups++;
                break;
            case QXP_DISCONNECT_DONE:
                if (info->error != 0 && !self->m_closing) {
                    fprintf(stderr, "qxp_bench: connection lost, error %d\n", info->error);
                    _exit(2);
                }
                qxpCleanupConnection(c);
                break;
            case QXP_TEARDOWN_DONE:
                qxpCleanup(v);
                self->m_done = true;
                break;
            default: break;
        }
    }

    Gateway m_gw;
    std::vector<char> m_buf = std::vector<char>(1 << 17);
    size_t m_received = 0;
    size_t m_sent = 0;
    int m_wakeups = 0;
    int m_idle = 0;
    bool m_closing = false;
    bool m_established = false;
    bool m_open = false;
    bool m_done = false;
};

void setCounters(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e6,
                                                  benchmark::Counter::kIsRate);
    state.counters["pps"] = benchmark::Counter(static_cast<double>(bytes) / kPacket,
                                               benchmark::Counter::kIsRate);
}

// The bare loop: one thread, one TLS connection, no library. It keeps up to
// `window` bytes of echo outstanding exactly as the library's caller does
// (QxpCaller::roundTrip), on a non-blocking socket, reading echoes whenever
// its records cannot be written so that neither side can block the other.
class BareClient {
public:
    // recordInput: the bytes of input per TLS record (the library's 16 KiB
    // chunk, or one packet for the per-packet floor).
    BareClient(int port, size_t recordInput) : m_recordInput(recordInput) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_fd = connectLoopback(port);
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        m_up = SSL_connect(m_ssl) == 1;
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~BareClient() {
        SSL_free(m_ssl);
        close(m_fd);
        SSL_CTX_free(m_ctx);
    }
    bool ok() const { return m_up; }

    // Sends one batch in the records the library would write (16 KiB of
    // input each) and waits until at most `window` bytes of echo are
    // outstanding.
    bool roundTrip(const std::string& batch, size_t window) {
        m_sent += batch.size();
        for (size_t off = 0; off < batch.size(); off += m_recordInput) {
            int n = static_cast<int>(std::min<size_t>(m_recordInput, batch.size() - off));
            for (;;) {
                int w = SSL_write(m_ssl, batch.data() + off, n);
                if (w == n) break;
                if (w > 0 || !blocked(SSL_get_error(m_ssl, w), POLLOUT)) return false;
            }
        }
        size_t target = m_sent > window ? m_sent - window : 0;
        while (m_received < target)
            if (!readSome()) return false;
        return true;
    }
    bool drain() { return roundTrip(std::string(), 0); }

private:
    // One TLS read (or a wait when nothing is there).
    bool readSome() {
        int r = SSL_read(m_ssl, m_back.data(), static_cast<int>(m_back.size()));
        if (r > 0) {
            m_received += static_cast<size_t>(r);
            return true;
        }
        return blocked(SSL_get_error(m_ssl, r), POLLIN);
    }
    // After a would-block: reads what has arrived meanwhile, else waits
    // for the socket (readable, and writable when `want` says so).
    bool blocked(int err, short want) {
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        if (want == POLLOUT) {
            int r = SSL_read(m_ssl, m_back.data(), static_cast<int>(m_back.size()));
            if (r > 0) {
                m_received += static_cast<size_t>(r);
                return true;
            }
            int e = SSL_get_error(m_ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        }
        pollfd p = {m_fd, static_cast<short>(POLLIN | (err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0) | want), 0};
        return poll(&p, 1, 10000) > 0;
    }

    size_t m_recordInput;
    SSL_CTX* m_ctx;
    SSL* m_ssl;
    int m_fd;
    bool m_up = false;
    size_t m_sent = 0;
    size_t m_received = 0;
    std::vector<char> m_back = std::vector<char>(1 << 17);
};

// The timed echo of either client: `batches` batches in flight, filled
// before the timed loop and drained after it, so that each iteration is
// one batch out and one batch of echo back.
template <class Client>
void echo(benchmark::State& state, Client& client, const std::string& batch, int batches) {
    size_t window = static_cast<size_t>(batches) * kBatchBytes;
    bool ok = true;
    for (int i = 0; i < batches && ok; i++) ok = client.roundTrip(batch, window);
    size_t bytes = 0;
    for (auto _ : state) {
        if (!ok || !(ok = client.roundTrip(batch, window))) break;
        bytes += kBatchBytes;
    }
    if (!ok || !client.drain()) state.SkipWithError("echo failed");
    setCounters(state, bytes);
}

// arg 0: the payload; arg 1: batches in flight.
// arg 0: payload; arg 1: batches in flight; arg 2: record input (bytes).
void BM_BareTls(benchmark::State& state) {
    Gateway gw(false, false);
    std::string batch = payload(static_cast<int>(state.range(0)));
    BareClient client(gw.port(), static_cast<size_t>(state.range(2)));
    if (!client.ok()) {
        state.SkipWithError("handshake failed");
        return;
    }
    echo(state, client, batch, static_cast<int>(state.range(1)));
}

// arg 0: payload; arg 1: compression; arg 2: batches in flight.
void BM_Qxp(benchmark::State& state) {
    std::string batch = payload(static_cast<int>(state.range(0)));
    QxpCaller caller(state.range(1) != 0);
    if (!caller.ok()) {
        state.SkipWithError("no QXP connection");
        return;
    }
    echo(state, caller, batch, static_cast<int>(state.range(2)));
}

// zlib alone doing the library's share of the echo on the same data: deflate
// at the library's settings with a sync flush per 16 KiB, and inflate of
// the stream the gateway sends back for it. Only those two are timed; the
// gateway's own deflate runs between them, untimed.
void BM_Zlib(benchmark::State& state) {
    std::string batch = payload(static_cast<int>(state.range(0)));
    z_stream d{}, peer{}, i{};
    deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
    deflateInit2(&peer, kPeerLevel, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
    inflateInit2(&i, -11);
    std::vector<unsigned char> wire(1 << 17), record(1 << 17), back(1 << 17), plain(1 << 17);
    size_t bytes = 0;
    for (auto _ : state) {
        std::chrono::steady_clock::duration timed{};
        for (size_t off = 0; off < batch.size(); off += 16384) {
            size_t n = std::min<size_t>(16384, batch.size() - off);
            // The gateway's record for this chunk, deflated as it sends it.
            record[0] = static_cast<unsigned char>(n & 0xFF);
            record[1] = static_cast<unsigned char>(n >> 8);
            memcpy(record.data() + 2, batch.data() + off, n);
            peer.next_in = record.data();
            peer.avail_in = static_cast<uInt>(n + 2);
            peer.next_out = back.data();
            peer.avail_out = static_cast<uInt>(back.size());
            deflate(&peer, Z_SYNC_FLUSH);

            auto start = std::chrono::steady_clock::now();
            d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(batch.data() + off));
            d.avail_in = static_cast<uInt>(n);
            d.next_out = wire.data();
            d.avail_out = static_cast<uInt>(wire.size());
            deflate(&d, Z_SYNC_FLUSH);
            i.next_in = back.data();
            i.avail_in = static_cast<uInt>(back.size() - peer.avail_out);
            i.next_out = plain.data();
            i.avail_out = static_cast<uInt>(plain.size());
            inflate(&i, Z_SYNC_FLUSH);
            benchmark::DoNotOptimize(wire.data());
            benchmark::DoNotOptimize(plain.data());
            timed += std::chrono::steady_clock::now() - start;
        }
        state.SetIterationTime(std::chrono::duration<double>(timed).count());
        bytes += batch.size();
    }
    deflateEnd(&d);
    deflateEnd(&peer);
    inflateEnd(&i);
    setCounters(state, bytes);
}

BENCHMARK(BM_BareTls)
    ->Args({kRandom, kWindow, kRecordInput})
    ->Args({kText, kWindow, kRecordInput})
    ->Args({kRandom, kWindow, kPacket})
    ->Args({kText, kWindow, kPacket})
    ->Args({kRandom, 0, kRecordInput})
    ->UseRealTime();
BENCHMARK(BM_Qxp)
    ->Args({kRandom, 0, kWindow})
    ->Args({kText, 0, kWindow})
    ->Args({kRandom, 1, kWindow})
    ->Args({kText, 1, kWindow})
    ->Args({kRepeated, 1, kWindow})
    ->Args({kRandom, 0, 0})
    ->UseRealTime();
BENCHMARK(BM_Zlib)->Arg(kRandom)->Arg(kText)->Arg(kRepeated)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    qxbench::BenchRun run("qxp_bench", argc, argv, {0.5, 9, true});
    if (!run.execute()) return 1;
    const std::string window = "/" + std::to_string(kWindow);
    for (int p = kRandom; p <= kRepeated; p++) {
        const std::string arg = std::to_string(p);
        const std::string name = kPayloadNames[p];
        // Without compression the gate is the per-packet floor: one thread
        // writing one TLS record per packet, as a tunnel without the
        // library's grouping would. Against the grouped loop (the library's
        // own records, no thread hand-offs) the aim is 0.7, reported: on
        // this kind of machine every hand-off wakes a sleeping thread for
        // about 10-13 us, and the library's design needs about one per
        // batch each way.
        if (p != kRepeated) {
            run.speedRatio("plain_" + name, "BM_Qxp/" + arg + "/0" + window,
                           "BM_BareTls/" + arg + window + "/" + std::to_string(kPacket), ">=",
                           1.2);
            run.speedRatio("plain_" + name + "_grouped", "BM_Qxp/" + arg + "/0" + window,
                           "BM_BareTls/" + arg + window + "/" + std::to_string(kRecordInput));
        }
        // The repeated line is reported, not held to the ratio: zlib needs
        // only about 55 us per 16 KiB chunk there, so the fixed cost of a
        // TLS record, a loop pass and a caller wake-up per chunk weighs in.
        if (p != kRepeated)
            run.speedRatio("deflate_" + name, "BM_Qxp/" + arg + "/1" + window, "BM_Zlib/" + arg,
                           ">=", 0.8);
        else
            run.speedRatio("deflate_" + name, "BM_Qxp/" + arg + "/1" + window, "BM_Zlib/" + arg);
    }
    // One batch in flight: the hand-off latency on top of the work.
    run.speedRatio("plain_random_lockstep", "BM_Qxp/0/0/0",
                   "BM_BareTls/0/0/" + std::to_string(kRecordInput));
    return run.finish();
}
