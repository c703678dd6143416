// DSHTTPRequester over a plain socket pair: request composition, status
// lines, header parsing with the terminator split at every byte, bad
// Content-Length values, early closes, bounded header blocks and deadlines.
#include "web/http_requester.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/mempool.h"
#include "web/http_connection.h"

namespace {

// A requester on one end of a socket pair; the test is the peer.
struct Pair {
    // The test's end of the pair. It is set to -1 by closePeer so the destructor does not close it
    // a second time.
    int peer = -1;
    // No real endpoint is given. The constructor hands this connection one end of the socket pair
    // and marks it connected instead.
    DSHTTPConnection conn{nullptr, 0, "gw.test", nullptr, 0};
    DSHTTPRequester req;
    // handled: the requester never asks the connection to connect (as for
    // the proxy CONNECT); otherwise do_connect finds it connected.
    explicit Pair(bool handled = true) {
        int sv[2];
        // sv[0] becomes the requester's socket and sv[1] the test's. A Unix stream pair gives a
        // two-way byte stream with no listener or address.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        conn.sock = sv[0];
        conn.state = DSHTTP_STATE_CONNECTED;
        peer = sv[1];
        req.set_connection_handled(handled);
        // Every test starts from a valid "GET /" request, and tests that need something else
        // override it.
        req.set_method("GET");
        req.set_uri("/");
    }
    ~Pair() {
        // Only the test's end is closed here; the other end is left with conn.
        if (peer >= 0) close(peer);
    }
    // Reads until the blank line that ends a header block has arrived, or until the peer end
    // reports end of file or an error. Bytes after the blank line are kept only if they came in
    // the same read, so a body may still be waiting in the socket.
    std::string readRequest() {
        std::string s;
        char buf[4096];
        while (s.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }
    // ASSERT_EQ inside a void helper only returns from the helper, and the calling test keeps
    // running. The whole string must go out in one write.
    void send(const std::string& s) { ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void closePeer() {
        close(peer);
        peer = -1;
    }
    // Sends the request and drains it, so that the next read by the requester sees only the
    // response the test writes.
    void sendRequest() {
        ASSERT_EQ(req.do_request(&conn, nullptr), DSHTTP_COMPLETE);
        readRequest();
    }
};

// Headers go out in the order added, followed by a single Cookie line. Cookie names match without
// regard to case, so "dsid" replaces the value of "DSID" in place while keeping the first name's
// spelling and position: DSID=abc, lang=en, dsid=xyz gives "DSID=xyz; lang=en". The version
// defaults to 1.0.
TEST(HttpRequesterTest, RequestIsComposedInOrder) {
    Pair p;
    p.req.add_request_header("X-One", "1");
    p.req.add_request_cookie("DSID", "abc");
    p.req.add_request_cookie("lang", "en");
    p.req.add_request_cookie("dsid", "xyz");  // same name, any case: replaced
    ASSERT_EQ(p.req.do_request(&p.conn, nullptr), DSHTTP_COMPLETE);
    EXPECT_EQ(p.readRequest(), "GET / HTTP/1.0\r\nX-One: 1\r\nCookie: DSID=xyz; lang=en\r\n\r\n");
    // The state value after a fully sent request. BodiesAndEarlyCloses expects 0 once a body has
    // been read.
    EXPECT_EQ(p.req.get_state(), 2);
}

// set_useragent and set_host take whole header lines, name included. The body is written straight
// after the blank line, and no Content-Length is added.
TEST(HttpRequesterTest, AgentHostVersionAndBody) {
    Pair p;
    p.req.set_method("POST");
    p.req.set_version("1.1");
    p.req.set_useragent("User-Agent: Mozilla/4.0");
    p.req.set_host("Host: gw.test");
    ASSERT_EQ(p.req.do_request(&p.conn, "a=b"), DSHTTP_COMPLETE);
    std::string got = p.readRequest();
    // 62 is the length of the whole request: 17 for the request line, 25 for the User-Agent line,
    // 15 for the Host line, 2 for the blank line and 3 for the body. If the body did not come with
    // the header read, up to 3 more bytes are read. rest is zero-filled, so += stops at its first
    // NUL.
    if (got.size() < 62) {
        char rest[8] = {};
        EXPECT_GT(read(p.peer, rest, 3), 0);
        got += rest;
    }
    EXPECT_EQ(got, "POST / HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: gw.test\r\n\r\na=b");
}

// Each refusal returns 1. A CR or LF anywhere in a name, value or URI is refused, as is a null
// method. A refused header is not added.
TEST(HttpRequesterTest, HeaderTextWithLineBreaksIsRefused) {
    DSHTTPRequester r;
    EXPECT_EQ(r.add_request_header("X", "a\r\nInjected: 1"), 1);
    EXPECT_EQ(r.add_request_cookie("c", "v\n"), 1);
    EXPECT_EQ(r.set_uri("/\r\nX: y"), 1);
    EXPECT_EQ(r.set_method(nullptr), 1);
    EXPECT_EQ(r.request_headers()->count(), 0);
}

// Asking for a response before any request has been sent, and sending a request from a requester
// with no method or URI set, both report the misuse kind. get_error returns the kind and writes
// the code through its pointer.
TEST(HttpRequesterTest, MisuseIsReported) {
    Pair p;
    DSStr body;
    EXPECT_EQ(p.req.get_response(&p.conn, body), DSHTTP_ERROR);
    int code = -1;
    EXPECT_EQ(p.req.get_error(&code), DSHTTP_ERR_MISUSE);
    DSHTTPRequester empty;
    empty.set_connection_handled(true);
    EXPECT_EQ(empty.do_request(&p.conn, nullptr), DSHTTP_ERROR);
    EXPECT_EQ(empty.get_error(&code), DSHTTP_ERR_MISUSE);
}

// status is 0 when the status line has no usable code. keepAlive is what the connection holds once
// the headers are read.
struct StatusCase {
    const char* response;
    int status;
    bool keepAlive;
};

// HTTP/1.0 defaults to closing and 1.1 to keep-alive, and "Close" is matched in any case. Blanks
// and tabs before the code are skipped, and the reason phrase is optional. Ten digits or a
// non-digit gives status 0, and bare LF line ends are accepted.
TEST(HttpRequesterTest, StatusLinesAndKeepAlive) {
    const StatusCase cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, false},
        {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", 200, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, true},
        {"HTTP/1.1  \t302 Found\r\nContent-Length: 0\r\n\r\n", 302, true},
        {"HTTP/1.1 407\r\nX: y\r\nContent-Length: 0\r\n\r\n", 407, true},
        {"HTTP/1.1 1234567890 Long\r\nContent-Length: 0\r\n\r\n", 0, true},
        {"HTTP/1.1 20x OK\r\nContent-Length: 0\r\n\r\n", 0, true},
        {"HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, true},
        {"garbage\r\n\r\n", 0, false},
        {"HTTP/1.0 200 OK\n\n", 200, false},
        // Without a length only the end of the connection ends the body...
        {"HTTP/1.1 200 OK\r\n\r\n", 200, false},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 200, false},
        // ...except where there is no body at all.
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, true},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, true},
        // Bytes beyond the announced length put the connection out of step.
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200, false},
    };
    for (const auto& c : cases) {
        // A fresh pair for each case keeps buffered bytes and keep_alive from carrying over
        // between cases. handled is false here.
        Pair p(false);
        p.sendRequest();
        p.send(c.response);
        // The response is already fully written, so the budget of 5 is not needed for it to
        // complete.
        ASSERT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_COMPLETE) << c.response;
        EXPECT_EQ(p.req.get_status_code(), c.status) << c.response;
        EXPECT_EQ(p.conn.keep_alive, c.keepAlive) << c.response;
    }
}

