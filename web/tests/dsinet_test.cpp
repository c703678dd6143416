/*
 * Runs the HTTPS client against a local TLS fixture server. The fixture's answer for each path is
 * scripted in JSON, and the request bytes it received can be read back by index. The tests check
 * the exact bytes the client sent, cookie jar parsing and matching, certificate pinning, response
 * accessors, multipart uploads and tunnelling through a proxy with Basic credentials. Most tests
 * open, send and then inspect either the fixture's record or the client's accessors. The
 * DSInetTest fixture holds its own server per test, and a global environment can route the
 * client's log to standard error.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "web/dsinet.h"
#include "web/dsinet_cookies.h"
#include "web/tests/https_fixture.h"
#include "web/url.h"

namespace {

using testpeer::BasicProxy;
using testpeer::HttpsServer;

const char kLoopback[] = "127.0.0.1";

// Pins the fixture's SHA-256 fingerprint unless another pin is given, then opens to loopback on
// the fixture's port over HTTPS with no flags, no local address and a 20 second limit, returning
// open's result code.
int openTo(DSInet& inet, const HttpsServer& server, const char* pin = nullptr) {
    inet.setCertHash(pin ? pin : server.sha256().c_str());
    return inet.open(kLoopback, server.port(), DSUrl::kSchemeHttps, 0, 0, 20);
}

// The header block a default request carries, in its fixed order Host, Accept, Accept-Language,
// Connection, User-Agent; callers append the Cookie line, if any, and the blank line that ends the
// head.
std::string fixedHeaders(const char* target, const char* method = "GET") {
    return std::string(method) + " " + target +
           " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
           "Connection: Keep-Alive\r\nUser-Agent: dsclient/5.0\r\n";
}

// A null name and path ask for the whole jar as text, the same form httpSetCookies reads back in;
// a failed call is recorded by the EXPECT, and the text is returned anyway.
std::string jarText(DSInet& inet) {
    DSStr text;
    EXPECT_EQ(inet.httpGetCookie(nullptr, nullptr, text), 0);
    return text.c_str();
}

// The jar text expected for these cookies ("name" -> whole piece), in the
// order in which the jar lists them.
std::string inJarOrder(const std::string& actual, const std::map<std::string, std::string>& pieces) {
    // Each expected piece is paired with where its cookie starts in the actual text, so sorting by
    // position rebuilds the expected text in whatever order the jar lists cookies.
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto& p : pieces) {
        size_t at = actual.find(p.first + "=");
        // A hit counts only at the start of the text or right after a "; " separator, so for name
        // "a" an "a=" inside "data=1" is skipped; the at != 0 test keeps the first position from
        // being compared two bytes before the text.
        while (at != std::string::npos && at != 0 && actual.compare(at - 2, 2, "; ") != 0)
            at = actual.find(p.first + "=", at + 1);
        // A name that is never found keeps npos, which sorts after every real position.
        order.push_back({at, p.second});
    }
    std::sort(order.begin(), order.end());
    std::string out;
    // Pieces are joined with "; ", the separator the jar text uses between cookies.
    for (const auto& o : order) out += (out.empty() ? "" : "; ") + o.second;
    return out;
}

// DSINET_TEST_LOG=1 shows the client's log lines on standard error.
class StderrLog : public ::testing::Environment {
public:
    // Without the variable nothing is changed, so the client logs as it would by default.
    void SetUp() override {
        if (!getenv("DSINET_TEST_LOG")) return;
        DSLog* log = DSLogCreate("corvane_networks", "quexa", "dsinet_test");
        // Descriptor 2 is standard error.
        DSLogSetFileDescriptor(log, 2);
        DSLogSetLevel(log, 50);
        DSLogSetEnabled(log, 1);
        DSLogSetDefault(log);
    }
};
// Registering during static initialisation puts the environment in place before the tests run;
// gtest owns the object from here on.
const auto* const kStderrLog = ::testing::AddGlobalTestEnvironment(new StderrLog);

class DSInetTest : public ::testing::Test {
protected:
    // A port of 0 means the fixture server did not start, which would otherwise show up as a
    // confusing connect failure in every test.
    void SetUp() override { ASSERT_NE(server.port(), 0) << "HTTPS fixture did not start"; }
    HttpsServer server;
};

TEST_F(DSInetTest, RequestBytesHeaderOrderAndOneCookieLine) {
    DSInet inet(false);
    // path and a bare secure piece are ignored: two cookies, path "/".
    ASSERT_EQ(inet.httpSetCookies("a=1; path=/; secure; DSID=abc", nullptr), 0);
    ASSERT_EQ(openTo(inet, server), 0);
    // The stored text gives each cookie path "/" and keeps no secure piece.
    EXPECT_EQ(jarText(inet), inJarOrder(jarText(inet), {{"a", "a=1; path=/"},
                                                        {"DSID", "DSID=abc; path=/"}}));
    // The sent Cookie line depends on which cookie the jar lists first, so that order is read from
    // the jar text.
    bool aFirst = jarText(inet).rfind("a=", 0) == 0;

    ASSERT_EQ(inet.httpSendRequest("GET", "/x", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    // Both cookies go on one Cookie line; the two strings are the exact bytes for either jar
    // order, and in both the path and secure text stays attached to DSID.
    std::string cookies = aFirst ? "a=1; DSID=abc; path=/; secure" : "DSID=abc; path=/; secure; a=1";
    // request(n) is the n-th request the fixture received, counting from 1.
    EXPECT_EQ(server.request(1), fixedHeaders("/x") + "Cookie: " + cookies + "\r\n\r\n");

    // Without a version the request line still says HTTP/1.0.
    ASSERT_EQ(inet.httpSendRequest("GET", "/y", nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(server.request(2), fixedHeaders("/y") + "Cookie: " + cookies + "\r\n\r\n");
}

TEST_F(DSInetTest, OptionalHeadersAndExactBody) {
    // This constructor takes the User-Agent value that replaces the default one in every request.
    DSInet inet("UA/1", false);
    inet.setCertHash(server.sha256().c_str());
    // kFlagNoConnectionHeader drops the Connection: Keep-Alive line, as the expected bytes below
    // show.
    ASSERT_EQ(inet.open(kLoopback, server.port(), 2, DSInet::kFlagNoConnectionHeader, 0, 20), 0);
    // The list of extra headers ends at the first null name.
    DSInet::_DSPair extra[] = {{"X-One", "1"}, {"X-Two", "2"}, {nullptr, nullptr}};
    const char body[] = "k=v&x=1TRAILING";
    ASSERT_EQ(inet.httpSendRequest("POST", "/form?a=b", "1.0", "https://gw/ref", 0, "text/html",
                                   extra, body, 7),
              0);
    EXPECT_EQ(server.request(1),
              "POST /form?a=b HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n"
              "Accept-Language: en-us\r\nUser-Agent: UA/1\r\nReferer: https://gw/ref\r\n"
              "X-One: 1\r\nX-Two: 2\r\nContent-length: 7\r\n\r\nk=v&x=1");

    // A NUL inside the announced length, a negative length and header
    // texts with line breaks are refused before anything is sent.
    EXPECT_EQ(inet.httpSendRequest("POST", "/f", "1.0", nullptr, 0, nullptr, nullptr, "a\0b", 3),
              DSINET_E_ARGUMENT);
    EXPECT_EQ(inet.httpSendRequest("POST", "/f", "1.0", nullptr, 0, nullptr, nullptr, "ab", -1),
              DSINET_E_ARGUMENT);
    EXPECT_EQ(inet.httpSendRequest("GET", "/f", "1.0", "r\r\nX-Evil: 1", 0, nullptr, nullptr,
                                   nullptr, 0),
              DSINET_E_ARGUMENT);
    // Only the POST above reached the server, so each refused call sent nothing at all.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(DSInetTest, BracketedHostHeaderForIPv6Names) {
    DSInet inet(false);
    inet.setCertHash(server.sha256().c_str());
    // An IPv4-mapped IPv6 literal reaches the IPv4 fixture only where the host supports the
    // mapping; elsewhere the test is skipped.
    int rc = inet.open("::ffff:127.0.0.1", server.port(), 2, 0, 0, 20);
    if (rc != 0) GTEST_SKIP() << "no IPv4-mapped IPv6 on this host";
    ASSERT_EQ(inet.httpSendRequest("GET", "/", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    // An IPv6 literal goes in brackets in the Host header, since its colons would otherwise read
    // as a port separator.
    EXPECT_NE(server.request(1).find("\r\nHost: [::ffff:127.0.0.1]\r\n"), std::string::npos);
}

TEST_F(DSInetTest, SetCookieLimitAndAttributes) {
    // Builds eleven JSON header strings, c0=v0 through c10=v10, all for one response.
    std::string many;
    for (int i = 0; i < 11; ++i)
        many += std::string(i ? ", " : "") + "\"Set-Cookie: c" + std::to_string(i) + "=v" +
                std::to_string(i) + "\"";
    server.script("{\"/many\": {\"headers\": [" + many + "]},"
                  " \"/attrs\": {\"headers\": [\"Set-Cookie: plain=v\","
                  " \"Set-Cookie: s1=x; path=/app; Secure\","
                  " \"Set-Cookie: s2=y; expires=Wed, 01 Jan 2031 00:00:00 GMT; path=/; secure\","
                  " \"Set-Cookie: novalue\"]}}");
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/many", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    DSStr value;
    // The first ten cookies are kept; c10, the eleventh in the same response, is not found.
    for (int i = 0; i < 10; ++i) {
        std::string name = "c" + std::to_string(i);
        ASSERT_EQ(inet.httpGetCookie(name.c_str(), nullptr, value), 0) << name;
        EXPECT_EQ(std::string(value.c_str()), "v" + std::to_string(i));
    }
    EXPECT_EQ(inet.httpGetCookie("c10", nullptr, value), DSINET_E_NOT_FOUND);

    // A fresh client starts with an empty jar, so the ten cookies above play no part in the
    // attribute checks.
    DSInet fresh(false);
    ASSERT_EQ(openTo(fresh, server), 0);
    ASSERT_EQ(fresh.httpSendRequest("GET", "/attrs", "1.0", nullptr, 0, nullptr, nullptr, nullptr,
                                    0),
              0);
    std::string text = jarText(fresh);
    // plain gets the default path "/", s1 keeps its path but no Secure, s2 lists expires before
    // secure, and novalue, having no '=', is not stored.
    EXPECT_EQ(text, inJarOrder(text, {{"plain", "plain=v; path=/"},
                                      {"s1", "s1=x; path=/app"},
                                      {"s2", "s2=y; path=/; expires=Wed, 01 Jan 2031 00:00:00 GMT;"
                                             " secure"}}));
}

TEST_F(DSInetTest, CookiePathIsACaseBlindPrefix) {
    server.script("{\"/set\": {\"headers\": [\"Set-Cookie: p=1; path=/app\"]}}");
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/set", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    // Request 1 was /set; these three become requests 2 to 4.
    const char* uris[] = {"/APP/home", "/app-x/y", "/home"};
    for (const char* uri : uris)
        ASSERT_EQ(inet.httpSendRequest("GET", uri, "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
                  0);
    // Path matching ignores case, so /APP/home matches path /app.
    EXPECT_EQ(server.request(2), fixedHeaders("/APP/home") + "Cookie: p=1\r\n\r\n");
    // The match is a plain prefix test with no segment boundary, so /app-x/y matches /app too.
    EXPECT_EQ(server.request(3), fixedHeaders("/app-x/y") + "Cookie: p=1\r\n\r\n");
    // /home does not start with /app, so no Cookie line is sent, only the blank line.
    EXPECT_EQ(server.request(4), fixedHeaders("/home") + "\r\n");
}

TEST(DSInetCookieMatch, SecureCookiesOnlyOverHttps) {
    DSInetCookie cookie;
    cookie.path = "/";
    cookie.secure = true;
    // matches takes the cookie, the request path and whether the connection is HTTPS; a secure
    // cookie matches only when that last value is true.
    EXPECT_TRUE(DSInetCookieJar::matches(cookie, "/x", true));
    EXPECT_FALSE(DSInetCookieJar::matches(cookie, "/x", false));
    cookie.secure = false;
    EXPECT_TRUE(DSInetCookieJar::matches(cookie, "/x", false));
}

TEST_F(DSInetTest, SavedCookieTextRoundTrip) {
    server.script("{\"/login\": {\"headers\": [\"Set-Cookie: DSID=s3cr3t; path=/\","
                  " \"Set-Cookie: lang=en\"]}}");
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/login", "1.0", nullptr, 0, nullptr, nullptr, nullptr,
                                   0),
              0);
    std::string saved = jarText(inet);
    // A Set-Cookie without a path is stored with path "/".
    EXPECT_EQ(saved, inJarOrder(saved, {{"DSID", "DSID=s3cr3t; path=/"}, {"lang", "lang=en; path=/"}}));

    // close empties the jar; the saved text brings it back.
    inet.close();
    ASSERT_EQ(openTo(inet, server), 0);
    // After close, the reopened connection starts with an empty jar.
    EXPECT_EQ(jarText(inet), "");
    inet.close();
    // Cookies loaded while closed survive the next open, which brings the saved text back exactly.
    ASSERT_EQ(inet.httpSetCookies(saved.c_str(), nullptr), 0);
    ASSERT_EQ(openTo(inet, server), 0);
    EXPECT_EQ(jarText(inet), saved);
    DSStr dsid;
    ASSERT_EQ(inet.httpGetCookie("DSID", nullptr, dsid), 0);
    EXPECT_STREQ(dsid.c_str(), "s3cr3t");

    // Loading a text with an expiry turns the expires piece into a cookie
    // of that name, as the saved form has always been read back.
    inet.close();
    // The second argument gives every cookie in the text the path /p, replacing the path=/ piece.
    ASSERT_EQ(inet.httpSetCookies("k=v; path=/; expires=Wed, 01 Jan 2031", "/p"), 0);
    ASSERT_EQ(openTo(inet, server), 0);
    std::string text = jarText(inet);
    EXPECT_EQ(text, inJarOrder(text, {{"k", "k=v; path=/p"},
                                      {"expires", "expires=Wed, 01 Jan 2031; path=/p"}}));
}

TEST_F(DSInetTest, ControlCharactersInCookiesAreRefused) {
    // The JSON escape puts a 0x01 control byte into bad's value.
    server.script("{\"/bad\": {\"headers\": [\"Set-Cookie: bad=a\\u0001b\","
                  " \"Set-Cookie: good=1\"]}}");
    DSInet inet(false);
    // Line breaks are refused in the value, the name and the path alike.
    EXPECT_EQ(inet.httpSetCookie("a", "/", "x\r\nX-Evil: 1"), DSINET_E_ARGUMENT);
    EXPECT_EQ(inet.httpSetCookie("b\n", "/", "x"), DSINET_E_ARGUMENT);
    EXPECT_EQ(inet.httpSetCookie("c", "/\r", "x"), DSINET_E_ARGUMENT);
    // A tab or DEL byte makes the whole call fail, yet ok=1, which comes before them, is already
    // in the jar, as the next check shows.
    EXPECT_EQ(inet.httpSetCookies("ok=1; tab=x\ty; del=\x7f", nullptr), DSINET_E_ARGUMENT);
    ASSERT_EQ(openTo(inet, server), 0);
    EXPECT_EQ(jarText(inet), "ok=1; path=/");
    ASSERT_EQ(inet.httpSendRequest("GET", "/bad", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    DSStr value;
    // A received cookie with a control byte is dropped, while the other cookie in the same
    // response is kept.
    EXPECT_EQ(inet.httpGetCookie("bad", nullptr, value), DSINET_E_NOT_FOUND);
    EXPECT_EQ(inet.httpGetCookie("good", nullptr, value), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/next", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    // Nothing that was refused above reaches the next request's Cookie line.
    EXPECT_EQ(server.request(2).find("X-Evil"), std::string::npos);
    EXPECT_EQ(server.request(2).find('\t'), std::string::npos);
}

TEST_F(DSInetTest, HttpUrlIsRefusedBeforeAnyConnection) {
    DSInet inet(false);
    inet.setCertHash(server.sha256().c_str());
    DSUrl url(("http://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
    // The http scheme is refused before any socket exists: the client stays closed, getSocket
    // gives -1 and the fixture accepted nothing.
    EXPECT_EQ(inet.open(url, 0, 0, 20), DSINET_E_UNSUPPORTED);
    EXPECT_FALSE(inet.isOpen());
    EXPECT_EQ(inet.getSocket(), -1);
    EXPECT_EQ(server.acceptCount(), 0);
    // An empty or null host fails as a resolve error.
    EXPECT_EQ(inet.open("", 443, 2, 0, 0, 20), DSINET_E_RESOLVE);
    EXPECT_EQ(inet.open(nullptr, 443, 2, 0, 0, 20), DSINET_E_RESOLVE);
}

TEST_F(DSInetTest, PinsDecideTheConnection) {
    // An upper-case copy of the fingerprint checks that pins are compared without regard to hex
    // letter case.
    std::string upper = server.sha256();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string wrong = server.sha256();
    // Flipping the first hex digit gives a pin that differs in exactly one place.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct {
        std::string pin;
        int result;
    } cases[] = {{server.sha256(), 0}, {server.md5(), 0},     {upper, 0},
                 {wrong, DSINET_E_CONNECT}, {"", DSINET_E_CONNECT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        DSInet inet(false);
        DSUrl url(("https://127.0.0.1:" + std::to_string(server.port()) + "/x").c_str());
        inet.setCertHash(c.pin.c_str());
        EXPECT_EQ(inet.open(url, 0, 0, 20), c.result);
        EXPECT_TRUE(inet.isOpen());  // a failed open still needs close()
        EXPECT_EQ(inet.close(), 0);
        EXPECT_FALSE(inet.isOpen());
    }
    // No case sent a request, so even the accepted pins only completed the handshake.
    EXPECT_EQ(server.requestCount(), 0);
}

// A verify callback that counts its calls in the int behind context and accepts every chain.
bool acceptAll(void* context, _cert_chain_entry*, int, int*) {
    ++*static_cast<int*>(context);
    return true;
}

// Neither a verify function nor the ignore flag lets a gateway in without
// its pin.
TEST_F(DSInetTest, OnlyThePinAcceptsTheGateway) {
    int calls = 0;
    DSInet byFunction(false);
    // With the chain callback installed but no pin set, the open still fails and the callback is
    // never called.
    byFunction.setCertVerifyMethod(CertVerifyMethodCallbackChain);
    byFunction.setCertVerifyFunction(acceptAll, &calls);
    EXPECT_EQ(byFunction.open(kLoopback, server.port(), 2, 0, 0, 20), DSINET_E_CONNECT);
    EXPECT_EQ(calls, 0);

    DSInet ignoring(false);
    // md5() + 1 drops the first character, giving a pin one digit short; even with
    // kFlagIgnoreCertCheck the open fails.
    ignoring.setCertHash(server.md5().c_str() + 1);
    EXPECT_EQ(ignoring.open(kLoopback, server.port(), 2, DSInet::kFlagIgnoreCertCheck, 0, 20),
              DSINET_E_CONNECT);
    // After the refused handshake the client holds no server certificate.
    EXPECT_EQ(ignoring.getServerCert(), nullptr);
}

TEST_F(DSInetTest, LocalAddressAndBlockingMode) {
    DSInet inet(false);
    // On a closed client setBlocking has nothing to change and returns 0.
    EXPECT_EQ(inet.setBlocking(true), 0);  // closed: nothing to change
    inet.setCertHash(server.sha256().c_str());
    // The fifth argument is a local IPv4 address in network byte order, and the socket ends up
    // bound to it.
    ASSERT_EQ(inet.open(kLoopback, server.port(), 2, 0, htonl(INADDR_LOOPBACK), 20), 0);
    struct sockaddr_in local = {};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(inet.getSocket(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // open leaves the socket non-blocking; setBlocking(true) clears O_NONBLOCK, and requests still
    // work afterwards.
    EXPECT_NE(fcntl(inet.getSocket(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(inet.setBlocking(true), 0);
    EXPECT_EQ(fcntl(inet.getSocket(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/b", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    inet.close();

    DSUrl url(("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
    struct sockaddr_in bind = {};
    bind.sin_family = AF_INET;
    bind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The URL overload takes the local address as a sockaddr and its length.
    ASSERT_EQ(inet.open(url, reinterpret_cast<sockaddr*>(&bind), sizeof(bind), 0, 20), 0);
    EXPECT_EQ(inet.httpSendRequest("GET", "/c", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
}

TEST_F(DSInetTest, ResponseAccessors) {
    server.script("{\"/hdr\": {\"status\": \"HTTP/1.0 201 Created\","
                  " \"headers\": [\"Content-Type: text/plain\", \"X-Multi: one\","
                  " \"X-Multi: two\", \"X-Multi: three\", \"X-Exact: 12345\"],"
                  " \"body\": \"0123456789\"}}");
    DSInet inet(false);
    int code = 0;
    char buf[64];
    DSStr text;
    int length = 0;
    // Before open, every call here reports not open.
    EXPECT_EQ(inet.httpGetResponseCode(&code), DSINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpSendRequest("GET", "/", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              DSINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpGetCookie(nullptr, nullptr, text), DSINET_E_NOT_OPEN);
    ASSERT_EQ(openTo(inet, server), 0);
    // Open but with no request sent, the response accessors report a request error.
    EXPECT_EQ(inet.httpGetResponseCode(&code), DSINET_E_REQUEST);
    EXPECT_EQ(inet.httpRecvResponse(text), DSINET_E_REQUEST);
    // Only HTTP/1.0 is accepted; a 1.1 version is refused as unsupported.
    EXPECT_EQ(inet.httpSendRequest("GET", "/", "1.1", nullptr, 0, nullptr, nullptr, nullptr, 0),
              DSINET_E_UNSUPPORTED);

    ASSERT_EQ(inet.httpSendRequest("GET", "/hdr", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    // A null output pointer is an argument error.
    EXPECT_EQ(inet.httpGetResponseCode(nullptr), DSINET_E_ARGUMENT);
    ASSERT_EQ(inet.httpGetResponseCode(&code), 0);
    EXPECT_EQ(code, 201);
    // A 5-byte buffer cannot hold "12345" and its NUL, but 6 bytes can; header names match without
    // regard to case.
    EXPECT_EQ(inet.httpGetResponseHeader("X-Exact", buf, 5), DSINET_E_BUFFER);
    ASSERT_EQ(inet.httpGetResponseHeader("x-exact", buf, 6), 0);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(inet.httpGetResponseHeader("X-None", buf, sizeof(buf)), DSINET_E_NOT_FOUND);

    char* values[8] = {};
    // count goes both ways: the number of free slots going in, the number filled coming out.
    int count = 2;
    ASSERT_EQ(inet.httpGetResponseHeaders("X-Multi", values, count), 0);
    ASSERT_EQ(count, 2);  // never more than it filled
    EXPECT_STREQ(values[0], "one");
    EXPECT_STREQ(values[1], "two");
    // Slots past the filled ones are left as they were, still null here.
    EXPECT_EQ(values[2], nullptr);
    count = 8;
    ASSERT_EQ(inet.httpGetResponseHeaders("X-Multi", values, count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(values[2], "three");

    ASSERT_EQ(inet.httpGetContentType(text), 0);
    EXPECT_STREQ(text.c_str(), "text/plain");
    ASSERT_EQ(inet.httpGetContentLength(length), 0);
    EXPECT_EQ(length, 10);

    int received = 0;
    EXPECT_EQ(inet.httpRecv(nullptr, 4, received), DSINET_E_ARGUMENT);
    // Asking for 4 bytes of the 10-byte body returns exactly those 4 bytes, along with a
    // truncation code.
    EXPECT_EQ(inet.httpRecv(buf, 4, received), DSINET_E_BODY_TRUNCATED);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");

    // A new request on the same connection gets its own response, read here as the whole body.
    ASSERT_EQ(inet.httpSendRequest("GET", "/hdr", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
              0);
    ASSERT_EQ(inet.httpRecvResponse(text), 0);
    EXPECT_STREQ(text.c_str(), "0123456789");

    // /plain has no script entry; the fixture's default answer has body "ok" and no Content-Type.
    ASSERT_EQ(inet.httpSendRequest("GET", "/plain", "1.0", nullptr, 0, nullptr, nullptr, nullptr,
                                   0),
              0);
    EXPECT_EQ(inet.httpGetContentType(text), DSINET_E_NOT_FOUND);
    ASSERT_EQ(inet.httpRecv(buf, sizeof(buf), received), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), "ok");
}

TEST_F(DSInetTest, RefusedSecondOpenKeepsTheLiveTarget) {
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    // A second open while connected is refused and leaves the first target in place, so the
    // requests below still reach the fixture.
    EXPECT_EQ(inet.open("elsewhere.example", 1, 1, 0, 0, 20), DSINET_E_ALREADY_OPEN);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(inet.httpSendRequest("GET", "/again", "1.0", nullptr, 0, nullptr, nullptr, nullptr,
                                       0),
                  0);
        EXPECT_EQ(server.request(i), fixedHeaders("/again") + "\r\n");
    }
}

// Sends all of `data` as upload body, waiting whenever the socket is full.
void streamBody(DSInet& inet, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        unsigned sent = 0;
        // sent reports how much of the slice went out, even when the call stops early.
        int r = inet.httpContinueUpload(data.data() + done, static_cast<unsigned>(data.size() - done),
                                        &sent);
        done += sent;
        // A result of 11 means the socket took no more for now, so the loop waits up to 30 s for
        // it to become writable and then sends the rest.
        if (r == 11) {
            struct pollfd pfd = {inet.getSocket(), POLLOUT, 0};
            ASSERT_EQ(poll(&pfd, 1, 30000), 1);
        } else {
            // Any other result must be success with every byte sent, which ends the loop.
            ASSERT_EQ(r, 0);
            ASSERT_EQ(done, data.size());
        }
    }
}

TEST_F(DSInetTest, MegabyteUploadArrivesByteExact) {
    // The server reads slowly, so the client's small send buffer is full
    // when the trailer goes out.
    server.script("{\"/tovo/up?x=1\": {\"pace_ms\": 2, \"body\": \"uploaded\","
                  " \"headers\": [\"Set-Cookie: up=1\"]}}");
    // A 1 MiB pattern, so any dropped, repeated or reordered byte shows up in the comparison.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const char boundary[] = "----qxboundary42";

    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    int sock = -1;
    // The client is given the data size, computes Content-length from it and its own part header
    // and trailer, and hands back its socket.
    ASSERT_EQ(inet.httpStartUpload("/tovo/up?x=1", "1.0", boundary, &sock, "qx.zip", nullptr, 0,
                                   nullptr, nullptr, static_cast<unsigned>(data.size())),
              0);
    EXPECT_EQ(sock, inet.getSocket());
    int small = 4096;
    // A 4096-byte send buffer makes the writes fill up, so the wait path in streamBody is
    // exercised.
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    streamBody(inet, data);
    int status = 0;
    // Finishing sends the closing boundary, waits up to 30 s and reports the response status.
    ASSERT_EQ(inet.httpFinishUpload(boundary, &status, 30), 0);
    EXPECT_EQ(status, 200);
    DSStr body;
    ASSERT_EQ(inet.httpRecvResponse(body), 0);
    EXPECT_STREQ(body.c_str(), "uploaded");
    DSStr up;
    EXPECT_EQ(inet.httpGetCookie("up", nullptr, up), 0);

    // The expected part header starts with three CRLFs and names the field uploaded_file with the
    // given file name.
    std::string part = std::string("\r\n\r\n\r\n--") + boundary +
                       "\r\nContent-Disposition: form-data; name=\"uploaded_file\"; "
                       "filename=\"qx.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string trailer = std::string("\r\n--") + boundary + "--\r\n";
    std::string expectedBody = part + data + trailer;
    // Content-length covers the part header, the data and the trailer, that is, all of
    // expectedBody.
    std::string head = "POST /tovo/up?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                       "Accept-Language: en-us\r\nConnection: Keep-Alive\r\n"
                       "User-Agent: dsclient/5.0\r\nContent-length: " +
                       std::to_string(expectedBody.size()) +
                       "\r\nContent-type: multipart/form-data, boundary=" + boundary + "\r\n\r\n";
    std::string got = server.request(1);
    ASSERT_EQ(got.size(), head.size() + expectedBody.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    // compare is used instead of EXPECT_EQ so a failure does not print a megabyte of diff.
    EXPECT_TRUE(got.compare(head.size(), std::string::npos, expectedBody) == 0);
}

TEST_F(DSInetTest, UploadAfterAPlainRequestStartsItsOwnRequest) {
    DSInet inet(false);
    ASSERT_EQ(openTo(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/first", "1.0", nullptr, 0, nullptr, nullptr, nullptr,
                                   0),
              0);
    const std::string data = "0123456789";
    // A null version and file name fall back to defaults: HTTP/1.0 and a generated dsHTTPUpload_
    // name, as the checks below show.
    ASSERT_EQ(inet.httpStartUpload("/up", nullptr, "b", nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr, static_cast<unsigned>(data.size())),
              0);
    streamBody(inet, data);
    int status = 0;
    ASSERT_EQ(inet.httpFinishUpload("b", &status, 30), 0);
    EXPECT_EQ(status, 200);
    std::string got = server.request(2);
    EXPECT_EQ(got.rfind("POST /up HTTP/1.0\r\n", 0), 0u);
    // The default file name carries a random number.
    EXPECT_NE(got.find("filename=\"dsHTTPUpload_"), std::string::npos);
    const std::string tail = data + "\r\n--b--\r\n";
    ASSERT_GT(got.size(), tail.size());
    // The data is followed directly by the closing boundary for "b".
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST_F(DSInetTest, UploadArgumentChecks) {
    DSInet inet(false);
    unsigned sent = 0;
    int status = 0;
    EXPECT_EQ(inet.httpStartUpload("/up", "1.0", "b", nullptr, "f", nullptr, 0, nullptr, nullptr, 1),
              DSINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpContinueUpload("x", 1, &sent), DSINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpFinishUpload("b", &status, 1), DSINET_E_NOT_OPEN);
    ASSERT_EQ(openTo(inet, server), 0);
    // Open, but with no upload started, continuing an upload is a request error.
    EXPECT_EQ(inet.httpContinueUpload("x", 1, &sent), DSINET_E_REQUEST);
    // A null boundary is refused.
    EXPECT_EQ(inet.httpStartUpload("/up", "1.0", nullptr, nullptr, "f", nullptr, 0, nullptr,
                                   nullptr, 1),
              DSINET_E_ARGUMENT);
    // A file name with a quote or line break is refused, since it would end up inside the part
    // header.
    EXPECT_EQ(inet.httpStartUpload("/up", "1.0", "b", nullptr, "f\"\r\nX: y", nullptr, 0, nullptr,
                                   nullptr, 1),
              DSINET_E_ARGUMENT);
    EXPECT_EQ(inet.httpStartUpload("/up", "1.1", "b", nullptr, "f", nullptr, 0, nullptr, nullptr, 1),
              DSINET_E_UNSUPPORTED);
    EXPECT_EQ(inet.httpFinishUpload(nullptr, &status, 1), DSINET_E_ARGUMENT);
    // None of the refused calls produced a request.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(DSInetTest, ThroughProxyWithBasicCredentials) {
    BasicProxy proxy("qxuser", "pa55");
    // Port 0 means the proxy process did not start.
    ASSERT_NE(proxy.port(), 0) << "squid did not start";
    struct {
        const char* user;
        const char* password;
        int result;
    } cases[] = {{"qxuser", "pa55", 0},
                 {"CORP\\qxuser", "pa55", 0},
                 {"qxuser", "wrong", DSINET_E_PROXY_AUTH},
                 {nullptr, nullptr, DSINET_E_PROXY_AUTH}};
    int requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(none)");
        DSInet inet(false);
        ASSERT_EQ(inet.setProxy(kLoopback, proxy.port(), c.user, c.password), 0);
        EXPECT_EQ(openTo(inet, server), c.result);
        if (c.result == 0) {
            ASSERT_EQ(inet.httpSendRequest("GET", "/via", "1.0", nullptr, 0, nullptr, nullptr,
                                           nullptr, 0),
                      0);
            // The request sent through the tunnel reaches the fixture as the same bytes a direct
            // request would carry.
            EXPECT_EQ(server.request(++requests), fixedHeaders("/via") + "\r\n");
        }
        inet.close();
    }
    // Failed proxy authentication never lets a request through to the fixture.
    EXPECT_EQ(server.requestCount(), requests);
}

// A new proxy setting applies from the next open; the live connection
// keeps (and reconnects through) the proxy it was opened with.
TEST_F(DSInetTest, ProxyReplacedWhileOpen) {
    BasicProxy proxy("qxuser", "pa55");
    ASSERT_NE(proxy.port(), 0) << "squid did not start";
    DSInet inet(false);
    ASSERT_EQ(inet.setProxy(kLoopback, proxy.port(), "qxuser", "pa55"), 0);
    ASSERT_EQ(openTo(inet, server), 0);
    // Clearing and then replacing the proxy while open does not disturb the live connection.
    ASSERT_EQ(inet.setProxy(nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(inet.setProxy(kLoopback, 1, "other", "x"), 0);
    for (int i = 1; i <= 2; ++i)
        ASSERT_EQ(inet.httpSendRequest("GET", "/p", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0),
                  0);
    EXPECT_EQ(server.requestCount(), 2);
    inet.close();
    // The last setting (port 1, nothing listens) is what the next open uses.
    EXPECT_EQ(openTo(inet, server), DSINET_E_CONNECT);
}

TEST_F(DSInetTest, ProxyLeavesTheGatewayNameUnresolved) {
    // The fixture stands in for the proxy: it receives the CONNECT request
    // (and fails it, speaking TLS), so the name is never looked up anywhere.
    DSInet inet(false);
    ASSERT_EQ(inet.setProxy(kLoopback, server.port(), nullptr, nullptr), 0);
    inet.setCertHash(server.sha256().c_str());
    // The gateway name goes to the proxy unresolved; the fixture, acting as proxy, answers in TLS,
    // so the tunnel fails as a connect error.
    EXPECT_EQ(inet.open("gw.unresolvable.example", 443, 2, 0, 0, 20), DSINET_E_CONNECT);
    // Exactly one connection reached the fixture: the one made to it as the proxy.
    EXPECT_EQ(server.acceptCount(), 1);

    EXPECT_EQ(inet.setProxy(nullptr, 0, nullptr, nullptr), 0);
    // A null host with port 0 clears the proxy, while an empty host is refused as a resolve error.
    EXPECT_EQ(inet.setProxy("", 1, nullptr, nullptr), DSINET_E_RESOLVE);
}

}  // namespace
