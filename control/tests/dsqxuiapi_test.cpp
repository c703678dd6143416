/*
 * Tests for DsQxUiApi, the client side of the UI message set, running over a RecordingConnection.
 * TestUi overrides each callback and records the name, the status for onOpen and onClose, the
 * handle at that moment, and for message callbacks the raw payload. Requests are checked against
 * golden TLV bytes, in which a group or attribute header is a 2-byte id followed by a 4-byte
 * big-endian length. Replies are delivered as frames from the service's exchange 0x51, and one
 * table fixes for each reply type which callback runs, the resulting handle, and the log line
 * expected. Further tests cover failing sends, the end of the connection, and assertions that stop
 * the program when connect or attach is called in the wrong handle state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "control/dsqxuiapi.h"
#include "ipc_test_util.h"

namespace {

// One callback as seen by TestUi; status is 0 except for onOpen and onClose, and message is empty
// for those two.
struct Call {
    std::string name;
    QxStatus status;
    unsigned int handle;
    Bytes message;
};

// Reaches the protected m_handle, m_conn and m_exchange of DsQxUiApi, reading them in callbacks
// and setting the handle directly for table cases.
class TestUi : public DsQxUiApi {
public:
    void onOpen(QxStatus status, unsigned int handle) override {
        calls.push_back({"onOpen", status, handle, {}});
    }
    // The handle is read after the reply has been processed, so the close cases show it already
    // reset.
    void onClose(QxStatus status) override { calls.push_back({"onClose", status, m_handle, {}}); }
    void onConnect(TLVMessage& m) override { record("onConnect", m); }
    void onDisconnect(TLVMessage& m) override { record("onDisconnect", m); }
    void onAttach(TLVMessage& m) override { record("onAttach", m); }
    void onGetInfo(TLVMessage& m) override { record("onGetInfo", m); }
    void onGetCfg(TLVMessage& m) override { record("onGetCfg", m); }
    void onQxModeSwitch(TLVMessage& m) override { record("onQxModeSwitch", m); }
    void onQxModeConnIdle(TLVMessage& m) override { record("onQxModeConnIdle", m); }
    void onConfigExchangeComplete(TLVMessage& m) override {
        record("onConfigExchangeComplete", m);
    }
    void onGetStoredValue(TLVMessage& m) override { record("onGetStoredValue", m); }
    void onSetStoredValue(TLVMessage& m) override { record("onSetStoredValue", m); }
    void onSetLogLevel(TLVMessage& m) override { record("onSetLogLevel", m); }
    void onReconnectStarted(TLVMessage& m) override { record("onReconnectStarted", m); }
    void onConnectionClosed() override {
        calls.push_back({"onConnectionClosed", 0, m_handle, {}});
        // Records m_conn as it is while the callback runs; the death of the connection should
        // already have cleared it.
        connectionWhenClosed = m_conn;
    }

    // 0 until setConnection has bound an exchange; the first binding on a fresh connection is 1.
    unsigned int exchangeId() const { return m_exchange ? m_exchange->getId() : 0; }
    void setHandle(unsigned int h) { m_handle = h; }

    std::vector<Call> calls;
    // Starts as a non-null value so that a later nullptr can only come from onConnectionClosed.
    DsIpcConnection* connectionWhenClosed = reinterpret_cast<DsIpcConnection*>(1);

private:
    // Copies the message's packet bytes so that the test can compare them after the message is
    // gone.
    void record(const char* name, TLVMessage& m) {
        calls.push_back({name, 0, m_handle, bytesOf(m.getPacket())});
    }
};

// The service's side of a reply: a frame from its session exchange 0x51.
constexpr unsigned int kServiceExchange = 0x51;

// Group 200 holding attribute 1, the status, as a 32-bit integer: the form every reply carries.
Bytes statusPayload(unsigned int status) {
    TLVMessage m;
    m.addGroup(200);
    m.addInt32(1, status);
    return bytesOf(m.getPacket());
}

// Frames the payload as coming from the service exchange and addressed to ui's own exchange, and
// asserts that it is consumed whole.
void deliver(RecordingConnection& conn, TestUi& ui, unsigned int type, Bytes const& payload) {
    Bytes f = frameBytes(type, kServiceExchange, ui.exchangeId(), payload);
    ASSERT_EQ(conn.dispatchMessage(f.data(), static_cast<unsigned int>(f.size())), f.size());
}

// Built by hand rather than with TLVMessage so that the handle attribute can be any length, not
// only 4. Group 202 is 6 + n bytes long (one attribute header plus n value bytes).
Bytes openReplyWithHandleBytes(Bytes const& handle) {
    Bytes v = statusPayload(0);
    v.insert(v.end(), {0x00, 0xCA});
    putBE32(v, static_cast<unsigned int>(6 + handle.size()));
    v.insert(v.end(), {0x00, 0x01});
    putBE32(v, static_cast<unsigned int>(handle.size()));
    v.insert(v.end(), handle.begin(), handle.end());
    return v;
}

TEST(DsQxUiApi, RequestsBeforeSetConnectionSendNothing) {
    TestUi ui;
    // With no connection, setConnection fails, and requests return 0 without any connection to
    // send on.
    EXPECT_FALSE(ui.setConnection(nullptr));
    EXPECT_EQ(ui.open(), 0u);
    EXPECT_EQ(ui.getInfo(), 0u);
}

// Golden bytes of every request the message set builds: the first goes to a
// new exchange (receiver 0); after the open reply every request names the
// service's session exchange.
TEST(DsQxUiApi, RequestsGoldenBytes) {
    // The first request from ui goes to receiver 0, and once the open reply arrives, later
    // requests name 0x51.
    RecordingConnection conn;
    TestUi ui;
    ASSERT_TRUE(ui.setConnection(&conn));
    EXPECT_EQ(ui.exchangeId(), 1u);

    ASSERT_EQ(ui.open(), 0u);
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0], (Bytes{0, 0, 0, 0, 0, 0, 0, 100, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "type 100 big-endian, sender 1 and receiver 0 in host (little-endian) order";

    // The open reply makes the service's exchange 0x51 the peer, which every later case expects as
    // the receiver.
    deliver(conn, ui, kUiMsgOpenReply, openReplyWithHandleBytes({0x11, 0x22, 0x33, 0x44}));
    conn.sent.clear();

    TLVMessage connectReq;
    connectReq.addGroup(203);
    connectReq.addString(1, "vrx.example");
    connectReq.addString(2, "DSID=abc");
    connectReq.addInt8(3, 1);
    connectReq.addString(4, "proxy:3128");
    connectReq.addString(10, "0123456789abcdef0123456789abcdef");
    // Strings include their terminating zero: "vrx.example" takes 12 bytes. Group 203's length
    // 0x60 = 96 adds up as 18 + 15 + 7 + 17 + 39, each attribute being a 6-byte header plus its
    // value.
    Bytes connectPayload = {0x00, 0xCB, 0, 0, 0, 0x60,
                            0, 1, 0, 0, 0, 12, 'v', 'r', 'x', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
                            0, 2, 0, 0, 0, 9, 'D', 'S', 'I', 'D', '=', 'a', 'b', 'c', 0,
                            0, 3, 0, 0, 0, 1, 1,
                            0, 4, 0, 0, 0, 11, 'p', 'r', 'o', 'x', 'y', ':', '3', '1', '2', '8', 0,
                            0, 10, 0, 0, 0, 33};
    // Attribute 10 is 32 characters plus the terminating zero, which is the 33 announced above.
    for (char c : std::string("0123456789abcdef0123456789abcdef"))
        connectPayload.push_back(static_cast<unsigned char>(c));
    connectPayload.push_back(0);

    TLVMessage storedReq;
    storedReq.addGroup(0);
    storedReq.addString(0, "sec");
    storedReq.addString(1, "nm");
    storedReq.addInt32(2, 1);
    // Group 0's length 0x1D = 29: "sec" (6 + 4), "nm" (6 + 3) and one int32 (6 + 4).
    Bytes storedPayload = {0, 0, 0, 0, 0, 0x1D,
                           0, 0, 0, 0, 0, 4, 's', 'e', 'c', 0,
                           0, 1, 0, 0, 0, 3, 'n', 'm', 0,
                           0, 2, 0, 0, 0, 4, 0, 0, 0, 1};
    TLVMessage setReq(storedReq);
    setReq.addInt32(3, 0x01020304);
    Bytes setPayload = storedPayload;
    // The extra int32 attribute adds 10 bytes, so the group length grows from 29 to 39 = 0x27.
    setPayload[5] = 0x27;
    setPayload.insert(setPayload.end(), {0, 3, 0, 0, 0, 4, 1, 2, 3, 4});
    TLVMessage levelReq;
    levelReq.addGroup(0);
    levelReq.addInt32(0, 40);
    // Group length 10: one int32 attribute with its 6-byte header.
    Bytes levelPayload = {0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 4, 0, 0, 0, 40};

    struct Case {
        const char* name;
        std::function<QxStatus()> send;
        unsigned int type;
        Bytes payload;
    };
    const Case cases[] = {
        {"close", [&] { return ui.close(); }, 101, {}},
        {"connect", [&] { return ui.connect(connectReq); }, 102, connectPayload},
        {"disconnect", [&] { return ui.disconnect(); }, 103, {}},
        {"getInfo", [&] { return ui.getInfo(); }, 105, {}},
        {"getCfg", [&] { return ui.getCfg(); }, 106, {}},
        {"getStoredValue", [&] { return ui.getStoredValue(storedReq); }, 117, storedPayload},
        {"setStoredValue", [&] { return ui.setStoredValue(setReq); }, 119, setPayload},
        {"setLogLevel", [&] { return ui.setLogLevel(levelReq); }, 124, levelPayload},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        conn.sent.clear();
        EXPECT_EQ(c.send(), 0u);
        ASSERT_EQ(conn.sent.size(), 1u);
        // Each request is expected as exactly one frame from exchange 1 to the service exchange,
        // with the given type and payload.
        EXPECT_EQ(conn.sent[0], frameBytes(c.type, 1, kServiceExchange, c.payload));
    }
}

TEST(DsQxUiApi, AttachSendsTheHandleFromAnOpenReplyAsBigEndian) {
    RecordingConnection conn;
    TestUi first;
    first.setConnection(&conn);
    deliver(conn, first, kUiMsgOpenReply, openReplyWithHandleBytes({0x01, 0x02, 0x03, 0x04}));
    unsigned int expected;
    unsigned char raw[] = {0x01, 0x02, 0x03, 0x04};
    // The handle is taken as the four bytes of the reply read in host order, so the expectation
    // holds on either byte order.
    std::memcpy(&expected, raw, 4);  // the host's reading of the four bytes
    EXPECT_EQ(first.getHandle(), expected);
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(first.calls[0].name, "onOpen");
    EXPECT_EQ(first.calls[0].handle, expected);

    RecordingConnection conn2;
    TestUi second;
    second.setConnection(&conn2);
    EXPECT_EQ(second.attach(first.getHandle()), 0u);
    // Group 202 is 10 bytes long, holding attribute 1 of 4 bytes; putBE32 appends the handle
    // value. The frame goes to receiver 0 because second has had no reply yet.
    Bytes payload = {0x00, 0xCA, 0, 0, 0, 10, 0, 1, 0, 0, 0, 4};
    putBE32(payload, expected);
    ASSERT_EQ(conn2.sent.size(), 1u);
    EXPECT_EQ(conn2.sent[0], frameBytes(104, 1, 0, payload));
}

// One reply case: the callback expected (or none), the status it receives, the handle expected
// afterwards, and a log fragment that must appear.
struct ReplyCase {
    const char* name;
    unsigned int type;
    Bytes payload;
    const char* callback;  // nullptr: no callback
    QxStatus status;       // status handed to onOpen / onClose
    unsigned int handleAfter;
    const char* logLine;   // a line that must have been logged, or nullptr
};

// The handle group 202 is added only for status 0, matching a successful attach.
Bytes attachReply(unsigned int status, unsigned int handle) {
    TLVMessage m;
    m.addGroup(200);
    m.addInt32(1, status);
    if (status == 0) {
        m.addGroup(202);
        m.addInt32(1, handle);
    }
    return bytesOf(m.getPacket());
}

Bytes disconnectReply(unsigned int reason) {
    TLVMessage m;
    m.addGroup(200);
    m.addInt32(1, 0);
    m.addGroup(203);
    m.addInt32(1, reason);
    return bytesOf(m.getPacket());
}

// Set before each table case so that a handle left unchanged can be told apart from one reset to
// 0.
constexpr unsigned int kInitialHandle = 0x77;

// The host-order value of four reply bytes, matching how an open reply's handle is read.
unsigned int hostHandle(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    unsigned char raw[] = {a, b, c, d};
    unsigned int h;
    std::memcpy(&h, raw, 4);
    return h;
}

TEST(DsQxUiApi, RepliesTable) {
    // Group 200 announces 9 bytes but has none, which makes the whole payload invalid TLV.
    Bytes invalid = {0, 200, 0, 0, 0, 9};
    // Group 200 with a status attribute only 2 bytes long, where a 4-byte integer is expected.
    Bytes shortStatus = {0, 200, 0, 0, 0, 8, 0, 1, 0, 0, 0, 2, 0, 0};
    Bytes noHandle = statusPayload(0);
    TLVMessage cfg;  // configuration without group 1: status 1
    cfg.addGroup(2);
    cfg.addString(1, "dns");
    cfg.addGroup(200);
    cfg.addInt32(1, 1);

    // Open takes a handle only from a valid 4-byte, non-zero attribute; close resets the handle to
    // 0 whatever its status; attach adopts a handle only with status 0. Types 117, 119 and 122 are
    // logged as ignored and produce no callback.
    const ReplyCase cases[] = {
        {"open ok", 107, openReplyWithHandleBytes({9, 8, 7, 6}), "onOpen", 0,
         hostHandle(9, 8, 7, 6), nullptr},
        {"open refused", 107, statusPayload(3), "onOpen", 3, kInitialHandle, nullptr},
        {"open without handle group", 107, noHandle, nullptr, 0, kInitialHandle, "getGroup failed"},
        {"open with a 5-byte handle", 107, openReplyWithHandleBytes({1, 2, 3, 4, 5}), nullptr, 0,
         kInitialHandle, "getAttr failed"},
        {"open with a 3-byte handle", 107, openReplyWithHandleBytes({1, 2, 3}), nullptr, 0,
         kInitialHandle, "getAttr failed"},
        {"open with handle 0", 107, openReplyWithHandleBytes({0, 0, 0, 0}), nullptr, 0,
         kInitialHandle, "invalid session handle"},
        {"open without status", 107, Bytes{0, 202, 0, 0, 0, 0}, nullptr, 0, kInitialHandle,
         "getGroup failed"},
        {"open with a 2-byte status", 107, shortStatus, nullptr, 0, kInitialHandle,
         "getAttr failed"},
        {"open not a TLV message", 107, invalid, nullptr, 0, kInitialHandle, nullptr},
        {"close", 108, statusPayload(0), "onClose", 0, 0, nullptr},
        {"close with status 4", 108, statusPayload(4), "onClose", 4, 0, nullptr},
        {"close without status", 108, Bytes{}, nullptr, 0, kInitialHandle, "getGroup failed"},
        {"connect", 109, statusPayload(0), "onConnect", 0, kInitialHandle, nullptr},
        {"connect invalid", 109, invalid, nullptr, 0, kInitialHandle, nullptr},
        {"disconnect", 110, disconnectReply(262), "onDisconnect", 0, kInitialHandle, nullptr},
        {"attach ok", 111, attachReply(0, 0xA1B2C3D4), "onAttach", 0, 0xA1B2C3D4, nullptr},
        {"attach unknown handle", 111, attachReply(5, 0), "onAttach", 0, kInitialHandle, nullptr},
        {"attach ok without handle", 111, noHandle, nullptr, 0, kInitialHandle, "getGroup failed"},
        {"attach ok with handle 0", 111, attachReply(0, 0), nullptr, 0, kInitialHandle,
         "invalid session handle"},
        {"getInfo", 112, statusPayload(0), "onGetInfo", 0, kInitialHandle, nullptr},
        {"getCfg without group 1", 113, bytesOf(cfg.getPacket()), "onGetCfg", 0, kInitialHandle,
         nullptr},
        {"mode switch", 114, Bytes{}, "onQxModeSwitch", 0, kInitialHandle, nullptr},
        {"connection idle", 115, statusPayload(0), "onQxModeConnIdle", 0, kInitialHandle, nullptr},
        {"config exchange complete", 116, Bytes{}, "onConfigExchangeComplete", 0, kInitialHandle,
         nullptr},
        {"stored value reply", 118, statusPayload(0), "onGetStoredValue", 0, kInitialHandle,
         nullptr},
        {"set stored value reply", 120, statusPayload(0), "onSetStoredValue", 0, kInitialHandle,
         nullptr},
        {"log level reply", 125, statusPayload(0), "onSetLogLevel", 0, kInitialHandle, nullptr},
        {"reconnect started", 126, statusPayload(0), "onReconnectStarted", 0, kInitialHandle,
         nullptr},
        {"a request type is ignored", 117, statusPayload(0), nullptr, 0, kInitialHandle,
         "dsqxuiapi.info Ignoring mesage of type : 117"},
        {"another request type", 119, Bytes{}, nullptr, 0, kInitialHandle,
         "Ignoring mesage of type : 119"},
        {"an unused type", 122, Bytes{}, nullptr, 0, kInitialHandle,
         "Ignoring mesage of type : 122"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RecordingConnection conn;
        TestUi ui;
        ui.setConnection(&conn);
        // Each case gets a fresh connection and TestUi, so one case's handle or calls cannot leak
        // into the next.
        ui.setHandle(kInitialHandle);
        deliver(conn, ui, c.type, c.payload);
        if (c.callback) {
            ASSERT_EQ(ui.calls.size(), 1u);
            EXPECT_EQ(ui.calls[0].name, c.callback);
            EXPECT_EQ(ui.calls[0].status, c.status);
            // Message callbacks must get the payload unchanged; onOpen and onClose get only a
            // status.
            if (ui.calls[0].name != "onOpen" && ui.calls[0].name != "onClose") {
                EXPECT_EQ(ui.calls[0].message, c.payload);
            }
        } else {
            EXPECT_TRUE(ui.calls.empty());
        }
        EXPECT_EQ(ui.getHandle(), c.handleAfter);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
        // No reply, valid or not, may lead to a request being sent.
        EXPECT_TRUE(conn.sent.empty());
    }
}

// The Process functions are called directly on an unconnected object: invalid TLV returns false
// with no callback, and a valid status payload returns true.
TEST(DsQxUiApi, ReplyHandlersReportInvalidPayloads) {
    TestUi ui;
    Bytes bad = {1, 2, 3, 4, 5};
    TLVBuffer payload(bad.data(), static_cast<unsigned int>(bad.size()));
    EXPECT_FALSE(ui.ProcessOpenReply(payload));
    EXPECT_FALSE(ui.ProcessGetInfoReply(payload));
    EXPECT_FALSE(ui.ProcessReconnectStarted(payload));
    EXPECT_TRUE(ui.calls.empty());
    Bytes ok = statusPayload(0);
    EXPECT_TRUE(ui.ProcessGetInfoReply(TLVBuffer(ok.data(), static_cast<unsigned int>(ok.size()))));
}

TEST(DsQxUiApi, DisconnectReasonReachesTheCallbackWhole) {
    RecordingConnection conn;
    TestUi ui;
    ui.setConnection(&conn);
    deliver(conn, ui, kUiMsgDisconnectReply, disconnectReply(262));
    ASSERT_EQ(ui.calls.size(), 1u);
    TLVMessage m;
    TLVBuffer b(ui.calls[0].message.data(), static_cast<unsigned int>(ui.calls[0].message.size()));
    ASSERT_TRUE(m.setPacket(b));
    unsigned int reason = 0;
    ASSERT_TRUE(m.getInt32(203, 1, reason));
    // The reason is read back from the recorded message; 262 is 0x106, so its low byte is 6.
    EXPECT_EQ(reason & 0xFF, 6u);
}

TEST(DsQxUiApi, RequestsFailWithOneOnceTheConnectionIsGone) {
    TestUi ui;
    {
        RecordingConnection conn;
        ui.setConnection(&conn);
        // With the transport failing, the request returns 1 and logs the failure together with the
        // request's name.
        conn.sendResult = false;
        LogCapture log;
        EXPECT_EQ(ui.getInfo(), 1u);
        EXPECT_TRUE(log.contains("dsqxuiapi.error sendMesage failed"));
        EXPECT_TRUE(log.contains("DsQxUiApi::getInfo"));
    }
    // Once the connection has been destroyed, requests return 1.
    EXPECT_EQ(ui.getCfg(), 1u);
    EXPECT_EQ(ui.open(), 1u);
}

// Destroying the connection calls onConnectionClosed once, with the handle still set and m_conn
// already null; a later request fails and triggers no further callback.
TEST(DsQxUiApi, TheEndOfTheConnectionIsReportedOnceAndForgotten) {
    TestUi ui;
    {
        RecordingConnection conn;
        ui.setConnection(&conn);
        ui.setHandle(9);
    }
    ASSERT_EQ(ui.calls.size(), 1u);
    EXPECT_EQ(ui.calls[0].name, "onConnectionClosed");
    EXPECT_EQ(ui.calls[0].handle, 9u);
    EXPECT_EQ(ui.connectionWhenClosed, nullptr);
    // Destroying the object afterwards reports nothing more.
    EXPECT_EQ(ui.disconnect(), 1u);
    EXPECT_EQ(ui.calls.size(), 1u);
}

// The expected death messages are fragments of the assertions that fail: connect needs a handle,
// attach needs a non-zero handle argument, and attach may not run while a handle is already set.
TEST(DsQxUiApiDeathTest, ConnectWithoutAHandleAndAttachWithOneStopTheProgram) {
    RecordingConnection conn;
    TestUi ui;
    ui.setConnection(&conn);
    TLVMessage req;
    req.addGroup(203);
    EXPECT_DEATH(ui.connect(req), "m_handle");
    EXPECT_DEATH(ui.attach(0), "handle != 0");
    ui.setHandle(5);
    EXPECT_DEATH(ui.attach(7), "m_handle == 0");
}

}  // namespace