// Covers blanks before a name and before the colon, blanks and a tab after a value, a line with no
// colon, and Set-Cookie repeated in a different case.
const char kResponse[] =
    "HTTP/1.1 200 OK\r\n"
    "Set-Cookie: a=1\r\n"
    "  Content-Type :  text/html \t\r\n"
    "NoColonHere\r\n"
    "set-cookie: b=2\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "hello";

// Lookups ignore case, and values come back trimmed. Repeated headers are returned in arrival
// order, up to the 4 slots given. A line with no colon reads as a header with an empty value.
void checkParsed(DSHTTPRequester& r) {
    EXPECT_EQ(r.get_status_code(), 200);
    char* values[4];
    ASSERT_EQ(r.get_all_response_header_values("Set-Cookie", values, 4), 2);
    EXPECT_STREQ(values[0], "a=1");
    EXPECT_STREQ(values[1], "b=2");
    EXPECT_STREQ(r.get_response_header_value("content-type"), "text/html");
    EXPECT_STREQ(r.get_response_header_value("NoColonHere"), "");
    EXPECT_EQ(r.get_content_length(), 5);
}

// The response arrives in two pieces split at every byte position: the
// result never depends on where the split falls.
TEST(HttpRequesterTest, HeadersSplitAtEveryByte) {
    const std::string whole = kResponse;
    // Each split lands either inside the header block, where the first call is in progress and
    // asks for more input, or past its terminator, where the headers complete from the first piece
    // alone.
    for (size_t split = 1; split < whole.size(); ++split) {
        Pair p;
        p.sendRequest();
        p.send(whole.substr(0, split));
        // A budget of 0 returns at once with whatever the bytes so far allow.
        int r = p.req.get_response_headers(&p.conn, 0);
        if (r == DSHTTP_IN_PROGRESS) {
            EXPECT_TRUE(p.req.read_wanted());
            p.send(whole.substr(split));
            r = p.req.get_response_headers(&p.conn, 0);
        } else {
            // The headers are already whole. The rest is sent now so the body read below can find
            // it.
            p.send(whole.substr(split));
        }
        ASSERT_EQ(r, DSHTTP_COMPLETE) << split;
        checkParsed(p.req);
        DSStr body;
        // The 5 body bytes are reassembled the same way whether they came with the first piece or
        // the second.
        ASSERT_EQ(p.req.get_response_body(&p.conn, body, 5), DSHTTP_COMPLETE) << split;
        EXPECT_STREQ(body.c_str(), "hello") << split;
    }
}

