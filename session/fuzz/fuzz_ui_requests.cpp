// User-interface requests into the service's control connection, from any
// bytes cut into reads at points the input chooses: the loopback
// transport's IpcConnection (over a socket pair) opens and attaches
// sessions through a session directory, and each session reads its
// requests with the service's own parsers (connect, stored values, log
// level) and answers with the service's own reply builders, without
// touching the host (the connect request is only read). Every frame the
// service sends back decodes as a TLV message, stored-value replies carry
// only bytes that were set (an empty text or 0), and the connection never
// keeps more than its limit of unframed bytes.
//
// Input: records of [length u8][that many bytes], one write and one read
// of the service each.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "control/session_ids.h"
#include "foundation/bigendian.h"
#include "foundation/dsio.h"
#include "foundation/log.h"
#include "session/client_config.h"
#include "session/connect_request.h"
#include "session/session_replies.h"
#include "session/ui_requests.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

class ParsingSession;
DsSessionIdTable<ParsingSession> g_ids;
std::set<ParsingSession*> g_live;

// A session as the service runs its requests, minus the tunnel.
class ParsingSession : public DsIpcExchange {
public:
    ParsingSession() : id(g_ids.add(this)) { g_live.insert(this); }
    ~ParsingSession() override {
        g_ids.remove(id);
        g_live.erase(this);
    }
    bool handleMessage(unsigned int type, const TLVBuffer& payload) override {
        switch (type) {
        case kUiMsgClose:
            sendMessage(kUiMsgCloseReply, BuildStatusReply(0).getPacket());
            terminate();
            break;
        case kUiMsgConnect: {
            ConnectRequest req;
            if (!ParseConnectRequest(payload, &req))
                return end(6);
            check(IsValidGatewayHost(req.host.c_str()));
            break;
        }
        case kUiMsgDisconnect:
            return end(0);
        case kUiMsgGetInfo:
            sendMessage(kUiMsgGetInfoReply, BuildInfoReply(TunnelStatistics()).getPacket());
            break;
        case kUiMsgGetCfg:
            sendMessage(kUiMsgGetCfgReply, BuildCfgReply(TLVMessage()).getPacket());
            break;
        case kUiMsgGetStoredValue: {
            StoredValueRequest req;
            unsigned int value = 1;
            if (ParseGetStoredValue(payload, &req)) {
                TLVMessage reply = BuildGetStoredValueReply(req, m_store, &value);
                check(value == 0);
                sendMessage(kUiMsgGetStoredValueReply, reply.getPacket());
            }
            break;
        }
        case kUiMsgSetStoredValue: {
            StoredValueRequest req;
            if (ParseSetStoredValue(payload, &req)) {
                ApplySetStoredValue(req, m_store);
                sendMessage(kUiMsgSetStoredValueReply, BuildStatusReply(0).getPacket());
            }
            break;
        }
        case kUiMsgSetLogLevel: {
            int level = 0;
            if (ParseSetLogLevel(payload, &level))
                sendMessage(kUiMsgSetLogLevelReply, BuildStatusReply(0).getPacket());
            break;
        }
        default:
            break;
        }
        return true;
    }
    // The user interface went away: the session ends (reason 0).
    void handleClose() override { delete this; }
    // A new open: every session ends.
    bool end(int reason) {
        sendMessage(kUiMsgDisconnectReply, BuildDisconnectNotice(reason).getPacket());
        delete this;
        return true;
    }

    const unsigned int id;

private:
    DSClientConfig m_store;
};

class Directory : public IpcSessionDirectory {
public:
    void disconnectAll() override {
        while (!g_live.empty())
            (*g_live.begin())->end(0);
    }
    DsIpcExchange* createSession(unsigned int* id) override {
        ParsingSession* s = new ParsingSession();
        *id = s->id;
        return s;
    }
    DsIpcExchange* findSession(unsigned int id) override { return g_ids.find(id); }
};

// The service's connection, which tells when it is deleted.
class WatchedConnection : public IpcConnection {
public:
    WatchedConnection(int fd, bool* alive) : IpcConnection(fd), m_alive(alive) { *alive = true; }

protected:
    ~WatchedConnection() override { *m_alive = false; }

private:
    bool* m_alive;
};

// Ends a loop pass at once when nothing else is ready.
struct Nudge : DsIoHandler {
    bool handleNotification(DsIoNotification*) override { return true; }
};

// Reads what the service wrote and checks every whole frame.
void drain(int fd, std::string* rx) {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        rx->append(buf, static_cast<size_t>(n));
    size_t pos = 0;
    while (rx->size() - pos >= 20) {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(rx->data() + pos);
        const size_t len = DSGetBE32(h + 16);
        if (rx->size() - pos - 20 < len)
            break;
        TLVBuffer payload(h + 20, static_cast<unsigned int>(len));
        check(TLVMessage::isValidMessage(payload));
        if (DSGetBE32(h + 4) == kUiMsgGetStoredValueReply) {
            TLVMessage m;
            m.setPacket(payload);
            unsigned int v = 1;
            const char* text = m.getString(0, 3);
            check((text && !*text) || (m.getInt32(0, 3, v) && v == 0));
        }
        pos += 20 + len;
    }
    rx->erase(0, pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Directory directory;
    DSLogSetDefault(nullptr);  // no log lines: they would only slow the runs
    DsIoDispatcher loop;
    IpcSetSessionDirectory(&directory);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        return 0;
    bool alive = false;
    IpcConnection* conn = new WatchedConnection(sv[0], &alive);
    conn->registerIo();
    Nudge nudge;
    DsIoNotification pass(&nudge);
    std::string rx;
    size_t pos = 0;
    while (pos < size && alive) {
        size_t n = data[pos++];
        if (n > size - pos)
            n = size - pos;
        if (n && send(sv[1], data + pos, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            break;
        pos += n;
        pass.notify();
        loop.dispatchEvent();
        drain(sv[1], &rx);
        check(!alive || conn->queuedBytes() <= kIpcMaxQueuedBytes);
    }
    if (alive)
        conn->disconnect();
    pass.cancel();
    close(sv[1]);
    directory.disconnectAll();
    check(g_live.empty());
    IpcSetSessionDirectory(nullptr);
    return 0;
}
