// The TLS socket layer against a real TLS server (tests/tls_server), with
// pins computed by the openssl command.
#include "web/dssslsock.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "web/tests/peer_process.h"
#include "web/tests/tls_test_util.h"

namespace {

// Runs the Python TLS server tls_server/tls_server.py as a child process through PeerProcess, with
// any extra command-line options appended. ok records whether the start worked, so each test must
// ASSERT it before it uses port() or reads the certificate fingerprints through value().
class TlsServer : public PeerProcess {
public:
    explicit TlsServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"tls_server/tls_server.py"};
        args.insert(args.end(), extra.begin(), extra.end());
        ok = start(args);
    }
    bool ok = false;
};

// Runs one full handshake against the port with the given pin and returns its result, so a table
// of pins can be checked one row at a time. The connection is closed only when handshake produced
// one.
int connectWithPin(int port, const std::string& pin) {
    TestSession ts(pin);
    DSSSL* s = nullptr;
    int r = handshake(ts, port, &s);
    if (s) DSSSL_shutdown_close(s);
    return r;
}

// A pin is accepted only as the whole SHA-256 (64 hex digits) or MD5 (32 hex digits) fingerprint
// of the server certificate, in either letter case. A changed digit, non-hex text, an empty pin, a
// prefix, a longer value and a SHA-1-length prefix are all rejected.
TEST(DSSSLTest, PinsDecideAcceptance) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    const std::string sha = server.value("SHA256"), md5 = server.value("MD5");
    // The truncation and extension rows below rely on these exact lengths.
    ASSERT_EQ(sha.size(), 64u);
    ASSERT_EQ(md5.size(), 32u);
    std::string wrongSha = sha;
    // Changes only the digit at index 10: a '0' becomes '1' and anything else becomes '0'.
    // wrongSha keeps a valid length and hex form, so only its value is wrong.
    wrongSha[10] = wrongSha[10] == '0' ? '1' : '0';
    struct {
        std::string pin;
        int result;
    } cases[] = {
        {sha, 0},
        {md5, 0},
        {upperCase(sha), 0},  // hex digits in either case
        {upperCase(md5), 0},
        {wrongSha, DSSSL_E_CERT_REJECTED},
        {upperCase(wrongSha), DSSSL_E_CERT_REJECTED},
        {std::string(64, 'g'), DSSSL_E_CERT_REJECTED},
        {"", DSSSL_E_CERT_REJECTED},
        {sha.substr(0, 63), DSSSL_E_CERT_REJECTED},
        {sha + "0", DSSSL_E_CERT_REJECTED},
        {sha.substr(0, 40), DSSSL_E_CERT_REJECTED},  // SHA-1 length
        {md5.substr(0, 31), DSSSL_E_CERT_REJECTED},
    };
    // The pin is streamed on failure so the failing row can be told apart.
    for (auto& c : cases) EXPECT_EQ(connectWithPin(server.port(), c.pin), c.result) << c.pin;
}

// A server held to TLS 1.2 by --tls12 is still accepted with its SHA-256 pin. This matches the TLS
// 1.2 minimum that SessionSetUpAndMisuse reads from the client context.
TEST(DSSSLTest, Tls12OnlyServerIsAccepted) {
    TlsServer server({"--tls12"});
    ASSERT_TRUE(server.ok);
    EXPECT_EQ(connectWithPin(server.port(), server.value("SHA256")), 0);
}

// Records what the chain function saw (calls, chain length, SHA-256 hex of the first entry) and
// supplies what it gives back: answer as the verdict and error as the value written to *error.
struct ChainCall {
    int calls = 0;
    int count = 0;
    std::string firstSha256;
    bool answer = true;
    int error = 0;
};

