// The HTTPS client against servers that misbehave on purpose: the
// recording fixture (tests/https_fixture) scripted to smuggle responses,
// cookies and control bytes, and the TLS server (tests/tls_server) ending
// bodies with a close alert, without one, with a reset, with a forged
// record, or never answering at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "tests/support/temp_dir.h"
#include "web/dsinet.h"
#include "web/dsinet_cookies.h"
#include "web/tests/https_fixture.h"
#include "web/url.h"

namespace {

using testpeer::HttpsServer;

const char kLoopback[] = "127.0.0.1";

// The default log, captured line by line while the object lives.
class LogCapture {
public:
    LogCapture() {
        DSLog* log = DSLogCreate("Corvane Networks", "Quexa", "dsinet_test");
        DSLogSetLevel(log, 50);
        DSLogSetFormatFlags(log, 0);
        DSLogSetUserInfo(log, this);
        DSLogSetCallBack(log, [](DSLog*, int, int, const char* line, void* self) {
            static_cast<LogCapture*>(self)->lines.push_back(line);
            return 0;
        });
        DSLogSetDefault(log);
    }
    ~LogCapture() { DSLogSetDefault(nullptr); }
    bool has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonText(items[i]);
    return out + "]";
}

int openTo(DSInet& inet, const HttpsServer& server) {
    inet.setCertHash(server.sha256().c_str());
    return inet.open(kLoopback, server.port(), DSUrl::kSchemeHttps, 0, 0, 20);
}

int get(DSInet& inet, const char* uri) {
    return inet.httpSendRequest("GET", uri, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0);
}

bool hasCookie(DSInet& inet, const char* name) {
    DSStr value;
    return inet.httpGetCookie(name, nullptr, value) == 0;
}

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(server.port(), 0) << "HTTPS fixture did not start"; }
    HttpsServer server;
};

// A page whose body is itself a response (here one that sets DSID), on a
// kept-alive connection. Whatever the caller leaves of that body, the next
// request must not read it as its response: it goes out on a new
// connection and gets the real answer.
TEST_F(HostilePeerTest, BodyLeftUnreadIsNeverTakenForTheNextResponse) {
    const std::string smuggled =
        "HTTP/1.1 200 OK\r\nSet-Cookie: DSID=evil\r\nContent-Length: 6\r\n\r\nforged";
    enum Leaves { kHeadersOnly, kPartOfTheBody, kBodyWithoutLength };
    for (Leaves leaves : {kHeadersOnly, kPartOfTheBody, kBodyWithoutLength}) {
        SCOPED_TRACE(leaves);
        HttpsServer fresh;
        ASSERT_NE(fresh.port(), 0);
        fresh.script("{\"/first\": {\"status\": \"HTTP/1.1 200 OK\", \"keep\": true, \"body\": " +
                     jsonText(smuggled) +
                     (leaves == kBodyWithoutLength ? ", \"no_length\": true" : "") +
                     "}, \"/second\": {\"headers\": [\"Set-Cookie: real=1\"], \"body\": "
                     "\"second\"}}");
        DSInet inet(false);
        ASSERT_EQ(openTo(inet, fresh), 0);
        ASSERT_EQ(get(inet, "/first"), 0);
        if (leaves == kPartOfTheBody) {
            char part[10];
            int got = 0;
            EXPECT_EQ(inet.httpRecv(part, sizeof(part), got), DSINET_E_BODY_TRUNCATED);
            EXPECT_EQ(got, 10);
        }
        ASSERT_EQ(get(inet, "/second"), 0);
        DSStr body;
        EXPECT_EQ(inet.httpRecvResponse(body), 0);
        EXPECT_STREQ(body.c_str(), "second");
        EXPECT_FALSE(hasCookie(inet, "DSID"));
        EXPECT_TRUE(hasCookie(inet, "real"));
        EXPECT_EQ(fresh.requestCount(), 2);
        EXPECT_EQ(fresh.acceptCount(), 2);
    }
}

// A body read whole leaves the kept-alive connection usable: no new
// connection for the next request.
TEST_F(HostilePeerTest, WholeBodyKeepsTheConnection) {
    server.script("{\"*\": {\"status\": \"HTTP/1.1 200 OK\", \"keep\": true, \"body\": \"page\"}}");
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(get(inet, "/p"), 0);
        DSStr body;
        ASSERT_EQ(inet.httpRecvResponse(body), 0);
        EXPECT_STREQ(body.c_str(), "page");
    }
    EXPECT_EQ(server.acceptCount(), 1);
}

