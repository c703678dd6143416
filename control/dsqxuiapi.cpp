/*
 * DsQxUiApi is the client end of the user interface control protocol, carried over a DsIpc
 * connection. setConnection must run first: it binds one DsQxUiApiIpcExchange that opens a new
 * conversation on the peer. Each request method then sends one typed frame with a TLV payload, and
 * its reply arrives later through the exchange's handleMessage. handleMessage routes the reply by
 * type to a Process method, which parses the payload, updates the session handle m_handle for
 * open, attach and close replies, and calls the matching on callback. A connection that goes away
 * clears m_conn but leaves the exchange in place for reuse.
 */
#include "control/dsqxuiapi.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/tlvassert.h"

namespace {

// Tag under which every log line of this file is written.
const char kTag[] = "dsqxuiapi";

// The int32 attribute 1 of a reply's status or handle group; null and a
// logged reason when the group or an attribute of exactly 4 bytes is
// missing.
TLVAttr const* wordAttr(TLVMessage const& msg, unsigned short groupType) {
    TLVGroup const* group = msg.getGroup(groupType);
    if (!group) {
        DS_LOG(kTag, 10, "getGroup failed");
        return nullptr;
    }
    TLVAttr const* attr = msg.firstValue(group, 1);
    // Only an attribute of exactly four bytes passes, so getInt32 and the raw copy below always
    // read a whole int32.
    if (!attr || msg.getLength(attr) != 4) {
        DS_LOG(kTag, 10, "getAttr failed");
        return nullptr;
    }
    return attr;
}

// On failure the status is left unset and false is returned, so callers return before reading it.
bool readStatus(TLVMessage const& msg, QxStatus& status) {
    TLVAttr const* attr = wordAttr(msg, kUiGroupStatus);
    if (attr)
        status = msg.getInt32(attr);
    return attr != nullptr;
}

// A session handle is never 0: a reply naming 0 would leave the object
// without a session while it believes to have one.
bool checkHandle(unsigned int handle) {
    if (handle == 0)
        DS_LOG(kTag, 10, "reply carries the invalid session handle 0");
    return handle != 0;
}

}  // namespace

// Each reply or notification type goes to its Process method on the owner. An unknown type is
// logged and counted as handled.
bool DsQxUiApiIpcExchange::handleMessage(unsigned int type, TLVBuffer const& payload) {
    switch (type) {
    case kUiMsgOpenReply: return m_owner->ProcessOpenReply(payload);
    case kUiMsgCloseReply: return m_owner->ProcessCloseReply(payload);
    case kUiMsgConnectReply: return m_owner->ProcessConnectReply(payload);
    case kUiMsgDisconnectReply: return m_owner->ProcessDisconnectReply(payload);
    case kUiMsgAttachReply: return m_owner->ProcessAttachReply(payload);
    case kUiMsgGetInfoReply: return m_owner->ProcessGetInfoReply(payload);
    case kUiMsgGetCfgReply: return m_owner->ProcessGetCfgReply(payload);
    case kUiMsgNotifModeSwitch: return m_owner->ProcessNotifModeSwitch(payload);
    case kUiMsgNotifConnIdle: return m_owner->ProcessNotifConnIdle(payload);
    case kUiMsgNotifConfigExchangeComplete:
        return m_owner->ProcessNotifConfigExchangeComplete(payload);
    case kUiMsgGetStoredValueReply: return m_owner->ProcessGetStoredValueReply(payload);
    case kUiMsgSetStoredValueReply: return m_owner->ProcessSetStoredValueReply(payload);
    case kUiMsgSetLogLevelReply: return m_owner->ProcessSetLogLevelReply(payload);
    case kUiMsgReconnectStarted: return m_owner->ProcessReconnectStarted(payload);
    default:
        DS_LOG(kTag, 30, "Ignoring mesage of type : %u", type);
        return true;
    }
}

// The connection's destructor calls this after unbinding the exchange. The owner then drops its
// connection pointer.
void DsQxUiApiIpcExchange::handleClose() { m_owner->connectionClosed(); }

// No exchange exists until setConnection, and handle 0 means no session.
DsQxUiApi::DsQxUiApi() : m_conn(nullptr), m_handle(0), m_exchange(nullptr) {
    DS_LOG(kTag, 50, "DsQxUiApi::DsQxUiApi");
}

