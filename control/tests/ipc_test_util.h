// Helpers shared by the control-channel tests: frames written from the wire
// format independently of the code under test, a connection that records
// what it sends, a stream feeder that consumes frames from a receive buffer
// as a transport does, and a capture of the default log's lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/dsipc.h"
#include "foundation/log.h"
#include "foundation/tlv.h"

using Bytes = std::vector<unsigned char>;

// A loopback port held by a socket that is bound but does not listen
// (yet): connecting to it is refused. The caller closes *holder.
inline unsigned short portNobodyListensOn(int* holder) {
    *holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(*holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(*holder, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

inline Bytes bytesOf(TLVBuffer const& b) { return Bytes(b.data(), b.data() + b.size()); }

inline void putBE32(Bytes& v, unsigned int x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<unsigned char>(x >> s));
}

// Exchange ids travel in the host's byte order.
inline void putHost32(Bytes& v, unsigned int x) {
    unsigned char raw[4];
    std::memcpy(raw, &x, 4);
    v.insert(v.end(), raw, raw + 4);
}

inline Bytes frameBytes(unsigned int type, unsigned int sender, unsigned int receiver,
                        Bytes const& payload) {
    Bytes v;
    putBE32(v, 0);
    putBE32(v, type);
    putHost32(v, sender);
    putHost32(v, receiver);
    putBE32(v, static_cast<unsigned int>(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// A connection whose transport records each frame.
class RecordingConnection : public DsIpcConnection {
public:
    struct NewExchange {
        unsigned int type;
        unsigned int sender;
        Bytes payload;
    };

    bool send(TLVBuffer& frame) override {
        sent.push_back(bytesOf(frame));
        return sendResult;
    }
    void handleNewExchange(unsigned int type, TLVBuffer const& payload,
                           unsigned int senderId) override {
        opened.push_back({type, senderId, bytesOf(payload)});
    }

    std::vector<Bytes> sent;
    std::vector<NewExchange> opened;
    bool sendResult = true;
};

// Feeds a byte stream to a connection the way its transport does: append
// to the receive buffer, then consume whole frames from its front.
class StreamFeeder {
public:
    explicit StreamFeeder(DsIpcConnection& conn) : m_conn(conn) {}
    void feed(unsigned char const* bytes, size_t len) {
        m_rx.append(bytes, static_cast<unsigned int>(len));
        while (unsigned int used = m_conn.dispatchMessage(m_rx.data(), m_rx.size()))
            m_rx.ltrim(used);
    }
    void feed(Bytes const& bytes) { feed(bytes.data(), bytes.size()); }
    unsigned int pending() const { return m_rx.size(); }

private:
    DsIpcConnection& m_conn;
    TLVBuffer m_rx;
};

// Collects the default log's lines ("tag.word message") while it lives;
// it replaces (and frees) any earlier default log.
class LogCapture {
public:
    LogCapture() {
        m_log = DSLogCreate("Corvane Networks", "Quexa", "qxtest");
        DSLogSetLevel(m_log, 50);
        DSLogSetFormatFlags(m_log, 0);
        DSLogSetCallBack(m_log, &LogCapture::record);
        DSLogSetUserInfo(m_log, this);
        DSLogSetDefault(m_log);  // the default log owns it from here
    }
    ~LogCapture() { DSLogSetDefault(nullptr); }
    bool contains(std::string const& text) const {
        for (auto const& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<std::string> lines;

private:
    static int record(DSLog*, int, int, const char* line, void* self) {
        static_cast<LogCapture*>(self)->lines.emplace_back(line);
        return 0;
    }
    DSLog* m_log;
};