bool chainFunction(_DSSSLSession*, void* context, _cert_chain_entry* entries, int count,
                   int* error) {
    ChainCall* c = static_cast<ChainCall*>(context);
    ++c->calls;
    c->count = count;
    // Hashes the first entry with SHA-256, so count must be at least 1 whenever this function is
    // called.
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(entries[0].data, static_cast<size_t>(entries[0].length), md, &len, EVP_sha256(),
               nullptr);
    char hex[65];
    // Each snprintf writes two lowercase digits and a terminator within its 3 bytes. For the 32
    // SHA-256 bytes that fills hex[0..63] and puts the NUL at hex[64], giving a string that
    // compares directly with the server's "SHA256" value.
    for (unsigned i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    c->firstSha256 = hex;
    *error = c->error;
    return c->answer;
}

// Once a chain function is set it alone decides: the pin plays no part, the function runs exactly
// once, and the chain it gets has a single entry.
TEST(DSSSLTest, ChainFunctionAloneDecides) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    for (bool answer : {true, false}) {
        ChainCall call;
        call.answer = answer;
        call.error = 7;
        TestSession ts("0000");  // a wrong pin does not matter
        DSSSL_set_cert_verify_func(&ts.s, chainFunction);
        DSSSL_set_cert_verify_context(&ts.s, &call);
        DSSSL* s = nullptr;
        // A refusal comes back as DSSSL_E_CERT_REJECTED, not as the error value 7 that the
        // function writes.
        EXPECT_EQ(handshake(ts, server.port(), &s), answer ? 0 : DSSSL_E_CERT_REJECTED);
        DSSSL_shutdown_close(s);
        EXPECT_EQ(call.calls, 1);
        EXPECT_EQ(call.count, 1);
        // The entry is the peer certificate's DER encoding.
        EXPECT_EQ(call.firstSha256, server.value("SHA256"));
    }
}

// The flag is refused with DSSSL_E_UNSUPPORTED, and the empty pin still leads to a rejection, so
// verification stays on.
TEST(DSSSLTest, IgnoreFlagNeverSwitchesCheckingOff) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    TestSession ts("");
    EXPECT_EQ(DSSSL_set_ignore_cert_check(&ts.s, true), DSSSL_E_UNSUPPORTED);
    DSSSL* s = nullptr;
    EXPECT_EQ(handshake(ts, server.port(), &s), DSSSL_E_CERT_REJECTED);
    DSSSL_shutdown_close(s);
}

// Works on a zeroed session. FIPS set-up is unsupported and leaves ssl_ctx null. A null session or
// a null session pointer on create gives 22. A plain init builds a context with a TLS 1.2 minimum,
// and free nulls ssl_ctx again.
TEST(DSSSLTest, SessionSetUpAndMisuse) {
    _DSSSLSession s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(DSSSL_init_FIPS(&s), DSSSL_E_UNSUPPORTED);
    EXPECT_EQ(s.ssl_ctx, nullptr);
    EXPECT_EQ(DSSSL_init(nullptr, false), 22);
    DSSSL* out = nullptr;
    EXPECT_EQ(DSSSL_create(&out, nullptr, 0), 22);
    EXPECT_EQ(DSSSL_init(&s, false), 0);
    ASSERT_NE(s.ssl_ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(s.ssl_ctx), TLS1_2_VERSION);
    // A 300-character hash is accepted, but only its first 127 characters are kept, so cert_hash
    // stays bounded.
    EXPECT_EQ(DSSSL_set_cert_hash(&s, std::string(300, 'a').c_str()), 0);
    EXPECT_EQ(strlen(s.cert_hash), 127u);
    EXPECT_EQ(DSSSL_free(&s), 0);
    EXPECT_EQ(s.ssl_ctx, nullptr);
    unsigned n = 0;
    // A null connection with a null buffer returns 22.
    EXPECT_EQ(DSSSL_recv(nullptr, nullptr, 0, &n), 22);
}

TEST(DSSSLTest, SilentServerTimesOutEvenOnABlockingSocket) {
    TlsServer server({"--mode", "silent"});
    ASSERT_TRUE(server.ok);
    // The budget setter takes no session, so it applies beyond this test; it is put back to 60 at
    // the end.
    DSSSL_set_connect_budget(2);
    TestSession ts(server.value("SHA256"));
    DSSSL* s = nullptr;
    // The test opens the socket itself and leaves it in blocking mode. The F_GETFL check after the
    // timeout relies on that.
    int fd = connectLoopback(server.port());
    ASSERT_EQ(DSSSL_create(&s, &ts.s, fd), 0);
    EXPECT_EQ(DSSSL_connect(s, "gw.test"), 110);
    // The caller's blocking mode is given back.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    DSSSL_shutdown_close(s);
    DSSSL_set_connect_budget(60);
}