DsQxUiApi::~DsQxUiApi() {
    DS_LOG(kTag, 50, "DsQxUiApi::~DsQxUiApi");
    // Destroying a still-bound exchange unbinds it from its connection.
    delete m_exchange;
}

void DsQxUiApi::onGetStoredValue(TLVMessage&) {}
void DsQxUiApi::onSetStoredValue(TLVMessage&) {}
void DsQxUiApi::onSetLogLevel(TLVMessage&) {}
void DsQxUiApi::onReconnectStarted(TLVMessage&) {}
void DsQxUiApi::onConnectionClosed() {}

void DsQxUiApi::connectionClosed() {
    DS_LOG(kTag, 30, "the control connection has gone");
    // The connection is being destroyed, so the pointer must not be used again.
    m_conn = nullptr;
    onConnectionClosed();
}

// One exchange serves every connection. initiate first unbinds it from any earlier connection,
// then binds it under a fresh id with peer id 0, so the next request opens a new conversation.
bool DsQxUiApi::setConnection(DsIpcConnection* conn) {
    if (!conn)
        return false;
    m_conn = conn;
    if (!m_exchange)
        m_exchange = new DsQxUiApiIpcExchange(this);
    m_exchange->initiate(conn);
    return true;
}

// Returns 1 only when the transport refuses the frame. Without an exchange it returns 0 and sends
// nothing. The reply's status arrives later through handleMessage, not through this result.
QxStatus DsQxUiApi::request(unsigned int type, TLVBuffer const& payload) {
    if (!m_exchange)
        return 0;
    if (!m_exchange->sendMessage(type, payload)) {
        DS_LOG(kTag, 10, "sendMesage failed");
        return 1;
    }
    return 0;
}

QxStatus DsQxUiApi::open() {
    DS_LOG(kTag, 50, "DsQxUiApi::open");
    return request(kUiMsgOpen, TLVBuffer());
}

QxStatus DsQxUiApi::close() {
    DS_LOG(kTag, 50, "DsQxUiApi::close");
    return request(kUiMsgClose, TLVBuffer());
}

QxStatus DsQxUiApi::connect(TLVMessage& req) {
    DS_LOG(kTag, 50, "DsQxUiApi::connect");
    // connect needs a session from an earlier open or attach reply.
    TLV_ASSERT(m_handle);
    return request(kUiMsgConnect, req.getPacket());
}

QxStatus DsQxUiApi::disconnect() {
    DS_LOG(kTag, 50, "DsQxUiApi::disconnect");
    return request(kUiMsgDisconnect, TLVBuffer());
}

QxStatus DsQxUiApi::attach(unsigned int handle) {
    DS_LOG(kTag, 50, "DsQxUiApi::attach");
    // attach needs an object without a session and a nonzero handle to join.
    TLV_ASSERT(m_handle == 0);
    TLV_ASSERT(handle != 0);
    TLVMessage req;
    // The handle goes as int32 attribute 1 of the handle group, the same place where replies carry
    // it.
    req.addGroup(kUiGroupHandle);
    req.addInt32(1, handle);
    return request(kUiMsgAttach, req.getPacket());
}

QxStatus DsQxUiApi::getInfo() {
    DS_LOG(kTag, 50, "DsQxUiApi::getInfo");
    return request(kUiMsgGetInfo, TLVBuffer());
}

QxStatus DsQxUiApi::getCfg() {
    DS_LOG(kTag, 50, "DsQxUiApi::getCfg");
    return request(kUiMsgGetCfg, TLVBuffer());
}

QxStatus DsQxUiApi::getStoredValue(TLVMessage& req) {
    DS_LOG(kTag, 50, "DsQxUiApi::getStoredValue");
    return request(kUiMsgGetStoredValue, req.getPacket());
}

QxStatus DsQxUiApi::setStoredValue(TLVMessage& req) {
    DS_LOG(kTag, 50, "DsQxUiApi::setStoredValue");
    return request(kUiMsgSetStoredValue, req.getPacket());
}

QxStatus DsQxUiApi::setLogLevel(TLVMessage& req) {
    DS_LOG(kTag, 50, "DsQxUiApi::setLogLevel");
    return request(kUiMsgSetLogLevel, req.getPacket());
}

