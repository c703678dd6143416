/*
 * Tests the QXP wire helpers one at a time. They cover building the HTTP upgrade request, scanning
 * and reading the gateway's reply headers, and merging Set-Cookie values into the kept cookie
 * text. They also cover writing open messages and UDP records into a Buf, mapping open-reply
 * status bytes to error codes, and cutting outgoing data into length-prefixed frames, optionally
 * deflated. Each test calls the helpers with fixed inputs and compares exact bytes or strings;
 * unframe plays the receiving side, inflating frames back into the original data.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxp/qxp.h"
#include "qxp/qxp_dsssl_wire.h"

namespace {

// The unread part of the Buf, from cursor to n.
std::string bytes(const Buf& b) { return std::string(b.data + b.cursor, b.n - b.cursor); }

struct WireBuf : ::testing::Test {
    Buf b{};
    void SetUp() override { ASSERT_TRUE(bufInit(&b, 64)); }
    void TearDown() override { bufFree(&b); }
};

TEST(Upgrade, RequestText) {
    DSStr out;
    // gzip true adds the Accept-encoding line; the version and content-length lines are fixed.
    ASSERT_TRUE(qxpBuildUpgradeRequest(out, 4, "gw.example", "DSID=abc;", true));
    EXPECT_STREQ(out.c_str(),
                 "POST /tovo/js?prot=1&svc=4 HTTP/1.1\r\nHost: gw.example\r\nCookie: "
                 "DSID=abc;\r\nConnection: close\r\nContent-Length: 256\r\nQXP-Version: "
                 "3\r\nAccept-encoding: gzip\r\n\r\n");
    // An address with colons is put in brackets, an empty cookie still gives a Cookie line, and
    // gzip false leaves out Accept-encoding.
    ASSERT_TRUE(qxpBuildUpgradeRequest(out, 257, "fe80::1", "", false));
    EXPECT_NE(std::string(out.c_str()).find("svc=257 HTTP/1.1\r\nHost: [fe80::1]\r\nCookie: \r\n"),
              std::string::npos);
    EXPECT_EQ(std::string(out.c_str()).find("Accept-encoding"), std::string::npos);
    // Header injection through host or cookie is refused.
    EXPECT_FALSE(qxpBuildUpgradeRequest(out, 4, "gw\r\nX: y", "", true));
    // So is a host that is neither a name nor an address.
    for (const char* host : {"gw example", "evil.example@gw", "gw\tx", ""})
        EXPECT_FALSE(qxpBuildUpgradeRequest(out, 4, host, "", true)) << host;
    // A line break in the cookie is refused in the same way.
    EXPECT_FALSE(qxpBuildUpgradeRequest(out, 4, "gw", "a=b;\nX: y", true));
}

TEST(Upgrade, ScanReply) {
    // headerLen counts through the blank line and is 0 unless the verdict is OK. For example, 15 +
    // 2 for the status line, 4 + 2 for "A: b" and 2 for the blank line give 25. With bare LF the
    // same text gives 22, and the trailing XYZ is not counted.
    struct Case {
        std::string text;
        int verdict;
        int headerLen;
    } cases[] = {
        {"HTTP/1.1 200", QXP_REPLY_MORE, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", QXP_REPLY_MORE, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", QXP_REPLY_OK, 25},
        {"HTTP/1.1 200 OK\nA: b\n\nXYZ", QXP_REPLY_OK, 22},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n", QXP_REPLY_OK, 26},
        {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", QXP_REPLY_REDIRECT, 0},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", QXP_REPLY_REFUSED, 0},
        {"HTTP/1.0 200 OK\r\n\r\n", QXP_REPLY_REFUSED, 0},
    };
    for (const auto& c : cases) {
        int hl = 0;
        EXPECT_EQ(qxpScanUpgradeReply(c.text.data(), static_cast<int>(c.text.size()), &hl),
                  c.verdict)
            << c.text;
        EXPECT_EQ(hl, c.headerLen) << c.text;
    }
    // A header block that never ends is refused at the cap.
    std::string big = "HTTP/1.1 200 OK\r\n" + std::string(QXP_MAX_REPLY_HEADER, 'a');
    EXPECT_EQ(qxpScanUpgradeReply(big.data(), static_cast<int>(big.size()), nullptr),
              QXP_REPLY_TOO_LONG);
}

TEST(Upgrade, ReplyHeaders) {
    QXPUpgradeInfo info;
    std::string h = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nQXP-Version: 2\r\n\r\n";
    qxpReadUpgradeHeaders(h.data(), static_cast<int>(h.size()), &info);
    EXPECT_TRUE(info.gzip);
    EXPECT_TRUE(info.hasVersion);
    EXPECT_EQ(info.version, 2);
    h = "HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n\r\n";
    // The same info is reused: the second call resets every field, leaving version 0 and
    // hasVersion false.
    qxpReadUpgradeHeaders(h.data(), static_cast<int>(h.size()), &info);
    EXPECT_FALSE(info.gzip);  // exact case only
    EXPECT_FALSE(info.hasVersion);
    EXPECT_EQ(info.version, 0);
}

TEST(Cookies, Merge) {
    // When any Set-Cookie line is present, the result starts with a space. Old items the reply did
    // not replace are appended as they were, so the XDSID case ends in ";DSID=2;" with no space.
    struct Case {
        std::string header;
        const char* old;
        const char* merged;
    } cases[] = {
        // The reply's DSID replaces the old one; other old items stay.
        {"Set-Cookie: DSID=new; path=/\r\n", "DSID=old; x=1;", " DSID=new; x=1;"},
        // An old path item is dropped.
        {"Set-Cookie: DSID=n; path=/\r\n", "path=/; y=2;", " DSID=n; y=2;"},
        // No Set-Cookie: the old items are kept, each through its ';'.
        {"X: y\r\n", "a=1; b=2", "a=1; b=2"},
        {"Set-Cookie: a=1;\r\nSet-Cookie: b=2;\r\n", "b=9; c=3;", " a=1; b=2; c=3;"},
        // A name that only ends like an old one does not hide it.
        {"Set-Cookie: XDSID=1;\r\n", "DSID=2;", " XDSID=1;DSID=2;"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        DSStr out;
        ASSERT_TRUE(qxpMergeCookies(c.header.data(), static_cast<int>(c.header.size()), c.old, out))
            << c.header;
        EXPECT_STREQ(out.c_str(), c.merged) << c.header << " | " << c.old;
    }
}

TEST(Cookies, DelimiterMustBeOnTheSameLine) {
    // Without the line limit the ';' of a later line would pull CR LF and
    // the next header into the cookie text.
    std::string h = "Set-Cookie: DSID=abc\r\nX-Other: evil;\r\n";
    DSStr out;
    EXPECT_FALSE(qxpMergeCookies(h.data(), static_cast<int>(h.size()), "DSID=old;", out));
    h = "Set-Cookie: DSID=abc";
    // A Set-Cookie value with no ';' at all is also refused.
    EXPECT_FALSE(qxpMergeCookies(h.data(), static_cast<int>(h.size()), "", out));
}

TEST_F(WireBuf, OpenMessages) {
    // Each put appends at the end of the Buf, so bufClear between cases leaves bytes() with only
    // the latest message.
    ASSERT_TRUE(qxpPutOpenTcp(&b, 4, "host", 4, 443, 0x01020304, 3));
    EXPECT_EQ(bytes(b), std::string("\x00\x04\x00\x00\x00\x04\x00host\xbb\x01\x04\x03\x02\x01", 17));
    bufClear(&b);
    ASSERT_TRUE(qxpPutOpenTcp(&b, 0x104, "h", 1, 80, 7, 0));  // version 0: no extra value
    EXPECT_EQ(bytes(b), std::string("\x00\x04\x00\x00\x00\x01\x00h\x50\x00", 10));
    bufClear(&b);
    ASSERT_TRUE(qxpPutOpenDns(&b, 257, 3, 0x0203, "ab", 2));
    EXPECT_EQ(bytes(b), std::string("\x08\x01\x00\x00\x00\x03\x02\x02\x00" "ab", 11));
    bufClear(&b);
    ASSERT_TRUE(qxpPutOpenDns(&b, 257, 2, 9, "ab", 2));
    EXPECT_EQ(bytes(b), std::string("\x08\x01\x00\x00\x00\x02\x00" "ab", 9));
    bufClear(&b);
    ASSERT_TRUE(qxpPutOpenControl(&b, 0x4005, -2, "xy", 2));
    EXPECT_EQ(bytes(b), std::string("\x09\x05\x00\x00\x00\xfe\xff\xff\xff\x02\x00xy", 13));
    bufClear(&b);
    ASSERT_TRUE(qxpPutOpenUdp(&b, 3, 53));
    EXPECT_EQ(bytes(b), std::string("\x0a\x03\x00\x00\x00\x35\x00", 7));
    bufClear(&b);
    ASSERT_TRUE(qxpPutUdpRecord(&b, "h", 1, 53, "dd", 2));
    EXPECT_EQ(bytes(b), std::string("\x01\x00h\x35\x00\x02\x00" "dd", 9));
    // A 32768-byte control payload is refused.
    EXPECT_FALSE(qxpPutOpenControl(&b, 0x4000, 1, "x", 32768));
}

TEST(OpenReply, ErrorMapping) {
    // Statuses 7, 8 and 4 map to named errors, 3 passes through unchanged, and 0xFF gives -1.
    EXPECT_EQ(qxpOpenReplyError(7), QXP_E_CONNECT_FAILED);
    EXPECT_EQ(qxpOpenReplyError(8), QXP_E_REPLY_STATUS8);
    EXPECT_EQ(qxpOpenReplyError(4), QXP_E_REPLY_STATUS4);
    EXPECT_EQ(qxpOpenReplyError(3), 3);
    EXPECT_EQ(qxpOpenReplyError(0xFF), -1);
}

// Inflates every frame of `framed` with one raw inflater, as the gateway
// does, and checks that frames are never empty and within the limit.
std::string unframe(const std::string& framed, bool compressed) {
    z_stream zs{};
    // One raw inflater spans all frames, so each frame continues the previous frame's deflate
    // state rather than starting a new stream.
    inflateInit2(&zs, -15);
    std::string out;
    size_t i = 0;
    while (i + 2 <= framed.size()) {
        // Frame length, low byte first.
        size_t n = static_cast<unsigned char>(framed[i]) | (static_cast<unsigned char>(framed[i + 1]) << 8);
        i += 2;
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, static_cast<size_t>(QXP_MAX_FRAME));
        std::string payload = framed.substr(i, n);
        i += n;
        if (!compressed) {
            out += payload;
            continue;
        }
        zs.next_in = reinterpret_cast<Bytef*>(&payload[0]);
        zs.avail_in = static_cast<uInt>(payload.size());
        std::vector<unsigned char> tmp(65536);
        do {
            zs.next_out = tmp.data();
            zs.avail_out = static_cast<uInt>(tmp.size());
            int rc = inflate(&zs, Z_SYNC_FLUSH);
            EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR);
            out.append(reinterpret_cast<char*>(tmp.data()), tmp.size() - zs.avail_out);
        } while (zs.avail_in > 0 || zs.avail_out == 0);
    }
    // The frames must use up the framed text exactly, with no partial header or payload left over.
    EXPECT_EQ(i, framed.size());
    inflateEnd(&zs);
    return out;
}

TEST(Framing, PlainAndCompressedRoundTrip) {
    std::string random(50000, '\0');
    uint32_t x = 12345;
    for (auto& c : random) {
        // A different linear congruential step; each byte is bits 16 to 23 of the state. This
        // gives data that deflate cannot shrink, while the repeated sentence compresses well.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    std::string text;
    while (text.size() < 50000) text += "the quick brown fox jumps over the lazy dog ";
    for (const std::string* data : {&random, &text}) {
        for (bool compress : {false, true}) {
            Buf in{}, out{};
            ASSERT_TRUE(bufInit(&in, 65536));
            ASSERT_TRUE(bufInit(&out, 16384));
            ASSERT_TRUE(bufAdd(&in, static_cast<int>(data->size()), data->data()));
            z_stream zs;
            if (compress) {
                ASSERT_EQ(qxpDeflateInit(&zs), Z_OK);
            }
            int opportunities = 0;
            std::string framed;
            while (bufDataAvailable(&in) > 0) {
                QXPFrameResult r;
                ASSERT_TRUE(qxpFrameOutgoing(&in, &out, compress ? &zs : nullptr, &r));
                EXPECT_LE(r.taken, QXP_FRAME_INPUT);
                // Every call must take at least one byte and no more than QXP_FRAME_INPUT, so the
                // loop always ends.
                EXPECT_GT(r.taken, 0);
                framed += bytes(out);
                bufClear(&out);
                opportunities++;
            }
            EXPECT_EQ(unframe(framed, compress), *data);
            if (compress) {
                deflateEnd(&zs);
            } else {
                // 50000 plain bytes in 16382-byte frames: three full frames take 49146 bytes, and
                // a fourth carries the last 854.
                EXPECT_EQ(opportunities, 4);  // 16382-byte frames
            }
            bufFree(&in);
            bufFree(&out);
        }
    }
}

TEST(Framing, EmptyInputMakesNoFrameAndCloseRecord) {
    Buf in{}, out{};
    ASSERT_TRUE(bufInit(&in, 16));
    ASSERT_TRUE(bufInit(&out, 16));
    z_stream zs;
    ASSERT_EQ(qxpDeflateInit(&zs), Z_OK);
    QXPFrameResult r;
    // Empty input gives no frame, even with a deflater. The close record written afterwards is
    // just two zero bytes.
    ASSERT_TRUE(qxpFrameOutgoing(&in, &out, &zs, &r));
    EXPECT_EQ(bufDataAvailable(&out), 0);
    ASSERT_TRUE(qxpPutCloseRecord(&out));
    EXPECT_EQ(bytes(out), std::string("\0\0", 2));
    deflateEnd(&zs);
    bufFree(&in);
    bufFree(&out);
}

}  // namespace
