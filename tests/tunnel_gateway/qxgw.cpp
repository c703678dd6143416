// qxgw: the test gateway of the end-to-end tests and benchmarks. It speaks
// TLS with a fresh certificate and the gateway's side of QXP (upgrade,
// framing, open, records), and carries the tunnel's stream on every
// accepted service-4 open.
//
//   qxgw [--listen ADDR[:PORT]] [--dsid VALUE] [--gzip] [--version N]
//        [--service echo] [--log-level N]
//
// --listen defaults to 0.0.0.0:443 (the client's fixed port; the gateway
// runs inside its own network namespace). It prints "PORT <n>", "PIN
// <sha-256 of the certificate>", "MD5 <md5>" and "READY". Commands, one a
// line on standard input (the gateway ends when its input closes):
//   drop               abort the current tunnel connection (TCP reset)
//   close C            a close record with code C on it (8: the session
//                      timed out)
//   upgrade-status S   later upgrades are answered with S (302: "Found")
//   open-status S      later opens are answered with S
//   gzip on|off        later upgrades compress or not
//   stats              one JSON line of what happened
// Each command is answered with one line: "OK <command>" or "ERR <why>";
// stats with the JSON line.
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "foundation/log.h"
#include "tests/tunnel_gateway/gateway_io.h"
#include "tests/tunnel_gateway/qxp_server.h"

namespace qxgw {
namespace {

// Echoes a stream back as it came (tests of the transport).
class EchoService : public QxpStreamService {
public:
    explicit EchoService(QxpServerConnection* c) : m_conn(c) {}
    size_t received(const uint8_t* data, size_t len) override {
        return m_conn->sendData(data, len) ? len : 0;
    }

private:
    QxpServerConnection* m_conn;
};

struct Counters {
    int upgrades = 0;
    int probes = 0;
    int dsidRefused = 0;
    int opens = 0;
    int openEnds = 0;
    int drops = 0;
    int closes = 0;
};

class Gateway : public DsIoHandler, public QxpServerConnection::Listener {
public:
    Gateway(int listenFd, SSL_CTX* ctx) : m_listen(listenFd), m_ctx(ctx), m_accept(this),
                                          m_reap(this) {
        m_accept.registerFd(listenFd);
    }
    ~Gateway() override {
        m_accept.unregister();
        close(m_listen);
    }

    QxpServerPolicy policy;
    std::string serviceKind = "echo";