bool DsQxUiApi::ProcessOpenReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessOpenReply");
    TLVMessage msg;
    QxStatus status;
    if (!msg.setPacket(payload) || !readStatus(msg, status))
        return false;
    // A failed open reports handle 0 and leaves m_handle as it was.
    if (status != 0) {
        onOpen(status, 0);
        return true;
    }
    TLVAttr const* attr = wordAttr(msg, kUiGroupHandle);
    if (!attr)
        return false;
    // The service writes its handle in its own byte order; both ends share
    // the host, so the four bytes are taken as they are.
    unsigned char raw[4];
    msg.getValue(attr, raw, sizeof raw);
    unsigned int handle;
    std::memcpy(&handle, raw, sizeof handle);
    // A zero handle fails the reply before m_handle or the callback sees it.
    if (!checkHandle(handle))
        return false;
    m_handle = handle;
    onOpen(0, m_handle);
    return true;
}

bool DsQxUiApi::ProcessCloseReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessCloseReply");
    TLVMessage msg;
    QxStatus status;
    if (!msg.setPacket(payload) || !readStatus(msg, status))
        return false;
    // onClose runs while m_handle still holds the closed session's handle, and the handle is
    // cleared only afterwards, whatever the status.
    onClose(status);
    m_handle = 0;
    return true;
}

bool DsQxUiApi::ProcessAttachReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessAttachReply");
    TLVMessage msg;
    QxStatus status;
    if (!msg.setPacket(payload) || !readStatus(msg, status))
        return false;
    // After a failed attach, m_handle stays 0, and onAttach still gets the message so that it can
    // read the status.
    if (status == 0) {
        TLVAttr const* attr = wordAttr(msg, kUiGroupHandle);
        if (!attr || !checkHandle(msg.getInt32(attr)))
            return false;
        // The handle was already checked as nonzero by checkHandle above.
        m_handle = msg.getInt32(attr);
    }
    onAttach(msg);
    return true;
}

// Parses the payload and hands the message to the given member callback. Returns false without
// calling it when the payload does not parse.
bool DsQxUiApi::passOn(TLVBuffer const& payload, void (DsQxUiApi::*callback)(TLVMessage&)) {
    TLVMessage msg;
    if (!msg.setPacket(payload))
        return false;
    (this->*callback)(msg);
    return true;
}

// Connect and disconnect replies change no state here; the callback reads whatever it needs from
// the message.
bool DsQxUiApi::ProcessConnectReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessConnectReply");
    return passOn(payload, &DsQxUiApi::onConnect);
}

bool DsQxUiApi::ProcessDisconnectReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessDisconnectReply");
    return passOn(payload, &DsQxUiApi::onDisconnect);
}

bool DsQxUiApi::ProcessGetInfoReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessGetInfoReply");
    return passOn(payload, &DsQxUiApi::onGetInfo);
}

bool DsQxUiApi::ProcessGetCfgReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessGetCfgReply");
    return passOn(payload, &DsQxUiApi::onGetCfg);
}

bool DsQxUiApi::ProcessNotifModeSwitch(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessNotifModeSwitch");
    return passOn(payload, &DsQxUiApi::onQxModeSwitch);
}

bool DsQxUiApi::ProcessNotifConnIdle(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessNotifConnIdle");
    return passOn(payload, &DsQxUiApi::onQxModeConnIdle);
}

bool DsQxUiApi::ProcessNotifConfigExchangeComplete(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessNotifConfigExchangeComplete");
    return passOn(payload, &DsQxUiApi::onConfigExchangeComplete);
}

bool DsQxUiApi::ProcessGetStoredValueReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessGetStoredValueReply");
    return passOn(payload, &DsQxUiApi::onGetStoredValue);
}

bool DsQxUiApi::ProcessSetStoredValueReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessSetStoredValueReply");
    return passOn(payload, &DsQxUiApi::onSetStoredValue);
}

bool DsQxUiApi::ProcessSetLogLevelReply(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessSetLogLevelReply");
    return passOn(payload, &DsQxUiApi::onSetLogLevel);
}

// No request method in this class sends a matching type, so this arrives unasked from the peer.
bool DsQxUiApi::ProcessReconnectStarted(TLVBuffer const& payload) {
    DS_LOG(kTag, 50, "DsQxUiApi::ProcessReconnectStarted");
    return passOn(payload, &DsQxUiApi::onReconnectStarted);
}
