// The TLS socket layer against a TLS server thread inside the test
// (tls_peer.h), for what a scripted peer cannot show: a server that
// renegotiates, one that stalls its reads on purpose, and a look at what
// the client sent during a refused handshake.
#include "web/dssslsock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "web/tests/tls_peer.h"
#include "web/tests/tls_test_util.h"

namespace {

// A chain function that refuses every chain.
bool refuseChain(_DSSSLSession*, void*, _cert_chain_entry*, int, int* error) {
    *error = 7;
    return false;
}

// An SSL object holding a client certificate and key, as a caller of
// DSSSL_set_login_cert_context prepares it.
struct ClientCertHolder {
    TlsIdentity id{"client"};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    ClientCertHolder() {
        SSL_CTX_use_certificate(ctx, id.cert);
        SSL_CTX_use_PrivateKey(ctx, id.key);
        ssl = SSL_new(ctx);
    }
    ~ClientCertHolder() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

// The server asks for a client certificate and counts the ones it gets.
// A server that the pin (or the chain function) refuses must never get
// ours: the check runs while the server's certificate is processed, before
// the client sends its certificate and the signature over the handshake.
TEST(DSSSLTest, ServerIsCheckedBeforeTheClientCertificateIsSent) {
    TlsIdentity gateway("gw.test");
    ClientCertHolder holder;
    enum Check { kRightPin, kWrongPin, kChainDenies };
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (Check check : {kRightPin, kWrongPin, kChainDenies}) {
            SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(check));
            std::atomic<int> clientCerts{0};
            int result = -1;
            {
                TlsPeer peer(
                    gateway, version, [](SSL* ssl) { SSL_accept(ssl); },
                    [&clientCerts](SSL_CTX* ctx) {
                        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
                        SSL_CTX_set_cert_verify_callback(
                            ctx,
                            [](X509_STORE_CTX*, void* counter) {
                                ++*static_cast<std::atomic<int>*>(counter);
                                return 1;
                            },
                            &clientCerts);
                    });
                TestSession ts(check == kRightPin ? gateway.pin : std::string(64, '0'));
                if (check == kChainDenies) DSSSL_set_cert_verify_func(&ts.s, refuseChain);
                DSSSL_set_login_cert_context(&ts.s, holder.ssl);
                DSSSL* s = nullptr;
                result = handshake(ts, peer.port(), &s);
                DSSSL_shutdown_close(s);
            }  // the peer has seen everything the client sent
            if (check == kRightPin) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(clientCerts.load(), 1);  // the count does see certificates
            } else {
                EXPECT_EQ(result, DSSSL_E_CERT_REJECTED);
                EXPECT_EQ(clientCerts.load(), 0);
            }
        }
    }
}

// A TLS 1.2 server that asks to renegotiate after the first bytes, with
// the same or with another certificate: the client refuses, so no data
// sent after a renegotiation ever reaches the caller.
TEST(DSSSLTest, ServerRenegotiationIsRefused) {
    TlsIdentity gateway("gw.test"), other("other.test");
    for (bool otherCert : {false, true}) {
        SCOPED_TRACE(otherCert ? "other certificate" : "same certificate");
        std::atomic<bool> renegotiated{false};
        std::string got;
        int end = 0;
        {
            TlsPeer peer(gateway, TLS1_2_VERSION, [&](SSL* ssl) {
                if (SSL_accept(ssl) != 1 || SSL_write(ssl, "before", 6) != 6) return;
                if (otherCert) {
                    SSL_use_certificate(ssl, other.cert);
                    SSL_use_PrivateKey(ssl, other.key);
                }
                if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
                // The client's answer is handled inside this read; it ends
                // when the read waits for data that does not come.
                struct timeval tv = {3, 0};
                setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                char b[16];
                int r = SSL_read(ssl, b, sizeof(b));
                if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && !SSL_renegotiate_pending(ssl)) {
                    renegotiated = true;
                    SSL_write(ssl, "after", 5);
                }
            });
            TestSession ts(gateway.pin);
            DSSSL* s = nullptr;
            ASSERT_EQ(handshake(ts, peer.port(), &s, true), 0);
            char buf[64];
            for (int i = 0; i < 80 && end == 0; ++i) {
                int fd = -1;
                DSSSL_get_fd(s, &fd);
                struct pollfd p = {fd, POLLIN, 0};
                if (!DSSSL_has_data_torecv(s)) poll(&p, 1, 100);
                unsigned n = 0;
                int r = DSSSL_recv(s, buf, sizeof(buf), &n);
                got.append(buf, n);
                if (r != 0 && r != 11) end = r;
            }
            DSSSL_shutdown_close(s);
        }
        EXPECT_FALSE(renegotiated.load());
        EXPECT_EQ(got, "before");
        EXPECT_NE(end, 0) << "the connection should have failed";
    }
}

