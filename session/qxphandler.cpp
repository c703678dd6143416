// The session's driver of the QXP library.
#include "session/qxphandler.h"

#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "foundation/sockaddr_length.h"
#include "foundation/stop_request.h"
#include "foundation/tlvassert.h"
#include "qxp/qxp.h"

namespace {

// Tag passed to every log line of this file.
const char kTag[] = "qxphandler";
// Service and port passed to qxpConnect() when the control connection is opened.
const uint16_t kControlService = 4;
const uint16_t kControlPort = 443;

// The establish errors as disconnect reasons.
QxDisconnectReason reasonOfEstablishError(int error) {
    // Maps the library's establish error to the owner's disconnect reason. EAGAIN and ETIMEDOUT
    // both become a connect timeout, and any code not listed becomes kQxDisconnectLostBeforeUp.
    switch (error) {
    case QXP_E_PROXY_AUTH:
        return kQxDisconnectProxyAuth;
    case 2:
        return kQxDisconnectSessionTimedOut;
    case EAGAIN:
    case ETIMEDOUT:
        return kQxDisconnectConnectTimedOut;
    case QXP_E_CERT_REJECTED:
        return kQxDisconnectCertRejected;
    case QXP_E_CONNECT_FAILED:
        return kQxDisconnectError;
    default:
        return kQxDisconnectLostBeforeUp;
    }
}

}  // namespace

// Marks a call on the stack that runs owner code, so that it learns whether
// the handler was deleted meanwhile.
struct QxpHandler::DeletionGuard {
    // Pushes the guard onto the handler's chain of live guards, so nested guards from nested owner
    // calls link through `outer` and the destructor can reach every one of them.
    explicit DeletionGuard(QxpHandler* h) : handler(h), outer(h->m_guards) { h->m_guards = this; }
    ~DeletionGuard() {
        // Once the handler is deleted its memory must not be touched, so only a guard that
        // survived pops itself. Scope order keeps the chain LIFO.
        if (!deleted)
            handler->m_guards = outer;
    }
    QxpHandler* handler;
    DeletionGuard* outer;
    bool deleted = false;
};

QxpHandler::QxpHandler(QxpHandlerOwner* owner)
    : m_owner(owner),
      m_cbHandle(nullptr),
      m_vrx(nullptr),
      m_conn(nullptr),
      m_mode(kModeNone),
      m_guards(nullptr) {}

QxpHandler::~QxpHandler() {
    // Flags every guard still on the stack, so each call that made one sees the deletion and
    // returns without touching members.
    for (DeletionGuard* g = m_guards; g; g = g->outer)
        g->deleted = true;
    // The handle must already be cleaned up, by onTeardownDone() or by a failed init(), before
    // destruction.
    TLV_ASSERT(m_vrx == nullptr);
    m_cbHandle.unregister();
}

bool QxpHandler::init(const char* host, const char* cookie, const char* proxy,
                      const char* proxyUser, const char* proxyPassword, const char* proxyDomain,
                      const char* pin, bool fips, const sockaddr_storage& gateway) {
    (void)proxyDomain;  // the library has no use for it
    // The address length is taken from the gateway's family, so a storage that is not set passes
    // its own length.
    m_vrx = qxpInit2(host, &QxpHandler::qxpCallback, reinterpret_cast<const sockaddr*>(&gateway),
                     static_cast<int>(sockaddrLength(gateway)));
    if (!m_vrx) {
        DS_LOG(kTag, 10, "qxpInit returned NULL");
        return false;
    }
    // FIPS, flags and send buffer are set before establishing, since qxpEstablish() starts the
    // handle with them.
    qxpSetFIPS(m_vrx, fips ? 1 : 0);
    qxpSetFlags(m_vrx, kFlags);
    qxpSetSendBufSz(m_vrx, kSendBuffer);
    if (pin && qxpSetCertMD5(m_vrx, pin) != 0)
        DS_LOG(kTag, 10, "the certificate pin is neither 32 nor 64 hex digits; "
               "no certificate will match");
    qxpSetSessionCookie(m_vrx, cookie);
    if (proxy)
        qxpSetProxy(m_vrx, proxy, proxyUser, proxyPassword);

    DS_LOG(kTag, 40, "registering the QXP IO handler");
    m_cbHandle.setHandler(this);
    // It wakes for every packet the tunnel carries over TLS, others'
    // traffic too: no trace line of the loop for it.
    m_cbHandle.setQuiet(true);
    // The library reports completions through this descriptor; handleIo() drains them. On failure
    // the new handle is cleaned up, so hasHandle() stays false.
    if (!m_cbHandle.registerFd(qxpGetCBHandle(m_vrx))) {
        qxpCleanup(m_vrx);
        m_vrx = nullptr;
        return false;
    }
    // Only readability is watched: a readable descriptor means callbacks are queued.
    m_cbHandle.wantEvents(true, false);
    // Establishing starts only after the descriptor is registered, so QXP_ESTABLISH_DONE is
    // drained through handleIo(); the handler is the callback context.
    if (qxpEstablish(m_vrx, this) == -1) {
        DS_LOG(kTag, 10, "qxpEstablish failed, error %d", qxpGetLastError());
        // Undoes registration and the handle in reverse order, leaving the handler as if init()
        // never ran.
        m_cbHandle.unregister();
        qxpCleanup(m_vrx);
        m_vrx = nullptr;
        return false;
    }
    return true;
}

