// DSHTTPConnection against a real TLS server, real proxies (squid with
// Basic and NTLM, tinyproxy) and a scripted proxy for the misbehaviours.
#include "web/http_connection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/mempool.h"
#include "web/deadline.h"
#include "web/http_auth.h"
#include "web/http_requester.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "web/tests/peer_process.h"
#include "web/tests/tls_test_util.h"

namespace {

// Starts the helper process from the argument list as soon as it is built and records in ok
// whether it started, so each test asserts ok before using the port or values it reports.
class Peer : public PeerProcess {
public:
    explicit Peer(std::vector<std::string> args) { ok = start(args); }
    bool ok = false;
};

// A pinned TLS peer for the tests: server is declared before session so it is running when session
// is built from the SHA256 value it reports.
struct Gateway {
    // With no mode arguments the server echoes what it receives, which expectEcho relies on.
    Peer server{{"tls_server/tls_server.py"}};
    TestSession session{server.value("SHA256")};
};

// A connection to the gateway, through the proxy when one is given.
struct Conn {
    // Declared before c because members are built in order and c is given this address in the
    // constructor.
    sockaddr_in remote;
    DSHTTPConnection c;
    // Through a proxy the host name is what the proxy connects to.
    Conn(Gateway& gw, DSProxyInfo* proxy = nullptr, const char* host = "127.0.0.1")
        : remote(loopbackAddr(gw.server.port())),
          c(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), host, nullptr, 0) {
        // The session is borrowed from the gateway, so the Gateway must outlive the Conn.
        c.session = &gw.session.s;
        c.proxy = proxy;
    }
    // Disconnects on scope exit, so early ASSERT returns do not leave sockets open between cases.
    ~Conn() { c.disconnect(); }
};

// Sends a line through the tunnel and reads the echo back.
void expectEcho(DSHTTPConnection& c) {
    // 23 is the length of the line without its NUL; buf is zeroed and larger, so the received
    // bytes stay NUL-terminated for the string compare.
    int sent = 0;
    ASSERT_EQ(c.timed_send("ping through the tunnel", 23, &sent, 5), 0);
    char buf[64] = {};
    int got = 0;
    ASSERT_EQ(c.timed_recv(buf, 23, &got, 5), 0);
    EXPECT_STREQ(buf, "ping through the tunnel");
}

// Formats get_error as "kind/code", for example "1/111" for a refused TCP connect, so a failed
// assertion prints both parts and cases can compare one string.
std::string errorOf(DSHTTPConnection& c) {
    int code = 0;
    int kind = c.get_error(&code);
    return std::to_string(kind) + "/" + std::to_string(code);
}

// Three cases share one test: a pinned direct connect with an echo, a refused connect, and a pin
// mismatch that must fail and leave no socket behind.
TEST(HttpConnectionTest, DirectConnectionPinnedAndRefused) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    {
        Conn conn(gw);
        ASSERT_EQ(conn.c.timed_connect(10), DSHTTP_COMPLETE) << errorOf(conn.c);
        EXPECT_EQ(conn.c.state, DSHTTP_STATE_CONNECTED);
        EXPECT_TRUE(conn.c.is_connected());
        expectEcho(conn.c);
        // Raw bytes after a request (an upload body) go out unchanged.
        DSHTTPRequester req;
        unsigned sent = 0;
        // Through the requester the bytes pass unchanged, and the echo server returns exactly
        // those 6 bytes.
        ASSERT_EQ(req.continue_request(&conn.c, "upload", 6, &sent), 0);
        EXPECT_EQ(sent, 6u);
        char back[8] = {};
        int got = 0;
        ASSERT_EQ(conn.c.timed_recv(back, 6, &got, 5), 0);
        EXPECT_STREQ(back, "upload");
        // Connected: another do_connect is complete at once.
        EXPECT_EQ(conn.c.do_connect(), DSHTTP_COMPLETE);
    }
    {
        // Nothing listens: the TCP connect fails with its errno.
        Gateway closed;
        // The server is started only to get a free port, then stopped, so the connect meets a
        // closed port and reports errno 111, ECONNREFUSED on Linux.
        ASSERT_TRUE(closed.server.ok);
        Conn refused(closed);
        closed.server.stop();
        EXPECT_EQ(refused.c.timed_connect(10), DSHTTP_ERROR);
        EXPECT_EQ(errorOf(refused.c), "1/111");
    }
    // 64 hex characters form a SHA-256 hash that differs from the server's own, so the pin check
    // fails.
    DSSSL_set_cert_hash(&gw.session.s, std::string(64, 'a').c_str());
    Conn conn(gw);
    EXPECT_EQ(conn.c.timed_connect(10), DSHTTP_ERROR);
    EXPECT_EQ(errorOf(conn.c), "5/100005");
    // After the failed handshake the socket is closed and the state returns to START, so a later
    // do_connect begins again from the TCP connect.
    EXPECT_EQ(conn.c.sock, -1);
    EXPECT_EQ(conn.c.state, DSHTTP_STATE_START);
}