// A body without a length ends only with the connection. The close alert
// ends it cleanly; a TCP end without it is taken but logged as a warning;
// a reset, a forged record (a TLS error) and a body with a length cut short
// are errors, never complete bodies.
TEST(HostileTlsPeerTest, BodyEndsOnlyAtTheEndOfTheConnection) {
    qxtest::TempDir dir("qxbody");
    ASSERT_FALSE(dir.path().empty());
    const struct {
        const char* response;
        const char* after;
        int result;
        bool warned;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\nall of it", "close", 0, false},
        {"HTTP/1.0 200 OK\r\n\r\nall of it", "drop", 0, true},
        // A reset may take unread bytes with it, the headers too (then -8).
        {"HTTP/1.0 200 OK\r\n\r\nall of it", "reset", DSINET_E_BODY, false},
        {"HTTP/1.0 200 OK\r\n\r\nall of it", "forge", DSINET_E_BODY, false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\nall of it", "close", DSINET_E_BODY, false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\nall of it", "drop", DSINET_E_BODY, false},
    };
    const std::string responseFile = dir / "response";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.after) + ": " + c.response);
        testpeer::writeFile(responseFile, c.response);
        PeerProcess server;
        ASSERT_TRUE(server.start({"tls_server/tls_server.py", "--mode", "respond",
                                  "--response-file", responseFile, "--after", c.after}));
        LogCapture log;
        DSInet inet(false);
        inet.setCertHash(server.value("SHA256").c_str());
        ASSERT_EQ(inet.open(kLoopback, server.port(), DSUrl::kSchemeHttps, 0, 0, 20), 0);
        int sent = get(inet, "/");
        if (strcmp(c.after, "reset") == 0 && sent == DSINET_E_REQUEST) continue;
        ASSERT_EQ(sent, 0);
        DSStr body;
        EXPECT_EQ(inet.httpRecvResponse(body), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(body.c_str(), "all of it");
        }
        EXPECT_EQ(log.has("without a TLS close alert"), c.warned);
    }
}

// The caller's budget bounds the whole open: a server that accepts the TCP
// connection and never answers the handshake does not hold it for the TLS
// layer's own 60 seconds, and the log states the limit that applied.
TEST(HostileTlsPeerTest, OpenEndsWithinItsBudgetAgainstASilentServer) {
    PeerProcess server;
    ASSERT_TRUE(server.start({"tls_server/tls_server.py", "--mode", "silent"}));
    DSInet inet(false);
    inet.setCertHash(server.value("SHA256").c_str());
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(inet.open(kLoopback, server.port(), DSUrl::kSchemeHttps, 0, 0, 2), DSINET_E_CONNECT);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.5);
    // The 2 s budget and 20 s for a busy machine, far below the 60 s.
    EXPECT_LT(seconds, 22.0);
    EXPECT_TRUE(log.has("SSL handshake did not end within its budget (at most 2 s)"));
    EXPECT_FALSE(log.has("at most 60 s"));
    EXPECT_EQ(inet.lastOpenFailure().cause, DSConnectCause::kHandshakeTimedOut);
}

// Hosts go into the Host header and the CONNECT request as they stand, so
// anything but a name or an address is refused with -4, and so are ports
// outside 1-65535; nothing reaches the server, nothing is cut or wrapped.
TEST_F(HostilePeerTest, HostsAndPortsAreRefusedNotCut) {
    const std::string port = std::to_string(server.port());
    const struct {
        std::string host;
        int port;
    } refused[] = {
        {"127.0.0.1 evil", server.port()},
        {"evil.example@127.0.0.1", server.port()},
        {"127.0.0.1\t", server.port()},
        {std::string(322, 'a'), server.port()},
        {"[127.0.0.1]", server.port()},
        {"127.0.0.1", 0},
        {"127.0.0.1", server.port() + 65536},
        {"127.0.0.1", -1},
    };
    for (const auto& c : refused) {
        DSInet inet(false);
        inet.setCertHash(server.sha256().c_str());
        EXPECT_EQ(inet.open(c.host.c_str(), c.port, DSUrl::kSchemeHttps, 0, 0, 5), DSINET_E_RESOLVE)
            << c.host << ":" << c.port;
        EXPECT_FALSE(inet.isOpen());
    }
    const std::string urls[] = {
        "https://evil.example:" + port + "@127.0.0.1:" + port + "/",
        "https://127.0.0.1:" + port + "abc/",
        "https://127.0.0.1:" + std::to_string(server.port() + 65536) + "/",
        "https://127.0.0.1 x:" + port + "/",
    };
    for (const std::string& text : urls) {
        DSUrl url(text.c_str());
        DSInet inet(false);
        inet.setCertHash(server.sha256().c_str());
        EXPECT_EQ(inet.open(url, 0, 0, 5), DSINET_E_RESOLVE) << text;
    }
    EXPECT_EQ(server.acceptCount(), 0);
    // The well-formed URL still works.
    DSUrl good(("https://127.0.0.1:" + port + "/").c_str());
    DSInet inet(false);
    inet.setCertHash(server.sha256().c_str());
    EXPECT_EQ(inet.open(good, 0, 0, 5), 0);
}