bool QxpHandler::connect(int setupSeconds) {
    if (!m_vrx)
        return false;
    // Resets the failure record, so it reads cause kNone while this attempt is in progress.
    m_lastFailure = DSConnectFailure();
    qxpSetConnectBudget(m_vrx, setupSeconds);
    char name[256];
    // Passing one byte less and terminating explicitly below keeps a truncated hostname
    // NUL-terminated, which gethostname() does not promise.
    if (gethostname(name, sizeof name - 1) != 0) {
        DS_LOG(kTag, 10, "gethostname() failed with errno: %d", errno);
        strcpy(name, "rr_vrx");
    }
    name[sizeof name - 1] = '\0';
    // The library fills m_conn; on refusal it is cleared, so the callbacks match no connection.
    if (qxpConnect(m_vrx, name, 0, kControlPort, kControlService, this, &m_conn) == -1) {
        DS_LOG(kTag, 10, "qxpConnect failed to VRX");
        m_conn = nullptr;
        return false;
    }
    return true;
}

bool QxpHandler::send(TLVBuffer& frame) {
    // Data frames batched by queueData() go first, so frames keep their order. If that write
    // fails, this frame is not written.
    if (m_batch.size() != 0 && !flushBatch())
        return false;
    const unsigned int size = frame.size();
    if (m_kmpBuffer.size() != 0) {
        // Earlier frames are still waiting: nothing overtakes them, and a
        // packet that would only queue up behind them is dropped.
        if (isDataFrame(frame))
            return true;
        m_kmpBuffer.append(frame);
        return true;
    }
    // An empty frame has nothing to write and counts as sent.
    if (size == 0)
        return true;
    return write(frame.data(), size);
}

bool QxpHandler::queueData(TLVBuffer& frame) {
    // The backlog check repeats send()'s rule, so a batched data frame never passes a queued
    // backlog.
    if (m_kmpBuffer.size() != 0)
        return true;  // dropped behind the backlog, as send() drops it
    m_batch.append(frame);
    return true;
}

bool QxpHandler::flushBatch() {
    if (m_batch.size() == 0)
        return true;
    // If a backlog appeared after the batch was queued, the batch is dropped and counted as
    // written. The batch is cleared either way.
    const bool ok = m_kmpBuffer.size() != 0 || write(m_batch.data(), m_batch.size());
    m_batch.resize(0);
    return ok;
}

bool QxpHandler::write(const unsigned char* bytes, unsigned int size) {
    if (!m_conn)
        return false;
    unsigned int done = 0;
    // Loops over partial writes until all bytes are taken or the library reports -1.
    while (done < size) {
        int count = 0;
        if (qxpWrite(m_conn, bytes + done, static_cast<int>(size - done), &count) == -1)
            break;
        TLV_ASSERT(count >= 0 && static_cast<unsigned int>(count) <= size - done);
        done += static_cast<unsigned int>(count);
    }
    if (done == size)
        return true;
    // EAGAIN means the connection's write buffer is full. The untaken tail goes to the backlog,
    // which onWritable() drains. For example, with size 1000 and 600 taken, 400 bytes are
    // backlogged.
    if (qxpGetLastError() == EAGAIN) {
        m_kmpBuffer.append(bytes + done, size - done);
        return true;
    }
    DS_LOG(kTag, 10, "Qxp write failed");
    return false;
}