// Driven step by step from a poll loop, as the tunnel's worker does.
TEST(HttpConnectionTest, NonBlockingStepsComplete) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    Conn conn(gw);
    conn.c.set_nonblocking(true);
    int r, steps = 0;
    // At most 100 steps and 5 s per poll bound the loop if do_connect never leaves IN_PROGRESS;
    // POLLOUT is asked for only while write_wanted is set.
    while ((r = conn.c.do_connect()) == DSHTTP_IN_PROGRESS && steps++ < 100) {
        struct pollfd p = {conn.c.sock,
                           static_cast<short>(POLLIN | (conn.c.write_wanted ? POLLOUT : 0)), 0};
        poll(&p, 1, 5000);
    }
    ASSERT_EQ(r, DSHTTP_COMPLETE) << errorOf(conn.c);
    // The socket must still be non-blocking after the connect completes.
    EXPECT_NE(fcntl(conn.c.sock, F_GETFL) & O_NONBLOCK, 0);
    expectEcho(conn.c);
}

TEST(HttpConnectionTest, HttpsRequestAndResponse) {
    qxtest::TempDir tmp("h5resp");
    const std::string path = tmp / "response";
    // Content-Length 4 matches the "body" text, and the 12000-byte header makes the header block
    // large enough for the case described below.
    qxtest::writeFile(path, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Big: " +
                                std::string(12000, 'b') + "\r\n\r\nbody");
    Peer server({"tls_server/tls_server.py", "--mode", "respond", "--response-file", path});
    tmp.removeAll();
    ASSERT_TRUE(server.ok);
    TestSession session(server.value("SHA256"));
    sockaddr_in remote = loopbackAddr(server.port());
    // The host name differs from the address; the session pin from the server's SHA256 value is
    // what the connect relies on.
    DSHTTPConnection c(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), "gw.test", nullptr, 0);
    c.session = &session.s;
    DSHTTPRequester req;
    req.set_method("GET");
    req.set_uri("/index.html");
    ASSERT_EQ(req.timed_request(&c, nullptr, 10), DSHTTP_COMPLETE);
    // The whole 12 KiB header block comes in one TLS record: part of it
    // waits decrypted inside OpenSSL, where poll() cannot see it.
    ASSERT_EQ(req.get_response_headers(&c, 5), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_status_code(), 200);
    DSStr body;
    ASSERT_EQ(req.get_response_body(&c, body, 5), DSHTTP_COMPLETE);
    EXPECT_STREQ(body.c_str(), "body");
    c.disconnect();
}

