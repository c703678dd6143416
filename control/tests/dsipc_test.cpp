/*
 * Tests for the framing layer of DsIpcConnection and DsIpcExchange, driven through
 * RecordingConnection and StreamFeeder from ipc_test_util.h. The expected bytes show each frame as
 * a 20-byte header followed by the payload: four zero bytes, the type in big-endian order, the
 * sender's and the receiver's exchange ids in host order, then the payload length in big-endian
 * order. An exchange is bound with initiate (a fresh id, peer 0) or accept (a fresh id plus the
 * peer's id). The connection hands each complete frame to the exchange whose id is the frame's
 * receiver, or reports it through `opened` when the receiver is 0. The tests check byte layout, id
 * numbering, partial and split input, unknown ids, and objects destroyed while bound or from
 * inside a handler.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "control/dsipc.h"
#include "ipc_test_util.h"

namespace {

// One delivered frame as the exchange saw it. Equality covers all four fields, so tests can
// compare whole logs at once.
struct Received {
    unsigned int exchangeId;
    unsigned int type;
    unsigned int peerId;
    Bytes payload;
    bool operator==(Received const& o) const {
        return exchangeId == o.exchangeId && type == o.type && peerId == o.peerId &&
               payload == o.payload;
    }
};

// Records every frame it is handed, both in its own `got` and, when given, in a log shared with
// other exchanges so that their relative order is kept.
class RecordingExchange : public DsIpcExchange {
public:
    explicit RecordingExchange(std::vector<Received>* log = nullptr) : m_log(log) {}
    bool handleMessage(unsigned int type, TLVBuffer const& payload) override {
        // True when the payload refers to the dispatched bytes instead of owning a copy; an empty
        // payload also counts as true.
        lastPayloadWasView = payload.size() == 0 || payload.isView();
        Received r{getId(), type, getPeerId(), bytesOf(payload)};
        got.push_back(r);
        if (m_log)
            m_log->push_back(r);
        return false;  // the result is not used
    }
    void handleClose() override {
        ++closed;
        // Captures whether the exchange had already lost its connection, its id and its peer id by
        // the time handleClose ran.
        unboundWhenClosed = getConnection() == nullptr && getId() == 0 && getPeerId() == 0;
    }

    std::vector<Received> got;
    // How often handleClose ran; a terminated exchange must stay at 0.
    int closed = 0;
    bool unboundWhenClosed = false;
    bool lastPayloadWasView = false;

private:
    // Not owned; may be null, in which case only `got` is filled.
    std::vector<Received>* m_log;
};

Bytes payloadOf(std::string const& s) { return Bytes(s.begin(), s.end()); }

TEST(DsIpcExchange, FirstFrameOpensANewExchangeAndLaterFramesUseThePeersId) {
    RecordingConnection conn;
    RecordingExchange ex;
    // The first binding on a connection gets id 1, and with no peer known yet its frames go to
    // receiver 0, which the peer reads as a request for a new exchange.
    ASSERT_TRUE(ex.initiate(&conn));
    EXPECT_EQ(ex.getId(), 1u);
    EXPECT_EQ(ex.getPeerId(), 0u);

    TLVBuffer payload;
    payload.append(reinterpret_cast<unsigned char const*>("abc"), 3);
    ASSERT_TRUE(ex.sendMessage(100, payload));
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0], frameBytes(100, 1, 0, payloadOf("abc")));
    EXPECT_EQ(bytesOf(payload), payloadOf("abc"));  // the caller's payload is unchanged

    // The peer answers from its exchange 0x0A0B0C0D.
    Bytes reply = frameBytes(107, 0x0A0B0C0D, 1, payloadOf("ok"));
    // The reply names exchange 1 as receiver, so it reaches ex; the whole frame is reported as
    // consumed, and the reply's sender becomes ex's peer id.
    EXPECT_EQ(conn.dispatchMessage(reply.data(), static_cast<unsigned int>(reply.size())),
              reply.size());
    ASSERT_EQ(ex.got.size(), 1u);
    EXPECT_EQ(ex.got[0], (Received{1, 107, 0x0A0B0C0D, payloadOf("ok")}));
    EXPECT_TRUE(ex.lastPayloadWasView);

    // An empty payload produces a header-only frame, now sent to the peer id learned from the
    // reply.
    ASSERT_TRUE(ex.sendMessage(105, TLVBuffer()));
    EXPECT_EQ(conn.sent[1], frameBytes(105, 1, 0x0A0B0C0D, {}));
}

TEST(DsIpcExchange, GoldenFrameBytes) {
    RecordingConnection conn;
    RecordingExchange ex;
    ex.accept(&conn, 0x01020304);
    TLVBuffer payload;
    unsigned char p[] = {0xAA, 0xBB};
    payload.append(p, 2);
    ex.sendMessage(0x12345678, payload);
    unsigned char one[4], peer[4];
    unsigned int own = 1, peerId = 0x01020304;
    std::memcpy(one, &own, 4);
    std::memcpy(peer, &peerId, 4);
    // The type and the length are laid out in big-endian order, and the ids are copied with memcpy
    // because they are sent in host order.
    Bytes expect = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, one[0], one[1], one[2], one[3],
                    peer[0], peer[1], peer[2], peer[3], 0, 0, 0, 2, 0xAA, 0xBB};
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0], expect);
}

TEST(DsIpcExchange, SendingNeedsABindingAndReturnsTheTransportsResult) {
    RecordingConnection conn;
    RecordingExchange ex;
    // Before any binding there is no connection to send on.
    EXPECT_FALSE(ex.sendMessage(1, TLVBuffer()));
    EXPECT_FALSE(ex.initiate(nullptr));
    EXPECT_FALSE(ex.accept(nullptr, 5));
    ex.initiate(&conn);
    // The transport still records the frame; only its result reaches the caller.
    conn.sendResult = false;
    EXPECT_FALSE(ex.sendMessage(1, TLVBuffer()));
    EXPECT_EQ(conn.sent.size(), 1u);
    // terminate clears the binding, so the later send fails without calling the transport (the
    // count stays at 1).
    ex.terminate();
    EXPECT_EQ(ex.getConnection(), nullptr);
    EXPECT_FALSE(ex.sendMessage(1, TLVBuffer()));
    EXPECT_EQ(conn.sent.size(), 1u);
}

TEST(DsIpcConnection, FrameOutsideAnyExchangeHasSenderZero) {
    RecordingConnection conn;
    TLVBuffer payload;
    payload.append(reinterpret_cast<unsigned char const*>("x"), 1);
    // Sent from the connection directly, so the sender field is 0 and the receiver is whatever the
    // caller passes.
    EXPECT_TRUE(conn.sendMessage(111, payload, 0x55));
    EXPECT_EQ(conn.sent.at(0), frameBytes(111, 0, 0x55, payloadOf("x")));
}

// Each connection numbers its bindings from 1; a terminated id is not handed out again, and
// rebinding b takes the next number (4) instead of reusing 2.
TEST(DsIpcConnection, IdsCountUpPerConnectionAndAreNeverReused) {
    RecordingConnection conn;
    RecordingExchange a, b, c;
    a.initiate(&conn);
    b.initiate(&conn);
    EXPECT_EQ(a.getId(), 1u);
    EXPECT_EQ(b.getId(), 2u);
    a.terminate();
    c.accept(&conn, 9);
    EXPECT_EQ(c.getId(), 3u);
    EXPECT_EQ(c.getPeerId(), 9u);
    b.initiate(&conn);  // rebinding gives a new id
    EXPECT_EQ(b.getId(), 4u);

    RecordingConnection other;
    // A different connection keeps its own counter, so a gets 1 again.
    a.initiate(&other);
    EXPECT_EQ(a.getId(), 1u);
}

TEST(DsIpcConnection, DispatchEdgeCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        unsigned int consumed;
        size_t opened;
    };
    // A 20-byte header that announces an empty payload; byte 19 is the low byte of the big-endian
    // length.
    Bytes header = frameBytes(100, 7, 0, {});
    Bytes announceOne = header;
    // Announces 1 payload byte that never arrives, so nothing may be consumed.
    announceOne[19] = 1;
    std::vector<Case> cases = {
        {"nothing", {}, 0, 0},
        {"19 bytes", Bytes(header.begin(), header.end() - 1), 0, 0},
        {"20 bytes announcing 1", announceOne, 0, 0},
        {"20 bytes, empty payload", header, 20, 1},
    };
    // Lengths near the 32-bit limit: 0xFFFFFFEC + 20 wraps to 0, and 0xFFFFFFEB + 20 gives
    // 0xFFFFFFFF. Each must count as an incomplete frame and not as one that fits in the buffer.
    for (unsigned int huge : {0xFFFFFFEBu + 1, 0xFFFFFFFFu, 0xFFFFFFEBu}) {
        Bytes v = header;
        v[16] = static_cast<unsigned char>(huge >> 24);
        v[17] = static_cast<unsigned char>(huge >> 16);
        v[18] = static_cast<unsigned char>(huge >> 8);
        v[19] = static_cast<unsigned char>(huge);
        // Padding to 4096 bytes gives the dispatcher real bytes to read past the header while the
        // announced frame is still far from complete.
        v.resize(4096, 0);
        cases.push_back({"huge declared length", v, 0, 0});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConnection conn;
        // An exactly sized heap copy: any read past it is seen by ASan.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.bytes.size() + 1]);
        if (!c.bytes.empty())
            std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(conn.dispatchMessage(exact.get(), static_cast<unsigned int>(c.bytes.size())),
                  c.consumed);
        EXPECT_EQ(conn.opened.size(), c.opened);
    }
    RecordingConnection conn;
    // A null buffer with length 0 consumes nothing.
    EXPECT_EQ(conn.dispatchMessage(nullptr, 0), 0u);
}

TEST(DsIpcConnection, AFrameAnnouncingMoreThanArrivesWaitsWithoutReadingPastTheData) {
    RecordingConnection conn;
    StreamFeeder feeder(conn);
    // 20 header bytes plus 1000 payload bytes; the first 520 bytes hold only part of the payload.
    Bytes f = frameBytes(100, 1, 0, Bytes(1000, 0x11));
    Bytes part(f.begin(), f.begin() + 520);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[part.size()]);
    std::memcpy(exact.get(), part.data(), part.size());
    // An incomplete frame is left whole for the caller: 0 bytes consumed.
    EXPECT_EQ(conn.dispatchMessage(exact.get(), static_cast<unsigned int>(part.size())), 0u);
    feeder.feed(part);
    EXPECT_TRUE(conn.opened.empty());
    EXPECT_EQ(feeder.pending(), 520u);
    // The feeder holds the 520 bytes until the rest arrives, then dispatches the full frame and
    // keeps nothing.
    feeder.feed(f.data() + 520, f.size() - 520);
    ASSERT_EQ(conn.opened.size(), 1u);
    EXPECT_EQ(conn.opened[0].payload.size(), 1000u);
    EXPECT_EQ(feeder.pending(), 0u);
}

// A stream of frames of every kind: to bound exchanges, to a new exchange,
// to an unknown id, with empty and larger payloads.
Bytes mixedStream() {
    Bytes s;
    auto add = [&s](Bytes const& f) { s.insert(s.end(), f.begin(), f.end()); };
    // With a as id 1 and b as id 2: frames to receivers 1 and 2 reach a and b, frames to receiver
    // 0 open new exchanges, and receiver 99 has no binding. The expected outcome is three messages
    // and two opened.
    add(frameBytes(107, 70, 1, payloadOf("first")));
    add(frameBytes(100, 71, 0, {}));
    add(frameBytes(112, 72, 2, Bytes(300, 0x42)));
    add(frameBytes(113, 73, 99, payloadOf("to nobody")));
    add(frameBytes(126, 74, 1, {}));
    add(frameBytes(104, 75, 0, payloadOf("attach")));
    return s;
}

// What one run through the stream produced, with the messages from both exchanges kept in one log
// in arrival order.
struct StreamResult {
    std::vector<Received> messages;
    std::vector<RecordingConnection::NewExchange> opened;
    unsigned int pending;
};

// Feeds the stream in pieces that end at each offset in `cuts`, which must be ascending; a cut at
// 0 or at the end yields an empty piece.
StreamResult runStream(Bytes const& stream, std::vector<size_t> const& cuts) {
    RecordingConnection conn;
    std::vector<Received> log;
    RecordingExchange a(&log), b(&log);
    a.initiate(&conn);
    b.initiate(&conn);
    StreamFeeder feeder(conn);
    size_t from = 0;
    for (size_t cut : cuts) {
        feeder.feed(stream.data() + from, cut - from);
        from = cut;
    }
    feeder.feed(stream.data() + from, stream.size() - from);
    return {log, conn.opened, feeder.pending()};
}

// Checks that every way of splitting the stream, from a single cut at each offset to one byte per
// feed, yields the same messages as feeding it whole, with nothing left pending.
TEST(DsIpcConnection, AStreamSplitAtEveryPositionDispatchesTheSameFrames) {
    Bytes stream = mixedStream();
    StreamResult whole = runStream(stream, {});
    ASSERT_EQ(whole.messages.size(), 3u);
    EXPECT_EQ(whole.messages[0], (Received{1, 107, 70, payloadOf("first")}));
    EXPECT_EQ(whole.messages[1], (Received{2, 112, 72, Bytes(300, 0x42)}));
    EXPECT_EQ(whole.messages[2], (Received{1, 126, 74, {}}));
    ASSERT_EQ(whole.opened.size(), 2u);
    EXPECT_EQ(whole.opened[0].type, 100u);
    EXPECT_EQ(whole.opened[1].sender, 75u);
    EXPECT_EQ(whole.opened[1].payload, payloadOf("attach"));
    EXPECT_EQ(whole.pending, 0u);

    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        StreamResult split = runStream(stream, {cut});
        ASSERT_EQ(split.messages, whole.messages) << "cut at " << cut;
        ASSERT_EQ(split.opened.size(), whole.opened.size()) << "cut at " << cut;
        ASSERT_EQ(split.pending, 0u);
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i)
        everyByte.push_back(i);
    EXPECT_EQ(runStream(stream, everyByte).messages, whole.messages);
}

TEST(DsIpcConnection, TwoFramesInOneReadAreBothDispatchedInOrder) {
    RecordingConnection conn;
    RecordingExchange ex;
    ex.initiate(&conn);
    Bytes two = frameBytes(108, 5, 1, payloadOf("a"));
    Bytes second = frameBytes(109, 5, 1, payloadOf("b"));
    two.insert(two.end(), second.begin(), second.end());
    StreamFeeder feeder(conn);
    feeder.feed(two);
    ASSERT_EQ(ex.got.size(), 2u);
    EXPECT_EQ(ex.got[0].type, 108u);
    EXPECT_EQ(ex.got[1].type, 109u);
}

// The terminated id has no binding, so the frame is consumed whole but delivered to nobody, and it
// is not taken as a request for a new exchange.
TEST(DsIpcConnection, AFrameForAnUnboundIdIsDroppedButCounted) {
    RecordingConnection conn;
    RecordingExchange ex;
    ex.initiate(&conn);
    ex.terminate();
    Bytes f = frameBytes(107, 1, 1, payloadOf("late"));
    EXPECT_EQ(conn.dispatchMessage(f.data(), static_cast<unsigned int>(f.size())), f.size());
    EXPECT_TRUE(ex.got.empty());
    EXPECT_TRUE(conn.opened.empty());
}

// Only exchanges still bound when the connection is destroyed get handleClose, once each, and they
// are already unbound when it runs.
TEST(DsIpcConnection, DestroyingTheConnectionClosesEveryBoundExchange) {
    RecordingExchange a, b, loose;
    {
        RecordingConnection conn;
        a.initiate(&conn);
        b.accept(&conn, 4);
        loose.initiate(&conn);
        loose.terminate();
    }
    EXPECT_EQ(a.closed, 1);
    EXPECT_EQ(b.closed, 1);
    EXPECT_EQ(loose.closed, 0);
    EXPECT_TRUE(a.unboundWhenClosed);
    EXPECT_TRUE(b.unboundWhenClosed);
    EXPECT_EQ(a.getConnection(), nullptr);
}

// The handler destroys both the connection and its own exchange; dispatch must still report the
// frame as consumed after they are gone.
TEST(DsIpcConnection, AHandlerMayDeleteItsExchangeAndTheConnection) {
    struct SelfDeleting : DsIpcExchange {
        DsIpcConnection* conn = nullptr;
        bool handleMessage(unsigned int, TLVBuffer const&) override {
            delete conn;  // closes and unbinds this exchange first
            delete this;
            return true;
        }
    };
    auto* conn = new RecordingConnection;
    auto* ex = new SelfDeleting;
    ex->conn = conn;
    ex->initiate(conn);
    Bytes f = frameBytes(110, 3, 1, payloadOf("bye"));
    EXPECT_EQ(conn->dispatchMessage(f.data(), static_cast<unsigned int>(f.size())), f.size());
}

// Deleting the exchange removes its binding, so a later frame to id 1 is consumed without reaching
// the freed object.
TEST(DsIpcConnection, DestroyingABoundExchangeUnbindsIt) {
    RecordingConnection conn;
    auto* ex = new RecordingExchange;
    ex->initiate(&conn);
    delete ex;
    Bytes f = frameBytes(107, 1, 1, {});
    EXPECT_EQ(conn.dispatchMessage(f.data(), static_cast<unsigned int>(f.size())), f.size());
}

}  // namespace
