// QxpHandler: the session's driver of the QXP library. It makes one QXP
// handle for the gateway, takes the library's callbacks on the event-loop
// thread (queued delivery: the library's callback descriptor is watched by
// the loop), opens the tunnel's control connection (service 4), reads the
// key-management bytes that arrive on it and hands them to its owner,
// writes the owner's frames (with a backlog while the connection's write
// buffer is full), closes the connection and tears the handle down, and
// turns every callback into an event of its owner: connected, reconnect,
// disconnected, or a disconnect reason. Log tag "qxphandler".
//
// Contract:
// - Event-loop thread only; the library's worker never calls into this
//   object. Nothing is locked here.
// - The owner outlives the handler and owns it. The handle must be gone
//   (after callback 2, or never made) when the handler is destroyed.
// - The owner's onDisconnected() (callback 2, or the owner's own choice
//   when disconnect() found no handle) may delete the handler; so may any
//   owner call made from a callback. The handler touches none of its
//   members after such a call: it keeps a deletion guard on the stack.
// - After the owner asked to end the session from inside a callback (the
//   handler is closing: a disconnect mode is set), that callback does no
//   more work: no new read is started, no local address is handed on.
// - Every time the control connection goes away (callback 6) the bytes of
//   its read buffer and its backlog are dropped, so nothing of the old
//   connection's stream prefixes the next one's.
// - At most one read of kReadChunk bytes is outstanding; more than
//   kMaxBuffered bytes that form no whole frame end the session (reason 6).
// - Packets read from the tun device in one burst are written with one
//   library write (queueData, flushBatch); the connection's write buffer
//   holds kSendBuffer bytes, so that a burst of the tunnel's traffic is not
//   dropped while the worker hands the previous one to TLS.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "control/disconnect_reason.h"
#include "foundation/bigendian.h"
#include "foundation/dsio.h"
#include "foundation/packet.h"
#include "ipsec/kmp.h"
#include "session/qxp_read_buffer.h"
#include "web/connect_failure.h"

struct _QXPVrx;
struct _QXPConnection;
struct _QXPCallbackInfo;

// What the handler needs from the session that owns it.
class QxpHandlerOwner {
public:
    virtual ~QxpHandlerOwner() {}
    // Callback 3: the control connection is open. False when the owner
    // ended the session meanwhile.
    virtual bool onConnected() = 0;
    // The local address of the open control connection (any family).
    virtual void onLocalAddress(const struct sockaddr_storage& addr) = 0;
    // Callback 6 when nobody asked for the close.
    virtual bool reconnect() = 0;
    // Callback 2: the handle is gone. May delete the handler.
    virtual bool onDisconnected() = 0;
    // Ends the session with a reason. May delete the handler.
    virtual bool disconnect(QxDisconnectReason reason) = 0;
    // Bytes received on the control connection, the unconsumed rest of
    // earlier reads first; returns how many it consumed (whole frames).
    virtual size_t qxpBytesReceived(const uint8_t* data, size_t len) = 0;
};

class QxpHandler : public DsIoHandler {
public:
    // One read of the library's worker (QXP_TLS_READ): each completion
    // hands the session what arrived meanwhile, not one record of it.
    static const unsigned int kReadChunk = 65536;
    static const int kSendBuffer = 512 * 1024;
    static const unsigned int kMaxBuffered = QxpReadBuffer::kMaxBuffered;
    // The library's option bits the handler sets: 4 and 16 as the service
    // always set them, 8 for queued delivery.
    static const int kFlags = 28;

    // True for a key-management data frame (type 300 in the frame header).
    static bool isDataFrame(const TLVBuffer& frame) {
        return frame.size() >= 8 && DSGetBE32(frame.data() + 4) == KMP_MSG_DATA;
    }

    explicit QxpHandler(QxpHandlerOwner* owner);
    ~QxpHandler() override;
    QxpHandler(const QxpHandler&) = delete;
    QxpHandler& operator=(const QxpHandler&) = delete;