// Rule traced by the cases: any input with a colon is bracketed, even when it is not an address,
// and the full IPv4-mapped form is rewritten to its short form; names and dotted IPv4 stay as
// given.
TEST(HttpConnectionTest, BracketRule) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"gw.example", "gw.example"},
        {"fe80::1", "[fe80::1]"},
        {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
        {"0:0:0:0:0:ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
        {"not:an.address", "[not:an.address]"},
        {"10.0.0.1", "10.0.0.1"},
    };
    for (auto& c : cases) {
        char out[128];
        DSHTTP_bracket_host(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(HttpConnectionTest, ProxyCredentialsSplitDomain) {
    struct {
        const char* user;
        const char* domain;
        const char* wantUser;
        const char* wantDomain;
    } cases[] = {
        {"CORP\\alice", nullptr, "alice", "CORP"},
        {"CORP\\alice", "OTHER", "CORP\\alice", "OTHER"},
        {"CORP\\alice", "CORP", "alice", "CORP"},
        {"alice", nullptr, "alice", nullptr},
        {"alice", "D", "alice", "D"},
        {nullptr, "D", nullptr, "D"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (auto& c : cases) {
        DSProxyInfo p(0x0100007fu, 8080, c.user, "pw", c.domain);
        const char* u = p.get_username();
        const char* d = p.get_domain();
        EXPECT_STREQ(u, c.wantUser) << (c.user ? c.user : "null");
        EXPECT_STREQ(d, c.wantDomain) << (c.user ? c.user : "null");
        EXPECT_TRUE(p.has_address());
    }
    DSProxyInfo p(0x0100007fu, 8080, "u", "first", nullptr);
    // A null password in set_credentials keeps the one given before.
    p.set_credentials("u", nullptr, nullptr);
    EXPECT_STREQ(p.get_password(), "first");
    EXPECT_FALSE(DSProxyInfo().has_address());
    unsigned int any = 0;
    // An address of zero counts as no address, as does a default-built DSProxyInfo.
    EXPECT_FALSE(DSProxyInfo(any, 8080, nullptr, nullptr, nullptr).has_address());
}

TEST(HttpConnectionTest, LocalAddressBindsUnlessAny) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    for (const char* local : {"127.0.0.2", "0.0.0.0"}) {
        sockaddr_in remote = loopbackAddr(gw.server.port());
        // Port 0 in the local address leaves the port choice to the kernel.
        sockaddr_in l = loopbackAddr(0, local);
        DSHTTPConnection c(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), "gw.test",
                           reinterpret_cast<sockaddr*>(&l), sizeof(l));
        c.session = &gw.session.s;
        ASSERT_EQ(c.timed_connect(10), DSHTTP_COMPLETE) << local;
        sockaddr_in bound;
        socklen_t len = sizeof(bound);
        getsockname(c.sock, reinterpret_cast<sockaddr*>(&bound), &len);
        char text[32];
        inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, strcmp(local, "0.0.0.0") == 0 ? "127.0.0.1" : local);
        c.disconnect();
    }
}

// ---- Real proxies ---------------------------------------------------------

struct ProxyCase {
    std::vector<std::string> args;
    const char* user;
    const char* password;
    const char* domain;
    // The expected timed_connect result; error is compared only when the result is not COMPLETE.
    int result;
    const char* error;
};

// Runs the gateway and one real proxy, connects through it with a 20 s budget, then either checks
// the echo through the tunnel or checks the "kind/code" error string.
void runThroughProxy(const ProxyCase& pc) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    Peer proxy(pc.args);
    ASSERT_TRUE(proxy.ok);
    DSProxyInfo info(0x0100007fu, static_cast<unsigned short>(proxy.port()), pc.user, pc.password,
                     pc.domain);
    Conn conn(gw, &info);
    ASSERT_EQ(conn.c.timed_connect(20), pc.result) << errorOf(conn.c);
    if (pc.result == DSHTTP_COMPLETE) {
        expectEcho(conn.c);
        // After a successful exchange the authentication step must be back at 0.
        EXPECT_EQ(conn.c.auth_step, 0);
    } else {
        EXPECT_EQ(errorOf(conn.c), pc.error);
    }
}

TEST(HttpConnectionProxyTest, SquidBasic) {
    runThroughProxy({{"proxy/proxies.py", "squid", "--basic", "alice:s3cret"}, "alice", "s3cret",
                     nullptr, DSHTTP_COMPLETE, ""});
}

TEST(HttpConnectionProxyTest, SquidBasicWrongPassword) {
    // Squid refuses the wrong password, giving kind 3 with code 0, the same result the scripted
    // 407 cases give.
    runThroughProxy({{"proxy/proxies.py", "squid", "--basic", "alice:s3cret"}, "alice", "wrong",
                     nullptr, DSHTTP_ERROR, "3/0"});
}

TEST(HttpConnectionProxyTest, SquidNtlm) {
    // The domain is taken from the backslash in the user name, since no separate domain is given.
    runThroughProxy({{"proxy/proxies.py", "squid", "--ntlm"}, "CORP\\alice", "s3cret", nullptr,
                     DSHTTP_COMPLETE, ""});
}

TEST(HttpConnectionProxyTest, Tinyproxy) {
    // Tinyproxy runs without credentials, so the CONNECT must succeed with no Proxy-Authorization.
    runThroughProxy({{"proxy/proxies.py", "tinyproxy"}, nullptr, nullptr, nullptr,
                     DSHTTP_COMPLETE, ""});
}

// ---- Scripted proxy -------------------------------------------------------

std::string json(const std::string& s) {
    // Escapes only quote, backslash, CR and LF; this is enough for the scripts and replies written
    // in this file.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// A scripted proxy process run from a temp directory: the constructor writes the script, the peer
// logs each request header block it reads to log.jsonl, and requests() reads that log back after
// the connect.
struct Scripted {
    qxtest::TempDir tmp{"scripted_proxy"};
    std::string dir = tmp.path();
    std::unique_ptr<Peer> peer;
    explicit Scripted(const std::string& script) {
        // The script is a JSON array with one inner action list per accepted connection, in order.
        std::ofstream(dir + "/script.json") << script;
        peer.reset(new Peer({"proxy/proxies.py", "scripted", "--script", dir + "/script.json",
                             "--log", dir + "/log.jsonl"}));
    }
    // The proxy ends before its directory goes.
    ~Scripted() { peer.reset(); }
    // Each request header block the proxy read, as raw text lines of JSON.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        std::ifstream in(dir + "/log.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// Action strings for the scripts: read a request, send bytes, pass through to the target, close,
// or hold the connection.
const std::string kRead = "{\"read\": true}";
std::string sendAct(const std::string& s) { return "{\"send\": " + json(s) + "}"; }
const std::string kTunnel = "{\"tunnel\": true}";
const std::string kClose = "{\"close\": true}";
const std::string kHold = "{\"hold\": 10}";

std::string b64(const std::vector<uint8_t>& b) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL; for 32 bytes
    // that is 44 + 1 = 45, and the resize to its return value, 44, drops the NUL.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                                   b.data(), static_cast<int>(b.size()))));
    return out;
}

// Builds a 32-byte NTLM type 2 challenge: the signature with its NUL, message type 2 at offset 8,
// the value 32 at offset 16, and the server challenge bytes 1 to 8 at offset 24.
std::string ntlmChallenge() {
    std::vector<uint8_t> m(32, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    m[16] = 32;
    for (int i = 0; i < 8; ++i) m[24 + i] = static_cast<uint8_t>(i + 1);
    return "NTLM " + b64(m);
}

struct ScriptCase {
    const char* name;
    std::string script;
    const char* user;
    const char* password;
    int seconds;
    int result;
    const char* error;
    // How many request header blocks the proxy must have logged, across all its connections.
    size_t requests;
};

TEST(HttpConnectionScriptedTest, Misbehaviours) {
    const std::string r407basic =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
        "Content-Length: 5\r\n\r\ndeny!";
    // Each case gets its own gateway, proxy and temp directory, so logs and request counts do not
    // carry over between cases.
    const ScriptCase cases[] = {
        {"403", "[[" + kRead + "," + sendAct("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") +
                    "," + kHold + "]]",
         nullptr, nullptr, 10, DSHTTP_ERROR, "4/0", 1},
        {"407 without password", "[[" + kRead + "," + sendAct(r407basic) + "," + kHold + "]]",
         "alice", nullptr, 10, DSHTTP_ERROR, "3/0", 1},
        // Every reconnect gets a 407 again: the exchange ends after the
        // credentials were refused once, even on a blocking socket.
        {"407 loop", "[[" + kRead + "," + sendAct(r407basic) + "," + kHold + "]]", "alice",
         "s3cret", 10, DSHTTP_ERROR, "3/0", 2},
        {"close mid-header", "[[" + kRead + "," + sendAct("HTTP/1.1 200 Conn") + "," + kClose + "]]",
         nullptr, nullptr, 10, DSHTTP_ERROR, "2/104", 1},
        {"200 then close", "[[" + kRead + "," +
                              sendAct("HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n") + "," +
                              kClose + "]]",
         nullptr, nullptr, 10, DSHTTP_ERROR, "1/0", 1},
        {"silent", "[[" + kRead + "," + kHold + "]]", nullptr, nullptr, 1, DSHTTP_ERROR, "1/110", 1},
        {"200 with a body", "[[" + kRead + "," +
                               sendAct("HTTP/1.1 200 Connection established\r\nContent-Length: 10\r\n\r\n0123456789") +
                               "," + kTunnel + "]]",
         nullptr, nullptr, 10, DSHTTP_COMPLETE, "", 1},
        {"basic then ntlm",
         "[[" + kRead + "," +
             sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                     "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") +
             "," + kHold + "],[" + kRead + "," +
             sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: " + ntlmChallenge() +
                     "\r\nContent-Length: 0\r\n\r\n") +
             "," + kRead + "," +
             sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") +
             "," + kHold + "]]",
         "alice", "s3cret", 10, DSHTTP_ERROR, "3/0", 3},
        {"ntlm accepted",
         "[[" + kRead + "," +
             sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") +
             "," + kHold + "],[" + kRead + "," +
             sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: " + ntlmChallenge() +
                     "\r\nContent-Length: 0\r\n\r\n") +
             "," + kRead + "," + sendAct("HTTP/1.1 200 OK\r\n\r\n") + "," + kTunnel + "]]",
         "alice", "s3cret", 10, DSHTTP_COMPLETE, "", 3},
    };
    // SCOPED_TRACE tags every failure with the case name, since all cases share one test.
    for (const auto& sc : cases) {
        SCOPED_TRACE(sc.name);
        Gateway gw;
        ASSERT_TRUE(gw.server.ok);
        Scripted proxy(sc.script);
        ASSERT_TRUE(proxy.peer->ok);
        DSProxyInfo info(0x0100007fu, static_cast<unsigned short>(proxy.peer->port()), sc.user,
                         sc.password, nullptr);
        Conn conn(gw, &info);
        // EXPECT rather than ASSERT, so the request count is still checked when the result is
        // wrong.
        EXPECT_EQ(conn.c.timed_connect(sc.seconds), sc.result) << errorOf(conn.c);
        if (sc.result == DSHTTP_COMPLETE) {
            expectEcho(conn.c);
        } else {
            EXPECT_EQ(errorOf(conn.c), sc.error);
        }
        // For example, "407 loop" logs 2 requests: the first without credentials, then one with
        // Basic that is refused again, after which the connect stops.
        EXPECT_EQ(proxy.requests().size(), sc.requests);
    }
}