bool QxpHandler::forceClose(int mode) {
    // The mode is set before closing, so onConnectionClosed() knows whether to tear down, keep the
    // handle, or ask the owner to reconnect.
    m_mode = mode;
    const int rc = qxpForceDisconnect(m_conn);
    DS_LOG(kTag, 50, "qxpDisconnect() returns %d", rc);
    if (rc == -1) {
        DS_LOG(kTag, DsStopAwareLevel(10), "QXP disconnect failed, error %d", qxpGetLastError());
        return false;
    }
    return true;
}

bool QxpHandler::disconnect() {
    if (!m_vrx)
        return false;
    // With no connection, or when the forced close fails, the handle is torn down at once.
    // Otherwise teardown follows from onConnectionClosed().
    if (!m_conn || !forceClose(kModeTearDown))
        teardown();
    return true;
}

bool QxpHandler::disconnectNoTearDown() {
    if (!m_vrx)
        return false;
    // Without a connection there is nothing to close, and the handle stays.
    if (m_conn)
        forceClose(kModeKeepHandle);
    return true;
}

bool QxpHandler::teardown() {
    DS_LOG(kTag, 50, "teardown (enter) m_conn=%p", static_cast<void*>(m_conn));
    // Completion arrives as QXP_TEARDOWN_DONE, handled by onTeardownDone().
    if (m_vrx)
        qxpTearDown(m_vrx, 0);
    return true;
}

unsigned int QxpHandler::getMtu() const {
    if (!m_conn)
        return 0;
    int mtu = 0;
    qxpGetMtu(m_conn, &mtu);
    // Zero or negative values from the library are reported as 0.
    return mtu > 0 ? static_cast<unsigned int>(mtu) : 0;
}

bool QxpHandler::handleIo(DsIoHandle*) {
    if (!m_vrx)
        return false;
    // Delivers the queued callbacks, which reach qxpCallback() on this thread.
    qxpGetCallbacks(m_vrx);
    return true;
}

void QxpHandler::qxpCallback(int type, _QXPVrx*, _QXPConnection* conn, _QXPCallbackInfo* info,
                             void* context) {
    // Callbacks without a context or info are ignored.
    if (!context || !info)
        return;
    static_cast<QxpHandler*>(context)->onCallback(type, conn, *info);
}

void QxpHandler::onCallback(int type, _QXPConnection* conn, const _QXPCallbackInfo& info) {
    // Reads and writes come per packet the tunnel carries over TLS.
    DS_LOG_LIMITED(kTag, 50, "got %d QXP callback, info->error %d", type, info.error);
    switch (type) {
    case QXP_ESTABLISH_DONE:
        onEstablished(info.error);
        break;
    case QXP_TEARDOWN_DONE:
        onTeardownDone();
        break;
    case QXP_CONNECT_DONE:
        // Completions for any connection other than the current one are ignored.
        if (conn == m_conn)
            onConnectDone();
        break;
    case QXP_WRITE_DONE:
        if (conn == m_conn)
            onWritable(info.count);
        break;
    case QXP_READ_DONE:
        // A failed read ends the session with a generic error reason.
        if (conn == m_conn && !readData(info))
            m_owner->disconnect(kQxDisconnectError);
        break;
    case QXP_DISCONNECT_DONE:
        if (conn == m_conn)
            onConnectionClosed(info.error);
        break;
    case QXP_SESSION_TIMEOUT:
        DS_LOG(kTag, 30, "session timedout");
        m_owner->disconnect(kQxDisconnectSessionTimedOut);
        break;
    default:
        break;
    }
}

void QxpHandler::onEstablished(int error) {
    if (error == 0) {
        DS_LOG(kTag, 30, "establish done");
        // Opens the control connection without a setup bound (the default of 0).
        connect();
        return;
    }
    DS_LOG(kTag, 30, "Unable to connect VRX. Error %x", static_cast<unsigned int>(error));
    m_owner->disconnect(reasonOfEstablishError(error));
}

