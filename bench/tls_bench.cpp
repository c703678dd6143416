// Throughput of the TLS socket layer (DSSSL_send / DSSSL_recv) against a
// bare OpenSSL SSL_write / SSL_read loop, over loopback TCP with the same
// cipher in the same run, interleaved. Gates: each direction at least 0.9 of
// the bare loop.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "web/dssslsock.h"

#include "loopback.h"
#include "bench_run.h"
#include "self_signed.h"

namespace {

// The peer's only cipher suite, with TLS 1.3 as its minimum, so the bare and layer clients both
// have to negotiate it. Each read case puts the negotiated name in its label, so the output shows
// that the two loops encrypt alike.
const char kCipher[] = "TLS_AES_128_GCM_SHA256";
constexpr size_t kChunk = 16384;       // one full TLS record of plaintext
// Bytes moved per timed iteration: 8 << 20 is 8,388,608 bytes, which is 512 chunks of 16384.
constexpr size_t kPerIteration = 8u << 20;


// A loopback TLS peer that streams records to the client (source) or
// swallows what it gets (sink), until the client goes away.
class Peer {
public:
    // The context uses the shared throw-away certificate and key. The serving thread starts at
    // once and blocks in accept until connectClient is called.
    explicit Peer(bool source) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, credentials().cert);
        SSL_CTX_use_PrivateKey(m_ctx, credentials().key);
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(m_ctx, kCipher);
        m_listen = listenLoopback(1, &m_port);
        m_thread = std::thread([this, source] { serve(source); });
    }
    // The join returns only after serve has finished, which happens when the client's end closes.
    // So the client has to be torn down before the Peer is destroyed. Each benchmark keeps that
    // order by declaring the Peer first.
    ~Peer() {
        m_thread.join();
        close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    int connectClient() { return connectLoopback(m_port); }

private:
    void serve(bool source) {
        // Serves one connection only. Streaming stops when SSL_write or SSL_read returns 0 or
        // less, that is, once the client has shut down or closed. main ignores SIGPIPE, so a write
        // to a closed socket fails here instead of ending the process.
        int fd = accept(m_listen, nullptr, nullptr);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::vector<char> buf(kChunk, 'x');
            if (source) {
                while (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
                }
            } else {
                while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
                }
            }
        }
        SSL_free(ssl);
        close(fd);
    }

    SSL_CTX* m_ctx;
    int m_listen;
    int m_port;
    std::thread m_thread;
};

// A DSSSL connection to the peer, pinned to its certificate.
struct LayerClient {
    _DSSSLSession session;
    DSSSL* s = nullptr;
    // The session is zeroed before DSSSL_init. The certificate pin is set before DSSSL_create and
    // DSSSL_connect, so the handshake is checked against the certificate's SHA-256. A failed
    // handshake only marks the benchmark as skipped.
    LayerClient(Peer& peer, benchmark::State& state) {
        memset(&session, 0, sizeof(session));
        DSSSL_init(&session, false);
        DSSSL_set_cert_hash(&session, credentials().pin.c_str());
        DSSSL_create(&s, &session, peer.connectClient());
        if (DSSSL_connect(s, "bench") != 0) state.SkipWithError("handshake failed");
    }
    // Closing the layer connection ends the peer's loop, so the Peer destructor that runs next can
    // join its thread.
    ~LayerClient() {
        DSSSL_shutdown_close(s);
        DSSSL_free(&session);
    }
};

// The baseline uses a default OpenSSL client context, which does no certificate check. It reads up
// to 8 MiB per iteration and stops early on any read that returns 0 or less.
void BM_BareRead(benchmark::State& state) {
    Peer peer(true);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = peer.connectClient();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        size_t got = 0;
        while (got < kPerIteration) {
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    // The bytes are counted as if every iteration finished. For example, 10 iterations report
    // 83,886,080 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPerIteration));
    state.SetLabel(SSL_get_cipher_name(ssl));
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
}

void BM_LayerRead(benchmark::State& state) {
    Peer peer(true);
    LayerClient client(peer, state);
    DSSSL* s = client.s;
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        size_t got = 0;
        while (got < kPerIteration) {
            unsigned n = 0;
            if (DSSSL_recv(s, buf.data(), static_cast<unsigned>(buf.size()), &n) != 0) break;
            got += n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPerIteration));
    state.SetLabel(SSL_get_cipher_name(s->ssl));
}

void BM_BareWrite(benchmark::State& state) {
    Peer peer(false);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = peer.connectClient();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    std::vector<char> buf(kChunk, 'y');
    for (auto _ : state) {
        // The counter advances by whole chunks, giving 512 SSL_write calls per iteration. A failed
        // write leaves only the inner loop.
        for (size_t sent = 0; sent < kPerIteration; sent += kChunk)
            if (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) <= 0) break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPerIteration));
    // The shutdown and the close make the sink's SSL_read return 0 or less, so serve exits before
    // ~Peer joins it.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
}

void BM_LayerWrite(benchmark::State& state) {
    Peer peer(false);
    LayerClient client(peer, state);
    DSSSL* s = client.s;
    std::vector<char> buf(kChunk, 'y');
    for (auto _ : state) {
        for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
            unsigned n = 0;
            if (DSSSL_send(s, buf.data(), static_cast<unsigned>(buf.size()), &n) != 0) break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPerIteration));
}

// The peer's work runs on another thread, so wall-clock time is measured instead of this thread's
// CPU time.
BENCHMARK(BM_BareRead)->UseRealTime();
BENCHMARK(BM_LayerRead)->UseRealTime();
BENCHMARK(BM_BareWrite)->UseRealTime();
BENCHMARK(BM_LayerWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    qxbench::BenchRun run("tls_bench", argc, argv, {0.3, 7, true});
    if (!run.execute()) return 1;
    run.speedRatio("read", "BM_LayerRead", "BM_BareRead", ">=", 0.9);
    run.speedRatio("write", "BM_LayerWrite", "BM_BareWrite", ">=", 0.9);
    return run.finish();
}
