// Helpers of the tests that drive QxpHandler: frames of the control
// connection, and an owner that behaves as the session does towards its
// handler (reconnects on an unexpected close, deletes the handler once QXP
// is gone) while it records what happened.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/bigendian.h"
#include "foundation/dsio.h"
#include "session/qxphandler.h"

namespace qxtest {

// Loop passes until done() or `seconds` (a loop timer ends a wait in which
// nothing else happens).
inline bool pumpLoop(DsIoDispatcher& loop, std::function<bool()> done, int seconds) {
    struct Watchdog : DsIoHandler {
        bool expired = false;
        bool handleTimer(DsIoTimer*) override { return expired = true; }
    } dog;
    DsIoTimer timer(&dog);
    timer.setTimer(seconds);
    while (!done() && !dog.expired)
        loop.dispatchEvent();
    return done();
}

// A frame of the control connection: type, ids, payload.
inline std::vector<uint8_t> frame(unsigned int type, unsigned int payloadLen, uint8_t fill) {
    std::vector<uint8_t> f(20 + payloadLen, fill);
    DSPutBE32(&f[0], 0);
    DSPutBE32(&f[4], type);
    DSPutBE32(&f[8], 1);
    DSPutBE32(&f[12], 2);
    DSPutBE32(&f[16], payloadLen);
    return f;
}

// The handler's owner, as the session is: it records events, takes whole
// frames, reconnects on an unexpected close and deletes the handler when
// QXP is gone.
class FakeSession : public QxpHandlerOwner {
public:
    FakeSession() : handler(new QxpHandler(this)) {}
    ~FakeSession() override { delete handler; }

    bool onConnected() override {
        ++connects;
        return true;
    }
    void onLocalAddress(const sockaddr_storage& addr) override { local = addr; }
    bool reconnect() override {
        ++reconnects;
        return reconnectAtOnce ? handler->connect() : true;
    }
    bool onDisconnected() override {
        gone = true;
        delete handler;  // as the session's deletion does
        handler = nullptr;
        return true;
    }
    bool disconnect(QxDisconnectReason reason) override {
        reasons.push_back(reason);
        if (handler && !handler->disconnect())
            onDisconnected();
        return true;
    }
    size_t qxpBytesReceived(const uint8_t* data, size_t len) override {
        size_t used = 0;
        while (len - used >= 20) {
            const size_t n = 20 + DSGetBE32(data + used + 16);
            if (len - used < n)
                break;
            frames.emplace_back(data + used, data + used + n);
            used += n;
        }
        return used;
    }

    QxpHandler* handler;
    bool reconnectAtOnce = true;
    int connects = 0;
    int reconnects = 0;
    bool gone = false;
    sockaddr_storage local{};
    std::vector<QxDisconnectReason> reasons;
    std::vector<std::vector<uint8_t>> frames;
};

}  // namespace qxtest