// Responses that could be read two ways are refused: a NUL in a header
// name ("Set-Cookie\0X" would be looked up as Set-Cookie), and a ninth
// Content-Length that disagrees with the eight before it.
TEST_F(HostilePeerTest, AmbiguousResponsesAreRefused) {
    std::vector<std::string> eightLengths(8, "Content-Length: 2");
    eightLengths.push_back("Content-Length: 40");
    server.script("{\"/nul\": {\"headers\": " +
                  jsonList({std::string("Set-Cookie\0X: DSID=evil", 23)}) +
                  "}, \"/lengths\": {\"headers\": " + jsonList(eightLengths) +
                  ", \"body\": \"okHTTP/1.0 200 OK\\r\\nSet-Cookie: DSID=evil\\r\\n\"}}");
    for (const char* uri : {"/nul", "/lengths"}) {
        DSInet inet(false);
        ASSERT_EQ(openTo(inet, server), 0);
        EXPECT_EQ(get(inet, uri), DSINET_E_REQUEST) << uri;
        EXPECT_FALSE(hasCookie(inet, "DSID")) << uri;
    }
}

// Cookie names that would turn into other names when the saved jar text is
// loaded again ("x; DSID" comes back as DSID), and oversized cookies, are
// refused; the good cookie of the same response is kept.
TEST_F(HostilePeerTest, CookiesThatWouldChangeOnReloadAreRefused) {
    server.script("{\"*\": {\"headers\": " +
                  jsonList({"Set-Cookie: x; DSID=evil", "Set-Cookie: a b=1", "Set-Cookie: c\td=1",
                            "Set-Cookie: big=" + std::string(5000, 'v'), "Set-Cookie: good=1"}) +
                  "}}");
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    ASSERT_EQ(get(inet, "/"), 0);
    DSStr jar;
    ASSERT_EQ(inet.httpGetCookie(nullptr, nullptr, jar), 0);
    EXPECT_STREQ(jar.c_str(), "good=1; path=/");

    DSInet reloaded(false);
    reloaded.httpSetCookies(jar.c_str(), nullptr);
    ASSERT_EQ(openTo(reloaded, server), 0);
    EXPECT_FALSE(hasCookie(reloaded, "DSID"));
    EXPECT_TRUE(hasCookie(reloaded, "good"));

    // Names and values from the caller follow the same rules.
    EXPECT_EQ(reloaded.httpSetCookie("x; DSID", "/", "evil"), DSINET_E_ARGUMENT);
    EXPECT_EQ(reloaded.httpSetCookie("y", "/", "v; DSID=evil"), DSINET_E_ARGUMENT);
    EXPECT_EQ(reloaded.httpSetCookie("y=z", "/", "v"), DSINET_E_ARGUMENT);
    EXPECT_FALSE(hasCookie(reloaded, "DSID"));
}

// A server that sets ten new cookies with every response fills the jar only
// up to its bound; a cookie already there can still be replaced.
TEST_F(HostilePeerTest, JarHoldsABoundedNumberOfCookies) {
    std::string script = "{";
    const int kResponses = DSInetCookieJar::kMaxCookies / 10 + 2;
    for (int r = 0; r < kResponses; ++r) {
        std::vector<std::string> headers;
        if (r == kResponses - 1) headers.push_back("Set-Cookie: c0=replaced");
        while (headers.size() < 10)  // a response gives at most ten cookies
            headers.push_back("Set-Cookie: c" + std::to_string(r * 10 + headers.size()) + "=v");
        script += (r ? ", " : "") + jsonText("/" + std::to_string(r)) + ": {\"headers\": " +
                  jsonList(headers) + "}";
    }
    server.script(script + "}");
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    for (int r = 0; r < kResponses; ++r) ASSERT_EQ(get(inet, ("/" + std::to_string(r)).c_str()), 0);
    DSStr jar;
    ASSERT_EQ(inet.httpGetCookie(nullptr, nullptr, jar), 0);
    int count = 0;
    for (const char* p = jar.c_str(); (p = strstr(p, "; path=")) != nullptr; p += 7) ++count;
    EXPECT_EQ(count, DSInetCookieJar::kMaxCookies);
    EXPECT_TRUE(hasCookie(inet, "c299"));
    EXPECT_FALSE(hasCookie(inet, "c300"));
    DSStr value;
    ASSERT_EQ(inet.httpGetCookie("c0", nullptr, value), 0);
    EXPECT_STREQ(value.c_str(), "replaced");
}

// Text from the network reaches the log only escaped: a header value with
// a carriage return and a terminal escape sequence cannot forge a line or
// drive the terminal of whoever reads the log.
TEST_F(HostilePeerTest, NetworkTextIsEscapedInTheLog) {
    server.script("{\"*\": {\"headers\": " +
                  jsonList({"Content-Length: 5\r20260101000000.1 qxsvc.error forged \x1b[2J"}) +
                  ", \"body\": \"hello\"}}");
    LogCapture log;
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    EXPECT_EQ(get(inet, "/"), DSINET_E_REQUEST);
    ASSERT_TRUE(log.has("bad Content-Length: 5\\x0d20260101000000.1 qxsvc.error forged \\x1b[2J"));
    for (const std::string& line : log.lines)
        for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
}

}  // namespace