// Waits until the socket is readable (or the TLS layer holds bytes).
void waitReadable(DSSSL* s) {
    // Decrypted bytes held inside the TLS layer do not make the descriptor readable, so they are
    // checked first. Otherwise it polls for up to 10 seconds and ignores the outcome, so callers
    // must cope with waking without data.
    if (DSSSL_has_data_torecv(s)) return;
    int fd = -1;
    DSSSL_get_fd(s, &fd);
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 10000);
}

TEST(DSSSLTest, RecvReportsWouldBlockAndPartialReads) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    TestSession ts(server.value("SHA256"));
    DSSSL* s = nullptr;
    ASSERT_EQ(handshake(ts, server.port(), &s, true), 0);
    char buf[100];
    // n starts at 99 to prove that recv writes 0 on would-block rather than leaving the count as
    // it was.
    unsigned n = 99;
    EXPECT_EQ(DSSSL_recv(s, buf, sizeof(buf), &n), 11);
    EXPECT_EQ(n, 0u);
    unsigned sent = 0;
    ASSERT_EQ(DSSSL_send(s, "0123456789", 10, &sent), 0);
    EXPECT_EQ(sent, 10u);
    unsigned got = 0;
    // The echo may come back in several records, so reading goes on at buf + got until all 10
    // bytes are in, and each read may answer 11.
    while (got < 10) {
        waitReadable(s);
        int r = DSSSL_recv(s, buf + got, sizeof(buf) - got, &n);
        ASSERT_TRUE(r == 0 || r == 11) << r;
        got += n;
    }
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);
    // A zero-length send succeeds with 0.
    EXPECT_EQ(DSSSL_send(s, buf, 0, &sent), 0);
    int fd = -1;
    ASSERT_EQ(DSSSL_get_fd(s, &fd), 0);
    EXPECT_GE(fd, 0);
    // Bound to another descriptor (a duplicate of the same socket) the
    // connection goes on.
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // dup refers to the same open socket, so the connection carries on through it even after the
    // original fd is closed below.
    ASSERT_EQ(DSSSL_set_fd(s, dup), 0);
    int now = -1;
    DSSSL_get_fd(s, &now);
    EXPECT_EQ(now, dup);
    ASSERT_EQ(DSSSL_send(s, "again", 5, &sent), 0);
    got = 0;
    while (got < 5) {
        waitReadable(s);
        ASSERT_TRUE(DSSSL_recv(s, buf + got, sizeof(buf) - got, &n) != 22);
        got += n;
    }
    EXPECT_EQ(memcmp(buf, "again", 5), 0);
    close(fd);
    DSSSL_shutdown_close(s);
}

// An entry left in the thread's OpenSSL error queue by someone else must
// not turn "would block" into a failure.
TEST(DSSSLTest, StaleErrorQueueEntryIsNotAFailure) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    TestSession ts(server.value("SHA256"));
    DSSSL* s = nullptr;
    ASSERT_EQ(handshake(ts, server.port(), &s, true), 0);
    char buf[64];
    unsigned n = 0;
    // The entry is pushed just before each call, so it sits on the queue while the layer judges
    // that call's outcome.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    EXPECT_EQ(DSSSL_recv(s, buf, sizeof(buf), &n), 11);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    unsigned sent = 0;
    EXPECT_EQ(DSSSL_send(s, "x", 1, &sent), 0);
    DSSSL_shutdown_close(s);
}