// After DSSSL_send said "would block", OpenSSL may hold a record of the
// bytes offered. Offering other bytes then is refused (never written into
// the stream); the same bytes, even from another address, go on, and the
// peer receives exactly the stream that was meant.
TEST(DSSSLTest, WriteThatWouldBlockTakesOnlyTheSameBytesAgain) {
    TlsIdentity gateway("gw.test");
    std::atomic<bool> startReading{false};
    std::string received;
    const size_t kTotal = 12u << 20;
    std::vector<char> stream(kTotal);
    for (size_t i = 0; i < kTotal; ++i) stream[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    int clientFd = -1;
    {
        TlsPeer peer(gateway, TLS1_3_VERSION, [&](SSL* ssl) {
            int small = 16384;
            setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            struct timeval tv = {20, 0};  // a test that failed early cannot hang us
            setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (SSL_accept(ssl) != 1) return;
            for (int i = 0; i < 1000 && !startReading; ++i) usleep(10000);
            char b[65536];
            int n;
            while ((n = SSL_read(ssl, b, sizeof(b))) > 0) received.append(b, static_cast<size_t>(n));
        });
        TestSession ts(gateway.pin);
        DSSSL* s = nullptr;
        ASSERT_EQ(handshake(ts, peer.port(), &s, true), 0);
        int fd = -1;
        DSSSL_get_fd(s, &fd);
        int small = 16384;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

        // Fill everything until a write would block.
        size_t sent = 0;
        int r = 0;
        while (sent < kTotal) {
            unsigned n = 0;
            r = DSSSL_send(s, stream.data() + sent, static_cast<unsigned>(kTotal - sent), &n);
            sent += n;
            if (r != 0) break;
        }
        ASSERT_EQ(r, 11) << "the socket never filled";
        const size_t rest = kTotal - sent;
        ASSERT_GT(rest, 0u);

        // Other bytes of the same length, and fewer of the right ones.
        std::vector<char> other(rest, 'X');
        unsigned n = 0;
        EXPECT_EQ(DSSSL_send(s, other.data(), static_cast<unsigned>(rest), &n), 22);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(DSSSL_send(s, stream.data() + sent, 1, &n), 22);

        // The same bytes, moved to another buffer, while the peer reads.
        std::vector<char> moved(stream.begin() + static_cast<long>(sent), stream.end());
        startReading = true;
        size_t done = 0;
        while (done < rest) {
            struct pollfd p = {fd, POLLOUT, 0};
            ASSERT_GT(poll(&p, 1, 20000), 0);
            r = DSSSL_send(s, moved.data() + done, static_cast<unsigned>(rest - done), &n);
            ASSERT_TRUE(r == 0 || r == 11) << r;
            done += n;
        }
        // The socket stays open until the peer has read to the close alert:
        // closing it with the peer's session tickets unread would reset it.
        DSSSL_shutdown(s);
        clientFd = fd;
    }
    close(clientFd);
    ASSERT_EQ(received.size(), kTotal);
    EXPECT_TRUE(received == std::string(stream.begin(), stream.end()));
}

}  // namespace
