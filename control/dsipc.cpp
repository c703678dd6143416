#include "control/dsipc.h"

#include <climits>
#include <cstring>
#include <utility>

#include "foundation/bigendian.h"

namespace {

// The block of the last frame sent on this thread, reused by the next one so
// that a warm sender allocates nothing per frame. A frame that the transport
// still holds is shared, and the next frame then gets a fresh block.
thread_local TLVBuffer t_spareFrame;

// Builds {0, type, sender, receiver, length} and the payload into one
// private buffer (the caller's payload is never changed) and hands it to
// the connection. The connection may be gone when send returns: nothing of
// it is touched afterwards.
bool sendFrame(DsIpcConnection* conn, unsigned int type, unsigned int sender,
               unsigned int receiver, TLVBuffer const& payload) {
    unsigned int len = payload.size();
    if (len > UINT_MAX - kDsIpcFrameHeaderSize)
        return false;
    TLVBuffer frame(std::move(t_spareFrame));
    frame.resize(kDsIpcFrameHeaderSize + len);
    unsigned char* p = frame.data();
    DSPutBE32(p, 0);
    DSPutBE32(p + 4, type);
    std::memcpy(p + 8, &sender, 4);
    std::memcpy(p + 12, &receiver, 4);
    DSPutBE32(p + 16, len);
    if (len)
        std::memcpy(p + kDsIpcFrameHeaderSize, payload.data(), len);
    bool ok = conn->send(frame);
    t_spareFrame = std::move(frame);
    return ok;
}

}  // namespace

DsIpcExchange::DsIpcExchange() : m_conn(nullptr), m_id(0), m_peerId(0) {}

DsIpcExchange::~DsIpcExchange() { terminate(); }

void DsIpcExchange::handleClose() {}

bool DsIpcExchange::bindTo(DsIpcConnection* conn, unsigned int peerId) {
    if (!conn)
        return false;
    terminate();
    m_conn = conn;
    m_id = conn->bind(this);
    m_peerId = peerId;
    return true;
}

bool DsIpcExchange::initiate(DsIpcConnection* conn) { return bindTo(conn, 0); }

bool DsIpcExchange::accept(DsIpcConnection* conn, unsigned int peerId) {
    return bindTo(conn, peerId);
}

bool DsIpcExchange::terminate() {
    if (m_conn && m_id)
        m_conn->unbind(m_id);
    m_conn = nullptr;
    m_id = 0;
    m_peerId = 0;
    return true;
}

bool DsIpcExchange::sendMessage(unsigned int type, TLVBuffer const& payload) {
    if (!m_conn)
        return false;
    return sendFrame(m_conn, type, m_id, m_peerId, payload);
}

DsIpcConnection::DsIpcConnection() : m_lastId(0) {}

DsIpcConnection::~DsIpcConnection() {
    while (DSHashItem* item = m_exchanges.getFirst()) {
        auto* exchange = static_cast<DsIpcExchange*>(DSHash::getValue(item));
        int id = DSHash::getIntKey(item);
        exchange->terminate();
        m_exchanges.remove(id);  // in case the exchange no longer knew its id
        exchange->handleClose();
    }
}

void DsIpcConnection::disconnect() {}

void DsIpcConnection::handleNewExchange(unsigned int, TLVBuffer const&, unsigned int) {}

unsigned int DsIpcConnection::bind(DsIpcExchange* exchange) {
    unsigned int id = ++m_lastId;
    m_exchanges.insertUniq(static_cast<int>(id), exchange);
    return id;
}

void DsIpcConnection::unbind(unsigned int id) { m_exchanges.remove(static_cast<int>(id)); }

bool DsIpcConnection::sendMessage(int type, TLVBuffer const& payload, unsigned int receiverId) {
    return sendFrame(this, static_cast<unsigned int>(type), 0, receiverId, payload);
}

unsigned int DsIpcConnection::dispatchMessage(unsigned char const* bytes, unsigned int len) {
    if (!bytes || len < kDsIpcFrameHeaderSize)
        return 0;
    unsigned int payloadLen = DSGetBE32(bytes + 16);
    if (payloadLen > UINT_MAX - kDsIpcFrameHeaderSize ||
        len - kDsIpcFrameHeaderSize < payloadLen)
        return 0;  // not all of it has arrived yet
    unsigned int type = DSGetBE32(bytes + 4);
    unsigned int sender, receiver;
    std::memcpy(&sender, bytes + 8, 4);
    std::memcpy(&receiver, bytes + 12, 4);
    TLVBuffer payload(bytes + kDsIpcFrameHeaderSize, payloadLen);

    if (receiver != 0) {
        auto* exchange = static_cast<DsIpcExchange*>(m_exchanges.get(static_cast<int>(receiver)));
        if (exchange) {
            exchange->m_peerId = sender;
            exchange->handleMessage(type, payload);
        }
    } else {
        handleNewExchange(type, payload, sender);
    }
    // The handler may have deleted this connection: only locals from here.
    return kDsIpcFrameHeaderSize + payloadLen;
}