    bool handleIo(DsIoHandle*) override {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            m_conns.emplace_back(new QxpServerConnection(fd, m_ctx, &policy, this));
        return true;
    }
    bool handleNotification(DsIoNotification*) override {
        for (size_t i = 0; i < m_conns.size();) {
            if (isFinished(m_conns[i].get()))
                m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        m_finished.clear();
        return true;
    }
    const char* getName() override { return "Gateway"; }

    void upgradeSeen(QxpServerConnection*, int service, const std::string& cookie) override {
        ++m_counters.upgrades;
        if (service == 1)
            ++m_counters.probes;
        if (!policy.dsid.empty() && cookie.find("DSID=" + policy.dsid) == std::string::npos)
            ++m_counters.dsidRefused;
    }
    QxpStreamService* opened(QxpServerConnection* c) override {
        ++m_counters.opens;
        m_tunnelConn = c;
        m_service.reset(new EchoService(c));
        return m_service.get();
    }
    void openEnded(QxpServerConnection* c) override {
        ++m_counters.openEnds;
        if (c == m_tunnelConn) {
            m_tunnelConn = nullptr;
            m_service.reset();
        }
    }
    void finished(QxpServerConnection* c) override {
        if (c == m_tunnelConn) {
            m_tunnelConn = nullptr;
            m_service.reset();
        }
        m_finished.push_back(c);
        m_reap.notify();
    }

    // One command line; the answer line.
    std::string command(const std::string& line) {
        std::vector<std::string> w = splitWords(line);
        if (w.empty())
            return "ERR empty";
        const std::string& verb = w[0];
        if (verb == "stats")
            return statsJson();
        if (verb == "drop") {
            if (!m_tunnelConn)
                return "ERR no tunnel connection";
            ++m_counters.drops;
            m_tunnelConn->drop();
        } else if (verb == "close" && w.size() == 2) {
            if (!m_tunnelConn)
                return "ERR no tunnel connection";
            ++m_counters.closes;
            m_tunnelConn->sendClose(static_cast<uint8_t>(atoi(w[1].c_str())));
        } else if (verb == "upgrade-status" && w.size() == 2) {
            policy.upgradeStatus = atoi(w[1].c_str());
        } else if (verb == "open-status" && w.size() == 2) {
            policy.openStatus = atoi(w[1].c_str());
        } else if (verb == "gzip" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            policy.gzip = w[1] == "on";
        } else {
            return "ERR unknown command: " + verb;
        }
        return "OK " + verb;
    }

private:
    bool isFinished(QxpServerConnection* c) const {
        for (QxpServerConnection* f : m_finished)
            if (f == c)
                return true;
        return false;
    }
    std::string statsJson() const {
        uint64_t in = 0, out = 0;
        for (const auto& c : m_conns) {
            in += c->bytesIn();
            out += c->bytesOut();
        }
        char buf[512];
        snprintf(buf, sizeof buf,
                 "{\"upgrades\": %d, \"probes\": %d, \"dsid_refused\": %d, \"opens\": %d, "
                 "\"open_ends\": %d, \"drops\": %d, \"closes\": %d, \"connections\": %zu, "
                 "\"tunnel_open\": %s, \"tls_bytes_in\": %llu, \"tls_bytes_out\": %llu}",
                 m_counters.upgrades, m_counters.probes, m_counters.dsidRefused,
                 m_counters.opens, m_counters.openEnds, m_counters.drops, m_counters.closes,
                 m_conns.size(), m_tunnelConn ? "true" : "false",
                 static_cast<unsigned long long>(in), static_cast<unsigned long long>(out));
        return buf;
    }

    int m_listen;
    SSL_CTX* m_ctx;
    DsIoHandle m_accept;
    DsIoNotification m_reap;
    std::vector<std::unique_ptr<QxpServerConnection>> m_conns;
    std::vector<QxpServerConnection*> m_finished;
    QxpServerConnection* m_tunnelConn = nullptr;
    std::unique_ptr<QxpStreamService> m_service;
    Counters m_counters;
};

int usage() {
    fprintf(stderr, "usage: qxgw [--listen ADDR[:PORT]] [--dsid VALUE] [--gzip] [--version N] "
                    "[--service echo] [--log-level N]\n");
    return 2;
}

}  // namespace
}  // namespace qxgw

int main(int argc, char** argv) {
    using namespace qxgw;
    std::string listen = "0.0.0.0:443", dsid, service = "echo";
    bool gzip = false;
    int version = 3, logLevel = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--gzip")
            gzip = true;
        else if (a == "--listen" && hasValue)
            listen = argv[++i];
        else if (a == "--dsid" && hasValue)
            dsid = argv[++i];
        else if (a == "--version" && hasValue)
            version = atoi(argv[++i]);
        else if (a == "--service" && hasValue)
            service = argv[++i];
        else if (a == "--log-level" && hasValue)
            logLevel = atoi(argv[++i]);
        else
            return usage();
    }
    if (service != "echo")
        return usage();
    sockaddr_in addr;
    if (!parseEndpoint(listen, 443, &addr))
        return usage();

    signal(SIGPIPE, SIG_IGN);
    openStderrLog("qxgw", logLevel);
    int rc = 0;
    {
        DsIoDispatcher loop;
        ServerIdentity identity;
        std::string why;
        uint16_t port = 0;
        const int fd = identity.create(&why) ? listenTcp(addr, &port, &why) : -1;
        if (fd < 0) {
            fprintf(stderr, "qxgw: %s\n", why.c_str());
            return 1;
        }
        Gateway gateway(fd, identity.ctx);
        gateway.policy.dsid = dsid;
        gateway.policy.gzip = gzip;
        gateway.policy.version = version;
        gateway.serviceKind = service;
        printf("PORT %u\nPIN %s\nMD5 %s\nREADY\n", port, identity.sha256Pin.c_str(),
               identity.md5Pin.c_str());
        fflush(stdout);
        bool done = false;
        LineInput input(0, [&](const std::string& line, bool eof) {
            if (eof) {
                done = true;
                return;
            }
            printf("%s\n", gateway.command(line).c_str());
            fflush(stdout);
        });
        while (!done && loop.dispatchEvent()) {
        }
    }
    DSLogSetDefault(nullptr);
    return rc;
}