// Checks the exact CONNECT lines: an IPv6 host bracketed in both the request line and Host, no
// credentials first, then the NTLM negotiate and the type 3 reply on the second connection.
TEST(HttpConnectionScriptedTest, NtlmExchangeOnTheWire) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    Scripted proxy(
        "[[" + kRead + "," +
        sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") +
        "," + kHold + "],[" + kRead + "," +
        sendAct("HTTP/1.1 407 Auth\r\nProxy-Authenticate: " + ntlmChallenge() +
                "\r\nContent-Length: 0\r\n\r\n") +
        "," + kRead + "," + sendAct("HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n") + "," + kHold + "]]");
    ASSERT_TRUE(proxy.peer->ok);
    DSProxyInfo info(0x0100007fu, static_cast<unsigned short>(proxy.peer->port()), "CORP\\alice",
                     "s3cret", nullptr);
    Conn conn(gw, &info, "fe80::1");
    // The final 403 makes the connect fail, but all three requests are already in the log.
    EXPECT_EQ(conn.c.timed_connect(10), DSHTTP_ERROR);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::string port = std::to_string(gw.server.port());
    // The log holds JSON text, so CR and LF appear there as the escapes \r and \n, written here
    // with doubled backslashes.
    std::string line = "CONNECT [fe80::1]:" + port + " HTTP/1.1\\r\\nUser-Agent: Mozilla/4.0\\r\\nHost: [fe80::1]";
    for (auto& r : reqs) EXPECT_NE(r.find(line), std::string::npos) << r;
    EXPECT_EQ(reqs[0].find("Proxy-Authorization"), std::string::npos);
    // "conn": 1 marks the second scripted connection: after the first 407 the connection starts
    // over, and both NTLM legs go over that one connection.
    EXPECT_NE(reqs[1].find("\"conn\": 1"), std::string::npos);
    EXPECT_NE(reqs[1].find(std::string("Proxy-Authorization: ") + kDSNtlmNegotiate), std::string::npos);
    EXPECT_NE(reqs[2].find("\"conn\": 1"), std::string::npos);
    // The third request must carry an NTLM reply whose encoded text starts with this prefix.
    EXPECT_NE(reqs[2].find("Proxy-Authorization: NTLM TlRMTVNTUAADAAAA"), std::string::npos) << reqs[2];
}

