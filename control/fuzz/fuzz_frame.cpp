// Feeds arbitrary bytes, cut into reads of varying sizes, to a connection
// that carries a user-interface exchange and a second exchange, the way the
// loopback transport does. Every frame, reply and notification a peer can
// send goes through the dispatch and the reply handlers; nothing may read
// outside the received bytes.
#include <climits>
#include <cstdint>
#include <cstring>

#include "control/dsqxuiapi.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

constexpr unsigned int kMaxBuffered = 262144;

class FuzzConnection : public DsIpcConnection {
public:
    bool send(TLVBuffer& frame) override {
        check(frame.size() >= kDsIpcFrameHeaderSize);
        return true;
    }
    void handleNewExchange(unsigned int type, TLVBuffer const& payload,
                           unsigned int senderId) override {
        // Answer like the service does for an unknown attach.
        TLVMessage reply;
        reply.addGroup(kUiGroupStatus);
        reply.addInt32(1, 5);
        sendMessage(static_cast<int>(type + 7), reply.getPacket(), senderId);
        TLVMessage msg;
        if (msg.setPacket(payload))
            msg.getString(kUiGroupConnect, 1);
    }
};

// Reads whatever a callback gets with the readers a user interface uses.
void readReply(TLVMessage& m) {
    unsigned int v = 0;
    m.getInt32(kUiGroupStatus, 1, v);
    m.getInt32(kUiGroupConnect, 1, v);
    for (unsigned short a = 1; a <= 15; ++a) {
        m.getInt32(kUiGroupStats, a, v);
        if (char const* s = m.getString(kUiGroupStats, a))
            check(std::strlen(s) < m.getLength(m.firstValue(kUiGroupStats, a)));
    }
}

class FuzzUi : public DsQxUiApi {
public:
    void onOpen(QxStatus status, unsigned int handle) override {
        check(status != 0 || handle != 0);
        if (status == 0)
            getInfo();
    }
    void onClose(QxStatus) override {}
    void onConnect(TLVMessage& m) override { readReply(m); }
    void onDisconnect(TLVMessage& m) override { readReply(m); }
    void onAttach(TLVMessage& m) override { readReply(m); }
    void onGetInfo(TLVMessage& m) override { readReply(m); }
    void onGetCfg(TLVMessage& m) override { readReply(m); }
    void onQxModeSwitch(TLVMessage& m) override { readReply(m); }
    void onQxModeConnIdle(TLVMessage& m) override { readReply(m); }
    void onConfigExchangeComplete(TLVMessage& m) override { readReply(m); }
};

class EchoExchange : public DsIpcExchange {
public:
    bool handleMessage(unsigned int type, TLVBuffer const& payload) override {
        TLVBuffer kept(payload);  // keeping a payload means changing a copy
        kept.append(nullptr, 0);
        check(!kept.isView() || kept.size() == 0);
        return sendMessage(type, kept);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1 || size > UINT_MAX)
        return 0;
    FuzzConnection conn;
    FuzzUi ui;
    EchoExchange echo;
    ui.setConnection(&conn);  // exchange 1
    echo.initiate(&conn);     // exchange 2
    ui.open();

    // The first byte chooses the read sizes.
    unsigned int step = data[0] % 64 + 1;
    TLVBuffer rx;
    for (size_t pos = 1; pos < size; pos += step) {
        size_t n = size - pos < step ? size - pos : step;
        rx.append(data + pos, static_cast<unsigned int>(n));
        while (unsigned int used = conn.dispatchMessage(rx.data(), rx.size())) {
            check(used <= rx.size());
            rx.ltrim(used);
        }
        if (rx.size() > kMaxBuffered)
            break;
    }
    return 0;
}
