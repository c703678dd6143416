/*
 * Checks the QXP stream decoder on records made of a two-byte length, low byte first, followed by
 * the payload; a zero length followed by one code byte is a close record. On a compressed channel
 * the records sit inside raw deflate data behind a fixed ten-byte header. feed acts as the worker,
 * passing the decoder the unconsumed tail plus each new piece, and CollectSink gathers payload
 * bytes, close codes and chunk ends. Its full() lets a test cap how much one decode call may
 * produce.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qxp/qxp_dsssl_stream.h"

namespace {

// The ten-byte header expected in front of the deflate data on a fresh compressed channel.
// BadInputIsAnError changes single bytes of it.
const std::string kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

struct Event {
    bool close;
    int code;
    std::string data;
};

// Collects what the decoder reports; `limit` makes it full.
class CollectSink : public QXPStreamSink {
public:
    std::string payloadBytes;
    std::vector<int> closes;
    // With the default SIZE_MAX the sink is never full.
    size_t limit = SIZE_MAX;
    int chunks = 0;
    bool payload(const uint8_t* d, int n) override {
        payloadBytes.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
        return true;
    }
    bool closeRecord(int code, int) override {
        closes.push_back(code);
        return true;
    }
    bool chunkDone() override {
        chunks++;
        return true;
    }
    // Reports full once the collected payload reaches limit. The decoder may overshoot by up to
    // QXP_DECODE_CHUNK, as the limit test allows.
    bool full() override { return payloadBytes.size() >= limit; }
};

std::string record(const std::string& payload) {
    std::string r;
    // Low byte first: "hello" gets 0x05 0x00, and a 256-byte payload gets 0x00 0x01.
    r += static_cast<char>(payload.size() & 0xFF);
    r += static_cast<char>(payload.size() >> 8);
    return r + payload;
}

std::string closeRec(int code) { return std::string("\0\0", 2) + static_cast<char>(code); }

std::string rawDeflate(const std::string& in, int flush = Z_SYNC_FLUSH) {
    z_stream zs{};
    // Negative window bits give raw deflate with no zlib header. Z_SYNC_FLUSH leaves the stream
    // open for more; Z_FINISH ends it.
    deflateInit2(&zs, 6, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 1024, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    // The output buffer is input size plus 1024, trimmed to the bytes actually written.
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Feeds `wire` in pieces of `step` bytes, keeping unused input like the
// worker does.
int feed(QXPStreamDecoder* d, const std::string& wire, size_t step, CollectSink* sink) {
    // Bytes the decoder did not consume stay in pending and are decoded again ahead of the next
    // piece. The first nonzero return ends the feed.
    std::string pending;
    for (size_t i = 0; i < wire.size(); i += step) {
        pending += wire.substr(i, step);
        int consumed = 0;
        int rc = qxpStreamDecode(d, reinterpret_cast<const uint8_t*>(pending.data()),
                                 static_cast<int>(pending.size()), &consumed, sink);
        if (rc != 0) return rc;
        pending.erase(0, static_cast<size_t>(consumed));
    }
    return 0;
}

TEST(Stream, PlainRecordsSplitAnywhere) {
    std::string p1(256, 'a');  // length bytes 0x00 0x01: first byte zero
    std::string p2 = "hello";
    std::string wire = record(p1) + record(p2) + closeRec(3);
    // Every split from one byte up to the whole wire, so length bytes, payloads and the close code
    // are each cut at every position.
    for (size_t step = 1; step <= wire.size(); step++) {
        QXPStreamDecoder d{};
        ASSERT_EQ(qxpStreamStart(&d, false), 0);
        CollectSink sink;
        ASSERT_EQ(feed(&d, wire, step, &sink), 0) << step;
        EXPECT_EQ(sink.payloadBytes, p1 + p2) << step;
        ASSERT_EQ(sink.closes.size(), 1u) << step;
        EXPECT_EQ(sink.closes[0], 3);
        qxpStreamEnd(&d);
    }
}

TEST(Stream, CompressedWithHeaderSplitAcrossReads) {
    std::string payload;
    for (int i = 0; i < 3000; i++) payload += static_cast<char>('a' + i % 26);
    std::string wire = kGzipHeader + rawDeflate(record(payload) + closeRec(8));
    // These steps cut the ten-byte header and the deflate data at different offsets.
    for (size_t step : {1u, 3u, 9u, 11u, 700u}) {
        QXPStreamDecoder d{};
        ASSERT_EQ(qxpStreamStart(&d, true), 0);
        CollectSink sink;
        ASSERT_EQ(feed(&d, wire, step, &sink), 0) << step;
        EXPECT_EQ(sink.payloadBytes, payload);
        ASSERT_EQ(sink.closes.size(), 1u);
        EXPECT_EQ(sink.closes[0], 8);
        qxpStreamEnd(&d);
    }
}

TEST(Stream, ReusedChannelHasNoHeader) {
    QXPStreamDecoder d{};
    ASSERT_EQ(qxpStreamStart(&d, true), 0);
    CollectSink sink;
    ASSERT_EQ(feed(&d, kGzipHeader + rawDeflate(record("one")), 5, &sink), 0);
    // Starting again on the same decoder resets it, and this time no header is expected.
    ASSERT_EQ(qxpStreamStart(&d, true), 0);  // reset, no header expected
    ASSERT_EQ(feed(&d, rawDeflate(record("two")), 5, &sink), 0);
    EXPECT_EQ(sink.payloadBytes, "onetwo");
    qxpStreamEnd(&d);
}

TEST(Stream, BadInputIsAnError) {
    struct Case {
        std::string wire;
        const char* what;
    } cases[] = {
        {std::string("\x1f\x8c\x08\x00\x00\x00\x00\x00\x00\x03", 10) + rawDeflate(record("x")),
         "wrong magic"},
        {std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\x03", 10) + rawDeflate(record("x")),
         "flags announce more header"},
        {kGzipHeader + std::string(64, '\xff'), "corrupt deflate"},
    };
    for (const auto& c : cases) {
        QXPStreamDecoder d{};
        ASSERT_EQ(qxpStreamStart(&d, true), 0);
        CollectSink sink;
        // The whole wire is given in one piece; each case must fail with EPROTO before any payload
        // reaches the sink.
        EXPECT_EQ(feed(&d, c.wire, c.wire.size(), &sink), EPROTO) << c.what;
        EXPECT_TRUE(sink.payloadBytes.empty()) << c.what;
        qxpStreamEnd(&d);
    }
}

TEST(Stream, StopsAtTheReaderLimitAndKeepsInput) {
    // 4 MiB of zeros compress to a few KiB: one read must not inflate it all.
    std::string zeros(60000, '\0');
    std::string plain;
    // 70 records of 60000 zero bytes: 4,200,000 bytes of payload.
    for (int i = 0; i < 70; i++) plain += record(zeros);
    std::string wire = kGzipHeader + rawDeflate(plain);
    ASSERT_LT(wire.size(), 16384u);
    QXPStreamDecoder d{};
    ASSERT_EQ(qxpStreamStart(&d, true), 0);
    CollectSink sink;
    sink.limit = 66560;
    int consumed = 0;
    ASSERT_EQ(qxpStreamDecode(&d, reinterpret_cast<const uint8_t*>(wire.data()),
                              static_cast<int>(wire.size()), &consumed, &sink),
              0);
    EXPECT_LE(sink.payloadBytes.size(), 66560u + QXP_DECODE_CHUNK);
    // The first call must stop early: either input is left over, or the decoder still holds
    // output.
    EXPECT_TRUE(consumed < static_cast<int>(wire.size()) || qxpStreamHasOutput(&d));
    // The reader drains; decoding resumes from the kept input.
    size_t total = sink.payloadBytes.size();
    std::string rest = wire.substr(static_cast<size_t>(consumed));
    // The loop runs until the input is used up and no output is held, and each call stays within
    // the limit.
    while (!rest.empty() || qxpStreamHasOutput(&d)) {
        sink.payloadBytes.clear();
        int used = 0;
        ASSERT_EQ(qxpStreamDecode(&d, reinterpret_cast<const uint8_t*>(rest.data()),
                                  static_cast<int>(rest.size()), &used, &sink),
                  0);
        EXPECT_LE(sink.payloadBytes.size(), 66560u + QXP_DECODE_CHUNK);
        total += sink.payloadBytes.size();
        rest.erase(0, static_cast<size_t>(used));
    }
    EXPECT_EQ(total, 70u * 60000u);
    qxpStreamEnd(&d);
}

TEST(Stream, FinishedDeflateStreamIsFollowedByANewOne) {
    // Z_FINISH ends the first deflate stream. The next bytes start a new one with no header, and
    // the decoder must continue into it.
    std::string wire = kGzipHeader + rawDeflate(record("first"), Z_FINISH) +
                       rawDeflate(record("second"));
    QXPStreamDecoder d{};
    ASSERT_EQ(qxpStreamStart(&d, true), 0);
    CollectSink sink;
    ASSERT_EQ(feed(&d, wire, wire.size(), &sink), 0);
    EXPECT_EQ(sink.payloadBytes, "firstsecond");
    qxpStreamEnd(&d);
}

}  // namespace