// A proxy that trickles its reply cannot hold a timed connect beyond its
// budget.
TEST(HttpConnectionScriptedTest, TricklingProxyIsBoundedByTheBudget) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    // The reply never reaches the blank line that ends a header block, so without the budget the
    // read would keep waiting.
    Scripted proxy("[[" + kRead + ", {\"trickle\": " + json("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'a')) +
                   ", \"interval\": 0.05}]]");
    ASSERT_TRUE(proxy.peer->ok);
    DSProxyInfo info(0x0100007fu, static_cast<unsigned short>(proxy.peer->port()), nullptr, nullptr, nullptr);
    Conn conn(gw, &info);
    int r = conn.c.timed_connect(1);
    // Either an error or IN_PROGRESS is accepted; an error must be the time-out, errno 110,
    // ETIMEDOUT on Linux.
    EXPECT_NE(r, DSHTTP_COMPLETE);
    if (r == DSHTTP_ERROR) {
        EXPECT_EQ(errorOf(conn.c), "1/110");
    }
}

// The budget bounds proxy exchange and TLS handshake together: a proxy
// that answers slowly and then tunnels to a server that never answers the
// handshake ends the connect when the budget ends, not after the TLS
// layer's own 60 seconds.
TEST(HttpConnectionScriptedTest, BudgetBoundsProxyExchangeAndHandshakeTogether) {
    Peer silent({"tls_server/tls_server.py", "--mode", "silent"});
    ASSERT_TRUE(silent.ok);
    TestSession session(silent.value("SHA256"));
    Scripted proxy("[[" + kRead + ", {\"trickle\": " + json("HTTP/1.1 200 OK\r\n\r\n") +
                   ", \"interval\": 0.05}, " + kTunnel + "]]");
    ASSERT_TRUE(proxy.peer->ok);
    DSProxyInfo info(0x0100007fu, static_cast<unsigned short>(proxy.peer->port()), nullptr, nullptr,
                     nullptr);
    sockaddr_in remote = loopbackAddr(silent.port());
    DSHTTPConnection c(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), "127.0.0.1", nullptr,
                       0);
    c.session = &session.s;
    c.proxy = &info;
    // Non-blocking here, yet timed_connect must still drive the whole exchange and handshake
    // within the 3 s budget.
    c.set_nonblocking(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.timed_connect(3), DSHTTP_ERROR);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(errorOf(c), "5/110");  // the handshake ran out of time
    // The lower bound shows the call waited for most of the budget rather than failing at once.
    EXPECT_GE(seconds, 2.5);
    // The 3 s budget and 20 s for a busy machine, far below the 60 s.
    EXPECT_LT(seconds, 23.0);
    // timed_connect sets a handshake deadline only for its own call and clears it before
    // returning.
    EXPECT_EQ(c.handshake_deadline(), 0);  // given back after the call
    c.disconnect();
}

