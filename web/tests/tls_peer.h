// A TLS server inside the test process, for misbehaviour that a scripted
// peer cannot show (renegotiation, a reader that stalls on purpose, a look
// at what the client sent during the handshake). It listens on 127.0.0.1
// (a free port), accepts one connection, runs the test's function on it on
// its own thread and is joined when the object goes away.
//
// TlsIdentity is a throw-away self-signed EC certificate with its SHA-256
// pin (tests/support/self_signed.h). One thread uses each object; the
// serve function runs on the peer's thread and must end once the client
// has gone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <openssl/ssl.h>

#include "tests/support/self_signed.h"

using TlsIdentity = qxtest::SelfSignedCert;

class TlsPeer {
public:
    // serve(ssl) runs after the TCP accept, before any handshake; the
    // context is set up by the constructor (identity, maxVersion) and may
    // be adjusted by `configure` before the listener opens.
    TlsPeer(const TlsIdentity& id, int maxVersion, std::function<void(SSL*)> serve,
            std::function<void(SSL_CTX*)> configure = nullptr) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, id.cert);
        SSL_CTX_use_PrivateKey(m_ctx, id.key);
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
        if (configure) configure(m_ctx);
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(m_listen, 1) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
        m_thread = std::thread([this, serve] {
            // Writes to a client that went away fail with EPIPE on this
            // thread instead of raising SIGPIPE (which tests do not ignore).
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            serve(ssl);
            SSL_free(ssl);
            close(fd);
        });
    }
    ~TlsPeer() {
        // Wakes an accept that never got its client.
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    int port() const { return m_port; }

private:
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};
