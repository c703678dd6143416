// Framing of the key-management conversation over QXP.
#include "ipsec/kmp_handler.h"

#include <openssl/crypto.h>

#include <climits>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "foundation/tlv.h"

bool KmpIpcExchange::handleMessage(unsigned int type, const TLVBuffer& payload) {
    TLVBuffer view(payload);
    return m_owner->receiveKmpMsg(static_cast<int>(type), view);
}

bool KmpIpcConnection::send(TLVBuffer& frame) {
    // The frame belongs to the framing layer, which reuses its block for
    // the next frame: a frame with key material is wiped here.
    const bool wipe = m_owner->m_wipeFrames;
    const bool ok = m_owner->sendToQxp(frame);
    if (wipe)
        IpsecKmpHandler::wipeBuffer(frame);
    return ok;
}

void KmpIpcConnection::handleNewExchange(unsigned int type, const TLVBuffer& payload,
                                         unsigned int senderId) {
    KmpIpcExchange& exchange = m_owner->exchange();
    if (type != KMP_MSG_DATA)
        exchange.accept(this, senderId);
    exchange.handleMessage(type, payload);
}

IpsecKmpHandler::IpsecKmpHandler()
    : m_connection(this), m_exchange(this), m_guards(nullptr), m_wipeFrames(false) {}

IpsecKmpHandler::~IpsecKmpHandler() {
    for (DispatchGuard* g = m_guards; g; g = g->outer)
        g->deleted = true;
}

bool IpsecKmpHandler::receiveFromTun(TLVBuffer& packet, bool) {
    return sendKmpMsg(KMP_MSG_DATA, packet);
}

bool IpsecKmpHandler::sendKmpMsg(int type, const TLVBuffer& payload) {
    if (type == KMP_MSG_DATA)
        DS_LOG_LIMITED("ipsec", 50, "send kmp data message %d size %d", type,
                       static_cast<int>(payload.size()));
    else
        DS_LOG("ipsec", 30, "send kmp message %d size %d", type, static_cast<int>(payload.size()));
    return m_exchange.sendMessage(static_cast<unsigned int>(type), payload);
}

bool IpsecKmpHandler::sendSecretKmpMsg(int type, const TLVBuffer& payload) {
    m_wipeFrames = true;
    const bool ok = sendKmpMsg(type, payload);
    m_wipeFrames = false;
    return ok;
}

void IpsecKmpHandler::wipeBuffer(TLVBuffer& buffer) {
    if (!buffer.size())
        return;
    buffer.resize(buffer.size());  // a private block (copy on write)
    OPENSSL_cleanse(buffer.data(), buffer.size());
}

void IpsecKmpHandler::stopDispatch() {
    for (DispatchGuard* g = m_guards; g; g = g->outer)
        g->stopped = true;
}

size_t IpsecKmpHandler::receiveFromQxp(const uint8_t* data, size_t len) {
    DispatchGuard guard;
    guard.outer = m_guards;
    m_guards = &guard;
    size_t done = 0;
    while (done < len) {
        // A frame is at most 20 + UINT_MAX - 20 bytes; longer input is
        // offered in pieces the framing can count.
        const size_t left = len - done;
        const unsigned int chunk = left > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(left);
        const unsigned int n = m_connection.dispatchMessage(data + done, chunk);
        if (guard.deleted)
            return len;  // the handler is gone: nothing of it may be touched
        if (n == 0) {
            DS_LOG("ipsec", 50, "partial message %d", static_cast<int>(left));
            break;
        }
        done += n;
        if (guard.stopped) {
            // The conversation ended in the middle of the bytes: what
            // follows belonged to it and is dropped.
            done = len;
            break;
        }
    }
    m_guards = guard.outer;
    return done;
}

void IpsecKmpHandler::dumpKmpMsg(int type, const TLVBuffer& payload) {
    if (type == KMP_MSG_DATA) {
        DS_LOG_LIMITED("ipsec", 50, "received kmp data message %d size %d", type,
                       static_cast<int>(payload.size()));
        return;
    }
    DS_LOG("ipsec", 30, "received kmp message %d size %d", type, static_cast<int>(payload.size()));
    if (!DSLogWouldWrite(DSLogGetDefault(), 50))
        return;
    IpsecTlvMessage msg;
    if (!msg.setPacket(payload))
        return;  // the receiver reports it
    for (const TLVGroup* g = msg.firstGroup(); g; g = msg.nextGroup(g)) {
        const int group = msg.getGroupType(g);
        DS_LOG("dsipsec", 50, "received tlv group: group %d, len %d", group,
               static_cast<int>(msg.getGroupLength(g)));
        for (const TLVAttr* a = msg.firstValue(g, 0); a; a = msg.nextValue(g, a, 0))
            DS_LOG("dsipsec", 50, "received tlv attr: group %d, attr %d, len %d", group,
                   static_cast<int>(msg.getType(a)), static_cast<int>(msg.getLength(a)));
    }
}