// Bytes already decrypted inside OpenSSL are invisible to poll(): the layer
// must report them or the caller waits for ever.
TEST(DSSSLTest, PendingDecryptedBytesAreReported) {
    TlsServer server({"--mode", "send", "--bytes", "1000"});
    ASSERT_TRUE(server.ok);
    TestSession ts(server.value("SHA256"));
    DSSSL* s = nullptr;
    ASSERT_EQ(handshake(ts, server.port(), &s, true), 0);
    char buf[100];
    unsigned n = 0;
    int r = 11;
    while (r == 11) {
        waitReadable(s);
        r = DSSSL_recv(s, buf, sizeof(buf), &n);
    }
    ASSERT_EQ(r, 0);
    ASSERT_EQ(n, 100u);
    // Only 100 of the 1000 bytes have been read, so decrypted bytes remain inside the layer.
    // Nothing outbound is queued.
    EXPECT_TRUE(DSSSL_has_data_torecv(s));
    EXPECT_FALSE(DSSSL_has_data_tosend(s));
    unsigned total = n;
    // Reads without polling, relying on has_data_torecv alone. Each byte must equal its stream
    // position modulo 251, so byte 251 is 0 and byte 999 is 248.
    while (DSSSL_has_data_torecv(s)) {
        ASSERT_EQ(DSSSL_recv(s, buf, sizeof(buf), &n), 0);
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(static_cast<unsigned char>(buf[i]), (total + i) % 251);
        total += n;
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_FALSE(DSSSL_has_data_torecv(s));
    DSSSL_shutdown_close(s);
}

// Reads everything until the connection ends; the final result.
int readToEnd(DSSSL* s, unsigned* total) {
    char buf[4096];
    *total = 0;
    // Stops at the first result that is neither 0 nor 11 and returns it. *total includes the bytes
    // of every read, the last one too.
    for (;;) {
        waitReadable(s);
        unsigned n = 0;
        int r = DSSSL_recv(s, buf, sizeof(buf), &n);
        *total += n;
        if (r != 0 && r != 11) return r;
    }
}

// How the peer ended the stream is told apart: close alert, TCP end
// without it, reset, and a forged record (a TLS error, never an end).
TEST(DSSSLTest, EndsOfTheStreamAreToldApart) {
    // Each row gives the server's --after action, the recv result expected once the data is read,
    // and the DSSSL_end_reason that must follow.
    const struct {
        const char* after;
        int result;
        int reason;
    } cases[] = {
        {"close", 104, DSSSL_END_CLOSE_ALERT},
        {"drop", 104, DSSSL_END_NO_ALERT},
        {"reset", 104, DSSSL_END_RESET},  // may take the unread bytes with it
        {"forge", SSL_ERROR_SSL, DSSSL_END_NONE},
    };
    for (const auto& c : cases) {
        TlsServer server({"--mode", "send", "--bytes", "10", "--after", c.after});
        ASSERT_TRUE(server.ok);
        TestSession ts(server.value("SHA256"));
        DSSSL* s = nullptr;
        ASSERT_EQ(handshake(ts, server.port(), &s, true), 0);
        unsigned total = 0;
        EXPECT_EQ(readToEnd(s, &total), c.result) << c.after;
        // The byte count is skipped only for a reset.
        if (strcmp(c.after, "reset") != 0) {
            EXPECT_EQ(total, 10u) << c.after;
        }
        EXPECT_EQ(DSSSL_end_reason(s), c.reason) << c.after;
        // The end stands for every later read, and a poll loop is told so.
        unsigned n = 0;
        char buf[8];
        EXPECT_EQ(DSSSL_recv(s, buf, sizeof(buf), &n), c.result) << c.after;
        // has_data_torecv stays true after the end, so a poll loop calls recv and learns of the
        // end instead of waiting.
        EXPECT_TRUE(DSSSL_has_data_torecv(s)) << c.after;
        DSSSL_shutdown_close(s);
    }
}

// A client certificate installed from the caller's SSL object is
// presented in the handshake; without it the server refuses.
TEST(DSSSLTest, ClientCertificateFromLoginContext) {
    // client.pem and client.key are loaded from this directory right after the server starts with
    // --client-cert-dir.
    qxtest::TempDir tmp("dsssl_client");
    const std::string dir = tmp.path();
    TlsServer server({"--mode", "send", "--bytes", "5", "--after", "close", "--client-cert-dir", dir});
    ASSERT_TRUE(server.ok);
    SSL_CTX* holderCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(holderCtx, (dir + "/client.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(holderCtx, (dir + "/client.key").c_str(), SSL_FILETYPE_PEM), 1);
    // The SSL object handed to DSSSL_set_login_cert_context is used in both rounds, and it and its
    // context are freed only after the loop.
    SSL* holder = SSL_new(holderCtx);
    for (bool withCert : {false, true}) {
        TestSession ts(server.value("SHA256"));
        if (withCert) DSSSL_set_login_cert_context(&ts.s, holder);
        DSSSL* s = nullptr;
        int r = handshake(ts, server.port(), &s, true);
        unsigned total = 0;
        // TLS 1.3 reports a refused client certificate on the first read.
        int end = r == 0 ? readToEnd(s, &total) : r;
        if (withCert) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(end, 104);
            EXPECT_EQ(total, 5u);
        } else {
            // Without a certificate, either the handshake fails, or reading ends with something
            // other than 104 before any of the 5 bytes arrive.
            EXPECT_TRUE(r != 0 || (end != 104 && total == 0)) << r << "/" << end;
        }
        DSSSL_shutdown_close(s);
    }
    SSL_free(holder);
    SSL_CTX_free(holderCtx);
}

// Writing to a peer that went away fails with an error; SIGPIPE (not
// ignored in this test) would end the process instead.
TEST(DSSSLTest, WritingToAGonePeerRaisesNoSigpipe) {
    TlsServer server({"--mode", "send", "--bytes", "1", "--after", "drop"});
    ASSERT_TRUE(server.ok);
    TestSession ts(server.value("SHA256"));
    DSSSL* s = nullptr;
    ASSERT_EQ(handshake(ts, server.port(), &s), 0);
    unsigned total = 0;
    EXPECT_EQ(readToEnd(s, &total), 104);
    std::vector<char> data(65536, 'x');
    int r = 0;
    // The first writes can land in the socket buffer before the dropped connection shows, so up to
    // 200 writes of 64 KiB are tried until one fails.
    for (int i = 0; i < 200 && r == 0; ++i) {
        unsigned sent = 0;
        r = DSSSL_send(s, data.data(), static_cast<unsigned>(data.size()), &sent);
    }
    // The failure must be a real error, not a would-block.
    EXPECT_NE(r, 0);
    EXPECT_NE(r, 11);
    DSSSL_shutdown_close(s);
}

// 16 MiB through an echo server with both socket buffers full at times:
// partial writes (11) are resumed and every byte comes back in order.
TEST(DSSSLTest, LargeTransferThroughFullBuffersArrivesIntact) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    TestSession ts(server.value("SHA256"));
    DSSSL* s = nullptr;
    ASSERT_EQ(handshake(ts, server.port(), &s, true), 0);
    // 16 << 20 is 16 MiB. byteAt mixes the position with i / 4099, so a block that is shifted or
    // repeated yields different bytes.
    const size_t total = 16u << 20;
    auto byteAt = [](size_t i) { return static_cast<char>((i * 7 + i / 4099) & 0xff); };
    std::vector<char> chunk(256 * 1024);
    size_t sentTotal = 0, gotTotal = 0;
    bool sawWouldBlock = false;
    int fd = -1;
    DSSSL_get_fd(s, &fd);
    std::vector<char> in(64 * 1024);
    // Sending and reading alternate in one thread. If the echo were never read, the server could
    // fill its own send buffer and stop reading, leaving both sides stuck.
    while (gotTotal < total) {
        if (sentTotal < total) {
            size_t n = std::min(chunk.size(), total - sentTotal);
            for (size_t i = 0; i < n; ++i) chunk[i] = byteAt(sentTotal + i);
            unsigned sent = 0;
            int r = DSSSL_send(s, chunk.data(), static_cast<unsigned>(n), &sent);
            ASSERT_TRUE(r == 0 || r == 11) << r;
            if (r == 11) sawWouldBlock = true;
            // Only the bytes actually taken are counted. The next round refills the chunk starting
            // at sentTotal, so sending resumes at the first unsent byte.
            sentTotal += sent;
        }
        unsigned got = 0;
        int r = DSSSL_recv(s, in.data(), static_cast<unsigned>(in.size()), &got);
        ASSERT_TRUE(r == 0 || r == 11) << r;
        for (unsigned i = 0; i < got; ++i) ASSERT_EQ(in[i], byteAt(gotTotal + i)) << gotTotal + i;
        gotTotal += got;
        // Polls only when nothing arrived and the layer holds no decrypted bytes. POLLOUT is added
        // while data is left to send, so space freeing up in the send buffer also wakes the loop.
        if (got == 0 && !DSSSL_has_data_torecv(s)) {
            struct pollfd p = {fd, static_cast<short>(POLLIN | (sentTotal < total ? POLLOUT : 0)), 0};
            ASSERT_GT(poll(&p, 1, 20000), 0);
        }
    }
    EXPECT_EQ(gotTotal, total);
    // Proves the buffers really filled, so the resume path was taken at least once.
    EXPECT_TRUE(sawWouldBlock);
    DSSSL_shutdown_close(s);
}

}  // namespace