TEST(HttpRequesterTest, BadContentLengthIsRefused) {
    // The list covers non-digits, a sign, an exponent, an inner blank, an empty value, hex, and a
    // number too big even for 64 bits. 2147483648 is one past the largest accepted value,
    // 2147483647, which is checked at the end.
    const char* values[] = {"abc", "-1", "+5", "1e3", "5 5", "", "0x10",
                            "99999999999999999999", "2147483648", "5;", "\t"};
    for (const char* v : values) {
        Pair p;
        p.sendRequest();
        p.send(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + v + "\r\n\r\n12345");
        EXPECT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_ERROR) << v;
        int code = 0;
        EXPECT_EQ(p.req.get_error(&code), DSHTTP_ERR_TRANSPORT) << v;
        EXPECT_EQ(code, EBADMSG) << v;
    }
    // Two different lengths are refused too; blanks around digits are fine.
    Pair p;
    p.sendRequest();
    // The same name with two different values is refused.
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n");
    EXPECT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_ERROR);
    // However many agree first: eight equal lengths, then another.
    Pair many;
    many.sendRequest();
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += "Content-Length: 2\r\n";
    // Eight agreeing lengths do not let a ninth, different one through. The connection is also
    // left marked not keep-alive.
    many.send("HTTP/1.1 200 OK\r\n" + eight + "Content-Length: 20\r\n\r\nokHTTP/1.1 200 OK\r\n");
    EXPECT_EQ(many.req.get_response_headers(&many.conn, 5), DSHTTP_ERROR);
    EXPECT_FALSE(many.conn.keep_alive);
    Pair q;
    q.sendRequest();
    // Blanks around the digits are trimmed, and 2147483647 is the largest length accepted.
    q.send("HTTP/1.1 200 OK\r\nContent-Length:  2147483647 \r\n\r\n");
    EXPECT_EQ(q.req.get_response_headers(&q.conn, 5), DSHTTP_COMPLETE);
    EXPECT_EQ(q.req.get_content_length(), 2147483647LL);
}

// A NUL would cut a header's name or value short where it is looked up
// ("Set-Cookie\0x" would read as "Set-Cookie"): the response is refused.
TEST(HttpRequesterTest, NulInTheHeaderBlockIsRefused) {
    const std::string nul(1, '\0');
    // Each response has a NUL in a different place: inside a header name, inside a value, and
    // inside the status line.
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nSet-Cookie" + nul + "X: DSID=evil\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: 1" + nul + "\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200" + nul + " OK\r\nContent-Length: 0\r\n\r\n",
    };
    for (const std::string& r : responses) {
        ASSERT_NE(r.find('\0'), std::string::npos);
        Pair p;
        p.sendRequest();
        p.send(r);
        EXPECT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_ERROR) << r;
        int code = 0;
        EXPECT_EQ(p.req.get_error(&code), DSHTTP_ERR_TRANSPORT);
        EXPECT_EQ(code, EBADMSG);
        // A refused block leaves no header visible to lookups.
        EXPECT_EQ(p.req.get_response_header_value("Set-Cookie"), nullptr);
    }
}

// closeAfter closes the test's end once the response is written. code is checked only when result
// is an error.
struct BodyCase {
    const char* response;
    bool closeAfter;
    int result;
    const char* body;
    int code;
};

