// Bytes from a user interface, cut into reads of varying sizes, into the
// service side of the loopback transport: an IpcConnection over a socket
// pair, run by the event loop, with sessions that answer every request.
// Every reply that comes back must be a whole frame with a valid TLV
// payload, and the connection never keeps more than its bounds allow.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "control/session_ids.h"
#include "foundation/bigendian.h"
#include "foundation/dsio.h"
#include "foundation/log.h"
#include "foundation/tlv.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Makes the next loop pass return at once.
class Tick : public DsIoHandler {
public:
    Tick() : m_n(this) {}
    void arm() { m_n.notify(); }
    bool handleNotification(DsIoNotification*) override { return true; }
    const char* getName() override { return "Tick"; }

private:
    DsIoNotification m_n;
};

// Learns when the connection is gone (its destructor closes every
// exchange still bound).
class Watcher : public DsIpcExchange {
public:
    bool handleMessage(unsigned int, TLVBuffer const&) override { return true; }
    void handleClose() override { gone = true; }
    bool gone = false;
};

class Session : public DsIpcExchange {
public:
    bool handleMessage(unsigned int type, TLVBuffer const& payload) override {
        TLVMessage request;
        bool valid = request.setPacket(payload);
        TLVMessage reply;
        reply.addGroup(kUiGroupStatus);
        reply.addInt32(1, valid ? 0 : 1);
        DsIpcConnection* conn = getConnection();
        switch (type) {
        case kUiMsgClose:
            sendMessage(kUiMsgCloseReply, reply.getPacket());
            terminate();
            conn->disconnect();
            break;
        case kUiMsgDisconnect:
            reply.addGroup(kUiGroupConnect);
            reply.addInt32(1, 0);
            sendMessage(kUiMsgDisconnectReply, reply.getPacket());
            conn->disconnect();
            break;
        default:
            if (valid && request.getString(kUiGroupConnect, 1))
                reply.addString(1, request.getString(kUiGroupConnect, 1));
            sendMessage(kUiMsgGetInfoReply, reply.getPacket());
            break;
        }
        return true;
    }
};

class Directory : public IpcSessionDirectory {
public:
    void disconnectAll() override {
        for (auto& s : sessions)
            ids.remove(static_cast<unsigned int>(s.first));
        sessions.clear();
    }
    DsIpcExchange* createSession(unsigned int* id) override {
        auto s = std::make_unique<Session>();
        *id = ids.add(s.get());
        if (*id == 0)
            return nullptr;
        sessions.emplace_back(*id, std::move(s));
        return sessions.back().second.get();
    }
    DsIpcExchange* findSession(unsigned int id) override { return ids.find(id); }

    std::vector<std::pair<unsigned int, std::unique_ptr<Session>>> sessions;
    DsSessionIdTable<Session> ids;
};

// Reads what the service sent and checks every whole frame.
void takeReplies(int fd, std::vector<unsigned char>& rx) {
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        rx.insert(rx.end(), buf, buf + n);
    size_t pos = 0;
    while (rx.size() - pos >= kDsIpcFrameHeaderSize) {
        uint32_t len = DSGetBE32(rx.data() + pos + 16);
        if (rx.size() - pos - kDsIpcFrameHeaderSize < len)
            break;
        uint32_t type = DSGetBE32(rx.data() + pos + 4);
        check(type == kUiMsgOpenReply || type == kUiMsgCloseReply ||
              type == kUiMsgDisconnectReply || type == kUiMsgAttachReply ||
              type == kUiMsgGetInfoReply);
        TLVBuffer payload(rx.data() + pos + kDsIpcFrameHeaderSize, len);
        check(TLVMessage::isValidMessage(payload));
        pos += kDsIpcFrameHeaderSize + len;
    }
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(pos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static DsIoDispatcher* loop = [] {
        DSLogSetDefault(nullptr);
        return new DsIoDispatcher();
    }();
    if (size < 1 || size > 1u << 20)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    Directory dir;
    IpcSetSessionDirectory(&dir);
    Tick tick;
    Watcher watcher;
    IpcConnection* conn = new IpcConnection(fds[0]);
    conn->registerIo();
    watcher.initiate(conn);

    std::vector<unsigned char> replies;
    size_t step = data[0] % 64 + 1;
    for (size_t pos = 1; pos < size && !watcher.gone; pos += step) {
        size_t n = size - pos < step ? size - pos : step;
        if (write(fds[1], data + pos, n) != static_cast<ssize_t>(n))
            break;
        tick.arm();
        loop->dispatchEvent();
        takeReplies(fds[1], replies);
        if (!watcher.gone)
            check(conn->queuedBytes() <= kIpcMaxQueuedBytes);
    }
    if (!watcher.gone)
        conn->disconnect();
    check(watcher.gone);
    // Let a drain of the last bytes finish: it ends when the peer is gone.
    takeReplies(fds[1], replies);
    close(fds[1]);
    for (int i = 0; i < 3; ++i) {
        tick.arm();
        loop->dispatchEvent();
    }
    IpcSetSessionDirectory(nullptr);
    return 0;
}