// A handshake in steps, driven from the owner's own poll loop, keeps to the
// owner's handshake deadline as the blocking one does: it ends with the TLS
// time-out at that deadline, not after the TLS layer's own 60 seconds.
TEST(HttpConnectionScriptedTest, StepwiseHandshakeEndsAtTheOwnersDeadline) {
    Peer silent({"tls_server/tls_server.py", "--mode", "silent"});
    ASSERT_TRUE(silent.ok);
    TestSession session(silent.value("SHA256"));
    sockaddr_in remote = loopbackAddr(silent.port());
    DSHTTPConnection c(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), "127.0.0.1", nullptr,
                       0);
    c.session = &session.s;
    c.set_nonblocking(true);
    // With handshake_steps set, do_connect returns IN_PROGRESS during the handshake instead of
    // blocking, and this loop polls between the steps.
    c.handshake_steps = true;
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The deadline is set by the caller, not by timed_connect, so the steps must check it
    // themselves.
    c.set_handshake_deadline(dsweb::deadlineAfter(2));
    int r;
    // The 30 s cap ends the loop if do_connect never gives up.
    while ((r = c.do_connect()) == DSHTTP_IN_PROGRESS && elapsed() < 30) {
        // Short waits, as a loop that also watches other sockets makes them.
        struct pollfd p = {c.sock, static_cast<short>(c.write_wanted ? POLLOUT : POLLIN), 0};
        // 100 ms waits mean the deadline is noticed on a later step, not inside a long poll.
        poll(&p, 1, 100);
    }
    EXPECT_EQ(r, DSHTTP_ERROR);
    EXPECT_EQ(errorOf(c), "5/110");
    // 1.9 rather than 2 allows for timer granularity around the 2 s deadline.
    EXPECT_GE(elapsed(), 1.9);
    // The 2 s deadline and 20 s for a busy machine, far below the 60 s.
    EXPECT_LT(elapsed(), 22.0);
    c.disconnect();
}