TEST(HttpRequesterTest, BodiesAndEarlyCloses) {
    // Bytes past Content-Length are left unread. Without a length, the body runs to the close. A
    // close before the announced length has arrived is an error, and the partial body is still
    // delivered.
    const BodyCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, DSHTTP_COMPLETE, "", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, DSHTTP_COMPLETE, "hello", 0},
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", true, DSHTTP_COMPLETE, "until close", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, DSHTTP_ERROR, "short", 104},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, DSHTTP_ERROR, "", 104},
    };
    for (const auto& c : cases) {
        Pair p;
        p.sendRequest();
        p.send(c.response);
        // Bytes written before the close can still be read by the requester, and end of file
        // follows them.
        if (c.closeAfter) p.closePeer();
        ASSERT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_COMPLETE) << c.response;
        DSStr body;
        EXPECT_EQ(p.req.get_response_body(&p.conn, body, 5), c.result) << c.response;
        EXPECT_STREQ(body.c_str(), c.body) << c.response;
        int code = 0;
        p.req.get_error(&code);
        if (c.result == DSHTTP_ERROR) {
            EXPECT_EQ(code, c.code) << c.response;
        }
        // Every case leaves the state at 0, whether the body completed or failed.
        EXPECT_EQ(p.req.get_state(), 0) << c.response;
    }
}

TEST(HttpRequesterTest, CloseMidHeaderIsAnError) {
    Pair p;
    p.sendRequest();
    // The close comes in the middle of a header line, before any terminator. It reports the same
    // code as a body cut short by a close.
    p.send("HTTP/1.1 200 OK\r\nContent-");
    p.closePeer();
    EXPECT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_ERROR);
    int code = 0;
    EXPECT_EQ(p.req.get_error(&code), DSHTTP_ERR_TRANSPORT);
    EXPECT_EQ(code, 104);
}

// A body that stops before its announced length, or one without a length
// whose peer just stops sending: the budget ends in an error, never in a
// complete response (without a length only the connection's end ends it).
TEST(HttpRequesterTest, BodyTimedOutIsAnError) {
    // The first response announces 100 bytes but sends 7. The second has no length and the peer
    // just goes quiet. With a budget of 1, both fail with the same code.
    for (const char* response : {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
                                 "HTTP/1.0 200 OK\r\n\r\npart of it"}) {
        Pair p;
        p.sendRequest();
        p.send(response);
        ASSERT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_COMPLETE);
        DSStr body;
        EXPECT_EQ(p.req.get_response_body(&p.conn, body, 1), DSHTTP_ERROR) << response;
        int code = 0;
        p.req.get_error(&code);
        EXPECT_EQ(code, 110) << response;
        EXPECT_FALSE(p.req.response_complete()) << response;
    }
}

// get_response with budget 0 says "in progress" until the body is whole,
// and timed_response finishes it.
TEST(HttpRequesterTest, NonBlockingResponseCompletesOnlyWhenWhole) {
    Pair p;
    p.sendRequest();
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    DSStr body;
    // get_response reads headers and body. With no budget it reports in progress, with the 3 bytes
    // already read placed in body. timed_response then appends the rest.
    EXPECT_EQ(p.req.get_response(&p.conn, body), DSHTTP_IN_PROGRESS);
    EXPECT_STREQ(body.c_str(), "abc");
    p.send("def");
    EXPECT_EQ(p.req.timed_response(&p.conn, body, 5), DSHTTP_COMPLETE);
    EXPECT_STREQ(body.c_str(), "abcdef");
}

TEST(HttpRequesterTest, BufferFormStopsWhenFull) {
    Pair p;
    p.sendRequest();
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    ASSERT_EQ(p.req.get_response_headers(&p.conn, 5), DSHTTP_COMPLETE);
    char buf[4];
    int filled = 0;
    // Each call fills at most 4 bytes and reports how many through filled. The 10 body bytes come
    // out as 4, then 4, then 2; only the call that delivers the last byte returns complete.
    EXPECT_EQ(p.req.get_response_body(&p.conn, buf, 4, &filled, 5), DSHTTP_IN_PROGRESS);
    EXPECT_EQ(std::string(buf, 4), "0123");
    std::string rest;
    int r;
    do {
        r = p.req.get_response_body(&p.conn, buf, 4, &filled, 5);
        rest.append(buf, static_cast<size_t>(filled));
    } while (r == DSHTTP_IN_PROGRESS);
    EXPECT_EQ(r, DSHTTP_COMPLETE);
    EXPECT_EQ(rest, "456789");
}

