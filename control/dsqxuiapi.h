// DsQxUiApi: the user-interface side of the control channel. It sends the
// requests of the message set to the service on one exchange and hands each
// reply or notification to a callback of the derived class (the
// controller's QXUI, the service's command-line mode).
//
// Contract:
// - Runs on the loop thread of its program; callbacks are called from inside
//   the connection's read handler. The TLVMessage given to a callback reads
//   the received bytes in place and is valid only during the callback; a
//   callback that keeps it copies its bytes. A callback may end the
//   connection but must not delete this object: the reply handler still
//   uses it after the callback returns.
// - Owns its exchange (deleted with the object, which unbinds it); does not
//   own the connection. When the connection ends the exchange is unbound,
//   the object forgets the connection, onConnectionClosed() is called (from
//   the connection's destructor, so it must not touch the connection) and
//   later requests return 1.
// - Requests return a QxStatus: 0 sent, 1 the send failed (logged). Before
//   setConnection a request sends nothing and returns 0.
// - Replies that are not valid TLV messages, or lack their status or
//   handle, are logged and dropped without a callback.
#pragma once

#include "control/dsipc.h"
#include "foundation/tlv.h"

// Result of a request and status of a reply: 0 success, 1 sending failed,
// other values are the status numbers of the reply's group 200.
typedef unsigned int QxStatus;

// Message types of the frame header.
enum DsQxUiMsgType : unsigned int {
    kUiMsgOpen = 100,
    kUiMsgClose = 101,
    kUiMsgConnect = 102,
    kUiMsgDisconnect = 103,
    kUiMsgAttach = 104,
    kUiMsgGetInfo = 105,
    kUiMsgGetCfg = 106,
    kUiMsgOpenReply = 107,
    kUiMsgCloseReply = 108,
    kUiMsgConnectReply = 109,
    kUiMsgDisconnectReply = 110,
    kUiMsgAttachReply = 111,
    kUiMsgGetInfoReply = 112,
    kUiMsgGetCfgReply = 113,
    kUiMsgNotifModeSwitch = 114,
    kUiMsgNotifConnIdle = 115,
    kUiMsgNotifConfigExchangeComplete = 116,
    kUiMsgGetStoredValue = 117,
    kUiMsgGetStoredValueReply = 118,
    kUiMsgSetStoredValue = 119,
    kUiMsgSetStoredValueReply = 120,
    kUiMsgSetLogLevel = 124,
    kUiMsgSetLogLevelReply = 125,
    kUiMsgReconnectStarted = 126,
};

// Groups of the message set.
enum DsQxUiGroup : unsigned short {
    kUiGroupParams = 0,      // stored values (117 to 120) and log level (124)
    kUiGroupStatus = 200,    // attribute 1: int32 status
    kUiGroupStats = 201,     // statistics in 112
    kUiGroupHandle = 202,    // attribute 1: session handle
    kUiGroupConnect = 203,   // connect request (102); reason in 110
};

class DsQxUiApi;

// The exchange of a DsQxUiApi: dispatches each incoming type to its reply
// handler.
class DsQxUiApiIpcExchange : public DsIpcExchange {
public:
    explicit DsQxUiApiIpcExchange(DsQxUiApi* owner) : m_owner(owner) {}
    bool handleMessage(unsigned int type, TLVBuffer const& payload) override;
    void handleClose() override;

private:
    DsQxUiApi* m_owner;
};

class DsQxUiApi {
public:
    DsQxUiApi();
    virtual ~DsQxUiApi();
    DsQxUiApi(DsQxUiApi const&) = delete;
    DsQxUiApi& operator=(DsQxUiApi const&) = delete;

    virtual void onOpen(QxStatus status, unsigned int handle) = 0;
    virtual void onClose(QxStatus status) = 0;
    virtual void onConnect(TLVMessage& msg) = 0;
    virtual void onDisconnect(TLVMessage& msg) = 0;
    virtual void onAttach(TLVMessage& msg) = 0;
    virtual void onGetInfo(TLVMessage& msg) = 0;
    virtual void onGetCfg(TLVMessage& msg) = 0;
    virtual void onQxModeSwitch(TLVMessage& msg) = 0;
    virtual void onQxModeConnIdle(TLVMessage& msg) = 0;
    virtual void onConfigExchangeComplete(TLVMessage& msg) = 0;
    virtual void onGetStoredValue(TLVMessage& msg);
    virtual void onSetStoredValue(TLVMessage& msg);
    virtual void onSetLogLevel(TLVMessage& msg);
    virtual void onReconnectStarted(TLVMessage& msg);
    // The connection ended while the exchange was bound to it (the peer
    // closed it, it failed, or this side disconnected it). Default: nothing.
    virtual void onConnectionClosed();

    // Binds a new exchange of this object to the connection. False for null.
    bool setConnection(DsIpcConnection* conn);

    QxStatus open();
    QxStatus close();
    // Needs a session handle (open or attach answered first).
    QxStatus connect(TLVMessage& request);
    QxStatus disconnect();
    // Needs no session handle yet and a non-zero handle to attach to.
    QxStatus attach(unsigned int handle);
    QxStatus getInfo();
    QxStatus getCfg();
    QxStatus getStoredValue(TLVMessage& request);
    QxStatus setStoredValue(TLVMessage& request);
    QxStatus setLogLevel(TLVMessage& request);

    bool ProcessOpenReply(TLVBuffer const& payload);
    bool ProcessCloseReply(TLVBuffer const& payload);
    bool ProcessConnectReply(TLVBuffer const& payload);
    bool ProcessDisconnectReply(TLVBuffer const& payload);
    bool ProcessAttachReply(TLVBuffer const& payload);
    bool ProcessGetInfoReply(TLVBuffer const& payload);
    bool ProcessGetCfgReply(TLVBuffer const& payload);
    bool ProcessNotifModeSwitch(TLVBuffer const& payload);
    bool ProcessNotifConnIdle(TLVBuffer const& payload);
    bool ProcessNotifConfigExchangeComplete(TLVBuffer const& payload);
    bool ProcessGetStoredValueReply(TLVBuffer const& payload);
    bool ProcessSetStoredValueReply(TLVBuffer const& payload);
    bool ProcessSetLogLevelReply(TLVBuffer const& payload);
    bool ProcessReconnectStarted(TLVBuffer const& payload);

    unsigned int getHandle() const { return m_handle; }

    // Called by the exchange when its connection has gone.
    void connectionClosed();

protected:
    DsIpcConnection* m_conn;
    unsigned int m_handle;  // the service's session handle; 0 = none
    DsQxUiApiIpcExchange* m_exchange;

private:
    QxStatus request(unsigned int type, TLVBuffer const& payload);
    bool passOn(TLVBuffer const& payload, void (DsQxUiApi::*callback)(TLVMessage&));
};