// A host name that is neither a name nor an address never reaches the
// proxy: blanks or '@' would change what the CONNECT request asks for.
TEST(HttpConnectionScriptedTest, MalformedHostNeverReachesTheProxy) {
    Gateway gw;
    ASSERT_TRUE(gw.server.ok);
    // Each host holds something a CONNECT line must not carry: CR and LF with a second header, '@'
    // after a port, a blank, or a tab.
    for (const char* host : {"gw.example HTTP/1.1\r\nX: y", "evil.example:443@gw", "gw example",
                             "a\tb"}) {
        // A fresh proxy per host, so an empty log belongs to that host alone.
        Scripted proxy("[[" + kRead + "," + sendAct("HTTP/1.1 200 OK\r\n\r\n") + "," + kHold +
                       "]]");
        ASSERT_TRUE(proxy.peer->ok);
        DSProxyInfo info(0x0100007fu, static_cast<unsigned short>(proxy.peer->port()), nullptr,
                         nullptr, nullptr);
        Conn conn(gw, &info, host);
        EXPECT_EQ(conn.c.timed_connect(5), DSHTTP_ERROR) << host;
        // Kind 1 with errno 22, EINVAL on Linux, and nothing logged: the host is refused before
        // any request is sent to the proxy.
        EXPECT_EQ(errorOf(conn.c), "1/22") << host;
        EXPECT_TRUE(proxy.requests().empty()) << host;
    }
}

}  // namespace