TEST(HttpRequesterTest, HeaderBlockIsCappedAt64KiB) {
    Pair p;
    p.sendRequest();
    // The block is written from another thread because 70000 bytes may not fit in the socket
    // buffer, so the writer waits until the requester reads. No terminator is ever sent, so only
    // the size cap can end the read.
    std::thread writer([&] {
        std::string big = "HTTP/1.1 200 OK\r\n";
        while (big.size() < 70000) big += "X-Filler: 0123456789012345678901234567890123456789\r\n";
        size_t off = 0;
        while (off < big.size()) {
            ssize_t n = write(p.peer, big.data() + off, big.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(p.req.get_response_headers(&p.conn, 10), DSHTTP_ERROR);
    int code = 0;
    p.req.get_error(&code);
    EXPECT_EQ(code, EMSGSIZE);
    p.closePeer();
    writer.join();
}

// A peer that trickles header bytes for ever cannot hold the caller beyond
// one budget: the deadline covers the whole block, not each byte.
TEST(HttpRequesterTest, TricklingPeerCannotStretchTheDeadline) {
    Pair p;
    p.sendRequest();
    std::atomic<bool> stop{false};
    // One byte every 50 ms: the status line, then 'x' for ever, with no blank line. About 20 bytes
    // arrive within the 1-unit budget, yet the result is in progress with code 11, not a longer
    // wait.
    std::thread trickler([&] {
        std::string s = "HTTP/1.1 200 OK\r\n";
        // stop is atomic so the main thread can end this loop safely from outside.
        for (size_t i = 0; !stop; ++i) {
            char c = i < s.size() ? s[i] : 'x';
            if (write(p.peer, &c, 1) != 1) break;
            usleep(50 * 1000);
        }
    });
    EXPECT_EQ(p.req.get_response_headers(&p.conn, 1), DSHTTP_IN_PROGRESS);
    int code = 0;
    p.req.get_error(&code);
    EXPECT_EQ(code, 11);
    stop = true;
    trickler.join();
}

TEST(HttpRequesterTest, FindHeaderEndResumesAndNeedsLookahead) {
    const char data[] = "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody";
    int len = static_cast<int>(strlen(data));
    // end is where the terminator starts, and term is its length. For this data, 17 bytes of
    // status line plus "A: b" (4) gives 21, and "\r\n\r\n" gives 4. For each cut, a short first
    // call is followed by a full call that resumes from the offset saved in from.
    for (int cut = 0; cut <= len; ++cut) {
        int from = 0, term = 0;
        int end = DSHTTPRequester::find_header_end(data, cut, &from, &term);
        if (end < 0) end = DSHTTPRequester::find_header_end(data, len, &from, &term);
        EXPECT_EQ(end, 21) << cut;
        EXPECT_EQ(term, 4) << cut;
    }
    int from = 0, term = 0;
    // Expected result for a block that opens with two bare line feeds.
    EXPECT_EQ(DSHTTPRequester::find_header_end("\n\nX", 3, &from, &term), -1);
}

TEST(ByteBufferTest, GrowsTrimsAndReports) {
    byte_buffer b = {};
    // The first write allocates 1024 bytes.
    EXPECT_EQ(byte_buffer_write(&b, "abc", 3), 0);
    EXPECT_EQ(b.capacity, 1024);
    std::string big(2000, 'z');
    EXPECT_EQ(byte_buffer_write(&b, big.data(), 2000), 0);
    // Writing 2000 more bytes needs 2003. The capacity becomes twice that, 4006.
    EXPECT_EQ(b.capacity, 2 * 2003);
    b.position = 2;
    // With position 2 of length 2003, 2001 bytes remain and the byte at the position is 'c'.
    EXPECT_EQ(byte_buffer_remaining(&b), 2001);
    EXPECT_EQ(*byte_buffer_position(&b), 'c');
    // Dropping 3 leading bytes moves a position of 2, which lies before the cut, to 0, and leaves
    // 2000 bytes.
    byte_buffer_ltrim(&b, 3);
    EXPECT_EQ(b.position, 0);
    EXPECT_EQ(b.length, 2000);
    // A negative length and INT_MAX are both refused with 1, and the length is left at 2000.
    EXPECT_EQ(byte_buffer_write(&b, "x", -1), 1);
    EXPECT_EQ(byte_buffer_write(&b, "x", INT_MAX), 1);
    EXPECT_EQ(b.length, 2000);
    byte_buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

}  // namespace