void QxpHandler::onConnectDone() {
    DS_LOG(kTag, 30, "connect done");
    // The guard is needed because onConnected() may delete the handler.
    DeletionGuard guard(this);
    const bool up = m_owner->onConnected();
    // Stops if the handler was deleted, the owner declined, or a disconnect mode was set
    // meanwhile.
    if (guard.deleted || !up || m_mode != kModeNone)
        return;
    sockaddr_storage local;
    memset(&local, 0, sizeof local);
    // The local address is optional: if it cannot be read, reading still starts.
    if (qxpGetLocalAddr2(m_conn, &local, sizeof local) == 0) {
        m_owner->onLocalAddress(local);
        if (guard.deleted || m_mode != kModeNone)
            return;
    }
    // Starts the first read; each later read is started from readData().
    if (doQxpRead() == -1)
        m_owner->disconnect(kQxDisconnectError);
}

void QxpHandler::onWritable(int count) {
    // Each accepted write is acknowledged with its count; only a count of 0
    // says that room is free again.
    if (count != 0 || m_kmpBuffer.size() == 0 || !m_conn)
        return;
    // Offers the whole backlog in one write and trims what was taken from its front; the rest
    // waits for the next zero-count acknowledgement. For example, a backlog of 3000 with 1200
    // taken leaves 1800.
    int taken = 0;
    qxpWrite(m_conn, m_kmpBuffer.data(), static_cast<int>(m_kmpBuffer.size()), &taken);
    TLV_ASSERT(taken >= 0 && static_cast<unsigned int>(taken) <= m_kmpBuffer.size());
    if (taken > 0)
        m_kmpBuffer.ltrim(static_cast<unsigned int>(taken));
}

void QxpHandler::onConnectionClosed(int error) {
    // The failure record is copied before the connection is freed.
    qxpGetConnectFailure(m_conn, &m_lastFailure);
    qxpCleanupConnection(m_conn);
    m_conn = nullptr;
    // Nothing of the old stream may prefix the next connection's.
    m_readBuf.clear();
    m_kmpBuffer.resize(0);
    m_batch.resize(0);
    // kModeTearDown continues to teardown, and kModeKeepHandle returns to idle. A close nobody
    // asked for makes the owner reconnect.
    switch (m_mode) {
    case kModeTearDown:
        DS_LOG(kTag, 30, "disconnect done - tearing down");
        teardown();
        break;
    case kModeKeepHandle:
        DS_LOG(kTag, 30, "disconnected - not tearing down");
        m_mode = kModeNone;
        break;
    default:
        DS_LOG(kTag, 30, "control channel disconnected due to error %x, reconnecting",
               static_cast<unsigned int>(error));
        m_owner->reconnect();
        break;
    }
}

void QxpHandler::onTeardownDone() {
    DS_LOG(kTag, 30, "teardown done");
    DS_LOG(kTag, 40, "unregistering the QXP IO handler");
    // The handle is destroyed and state reset before the owner is told, because onDisconnected()
    // may delete the handler; nothing follows that call.
    m_cbHandle.unregister();
    qxpCleanup(m_vrx);
    m_vrx = nullptr;
    m_conn = nullptr;
    m_mode = kModeNone;
    m_owner->onDisconnected();
}

int QxpHandler::doQxpRead() {
    if (!m_conn)
        return -1;
    // reserve() gives kReadChunk bytes of room after the unconsumed bytes; one read is outstanding
    // at a time.
    return qxpRead(m_conn, m_readBuf.reserve(kReadChunk), static_cast<int>(kReadChunk));
}

bool QxpHandler::readData(const _QXPCallbackInfo& info) {
    // An error, a wrong type or an empty read returns false, and the caller ends the session.
    if (info.error != 0 || info.type != QXP_READ_DONE || info.count <= 0)
        return false;
    // Counts the newly arrived bytes into the buffer.
    m_readBuf.arrived(static_cast<unsigned int>(info.count));
    DeletionGuard guard(this);
    // The owner sees all unconsumed bytes, earlier ones first, and returns how many whole frames
    // it took. It may delete the handler.
    const size_t used = m_owner->qxpBytesReceived(m_readBuf.data(), m_readBuf.size());
    if (guard.deleted)
        return true;
    if (m_mode != kModeNone || !m_conn)
        return true;  // the session is ending; nothing more is read
    // When consumed() refuses, the session ends with an error.
    if (!m_readBuf.consumed(used)) {
        DS_LOG(kTag, 10, "QXP buf size exceeded %u", m_readBuf.size());
        return false;
    }
    // The next read's result is not checked here.
    doQxpRead();
    return true;
}