    // Creates and configures the handle and starts establishing it
    // (callback 1 follows). gateway: the address to use, or one that is
    // not set (the library then resolves the host); a non-zero port in it
    // is kept (tests), else the library uses 443. proxy, user, password,
    // domain and pin may be null. False (logged) when no handle could be
    // made or started.
    bool init(const char* host, const char* cookie, const char* proxy, const char* proxyUser,
              const char* proxyPassword, const char* proxyDomain, const char* pin, bool fips,
              const struct sockaddr_storage& gateway);
    // Opens the control connection (service 4); false (logged) when the
    // library refuses at once. It is open (TCP connect, TLS handshake,
    // upgrade and open reply) within `setupSeconds`, or fails as any
    // failed connect does (0: no bound but the TLS layer's own limit for
    // the handshake).
    bool connect(int setupSeconds = 0);
    // Writes one whole key-management frame (20-byte header included);
    // while a backlog waits, data frames (300) are dropped and others
    // queued behind it. False only on a write error other than "full".
    // A batch of data frames waiting from queueData() goes first.
    bool send(TLVBuffer& frame);
    // A data frame (300) of a burst of packets: kept in the batch, which
    // flushBatch() writes at the end of the burst with one library write
    // (dropped, as by send(), while a backlog waits).
    bool queueData(TLVBuffer& frame);
    bool flushBatch();
    // Closes the connection, then tears the handle down. False without a
    // handle.
    bool disconnect();
    // Closes the connection and keeps the handle. False without a handle.
    bool disconnectNoTearDown();
    bool teardown();

    bool handleIo(DsIoHandle* h) override;
    const char* getName() override { return "QxpHandler"; }

    // The path MTU of the control connection; 0 when it cannot be read.
    unsigned int getMtu() const;
    bool hasHandle() const { return m_vrx != nullptr; }
    // Why the last control connection's set-up failed (the library's
    // record, kept when the connection went away): cause kNone when it
    // opened (and was lost later), or while a connection is being made.
    const DSConnectFailure& lastConnectFailure() const { return m_lastFailure; }
    bool hasConnection() const { return m_conn != nullptr; }
    // Bytes waiting in the read buffer and in the backlog (tests).
    unsigned int bufferedBytes() const { return m_readBuf.size(); }
    unsigned int backlogBytes() const { return m_kmpBuffer.size(); }

    // The library's callback; the context is the handler.
    static void qxpCallback(int type, _QXPVrx* vrx, _QXPConnection* conn, _QXPCallbackInfo* info,
                            void* context);

private:
    enum DisconnectMode { kModeNone = 0, kModeTearDown = 1, kModeKeepHandle = 2 };
    struct DeletionGuard;

    void onCallback(int type, _QXPConnection* conn, const _QXPCallbackInfo& info);
    void onEstablished(int error);
    void onConnectDone();
    void onWritable(int count);
    void onConnectionClosed(int error);
    void onTeardownDone();
    // Starts the next read; the library's result (-2 parked, 0 done, -1).
    int doQxpRead();
    // Callback 5; false when the session must end.
    bool readData(const _QXPCallbackInfo& info);
    bool forceClose(int mode);
    // Writes bytes of whole frames as far as the connection takes them; the
    // rest goes to the backlog when it is full. False on another error.
    bool write(const unsigned char* bytes, unsigned int size);

    QxpHandlerOwner* m_owner;
    DsIoHandle m_cbHandle;
    _QXPVrx* m_vrx;
    _QXPConnection* m_conn;
    QxpReadBuffer m_readBuf;
    TLVBuffer m_kmpBuffer;
    TLVBuffer m_batch;  // data frames of the current burst of packets
    DSConnectFailure m_lastFailure;
    int m_mode;
    DeletionGuard* m_guards;
};
