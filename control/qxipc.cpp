// IpcConnection: one control-channel socket (see qxipc.h).
#include "control/qxipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "control/dsqxuiapi.h"
#include "control/sock_owner.h"
#include "foundation/log.h"
#include "foundation/tlv.h"
#include "foundation/tlvassert.h"

#define IPC_TAG "IpcConn"

namespace {

// Set by IpcSetSessionDirectory and read on each open and attach; while it is null, open is
// answered with status 1 and attach gets status 5, as for an unknown handle.
IpcSessionDirectory* g_directory = nullptr;

// Milliseconds on the monotonic clock.
long long steadyMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, truncated: 2 s and 500,999,999 ns give 2000 + 500 = 2500.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One non-blocking send without SIGPIPE; the bytes taken, or -1 with errno
// (EAGAIN when the kernel took nothing).
ssize_t sendSome(int fd, unsigned char const* p, size_t n) {
    ssize_t r;
    // A signal before any byte was taken only restarts the call. MSG_NOSIGNAL turns a closed peer
    // into an error return (EPIPE) instead of a signal that would end the process.
    do r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r;
}

// Both names are checked because they need not be the same value; either means the kernel took
// nothing and the socket is still usable.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Writes what a disconnected connection still had queued, then closes the
// socket; gives up after kIpcDrainSeconds or on an error. Owns the socket
// and deletes itself.
class IpcDrain : public DsIoHandler {
public:
    static void start(int fd, TLVBuffer const& bytes) {
        IpcDrain* d = new IpcDrain(fd, bytes);
        // Without a loop handle nothing could ever write the rest, so the socket is closed and the
        // bytes dropped at once.
        if (!d->m_handle.registerFd(fd)) {
            d->finish();
            return;
        }
        // Only writability matters here: the drain reads nothing. The timer bounds how long a peer
        // that stops reading can hold the socket and the bytes.
        d->m_handle.wantEvents(false, true);
        d->m_deadline.setTimer(kIpcDrainSeconds);
    }
    bool handleIo(DsIoHandle*) override {
        // Writes until the kernel refuses. On EAGAIN it waits for the next writable event with the
        // unsent rest still held; any other error leaves the loop and drops that rest.
        while (m_bytes.size() > 0) {
            ssize_t n = sendSome(m_fd, m_bytes.data(), m_bytes.size());
            if (n < 0) {
                if (wouldBlock(errno))
                    return true;
                break;
            }
            m_bytes.ltrim(static_cast<unsigned int>(n));
        }
        finish();
        return true;
    }
    // Fires only when the bytes did not all leave within kIpcDrainSeconds; finish() cancels it on
    // every other path.
    bool handleTimer(DsIoTimer*) override {
        DS_LOG(IPC_TAG, 20, "dropping %u unsent bytes of a closed IPC connection", m_bytes.size());
        finish();
        return true;
    }
    const char* getName() override { return "IpcDrain"; }

private:
    // Private, so a drain can only come from start(): always on the heap, which finish() needs for
    // its delete this.
    IpcDrain(int fd, TLVBuffer const& bytes)
        : m_fd(fd), m_bytes(bytes), m_handle(this), m_deadline(this) {}
    ~IpcDrain() override = default;
    // The handle is withdrawn before the socket is closed so that the loop never watches a closed
    // or reused descriptor. delete this comes last: no member is touched after it.
    void finish() {
        if (m_handle.isRegistered())
            m_handle.unregister();
        m_deadline.cancel();
        close(m_fd);
        delete this;
    }

    int m_fd;
    TLVBuffer m_bytes;
    DsIoHandle m_handle;
    DsIoTimer m_deadline;
};

// Holds only group 200 with its int32 status, the whole body of a refusal such as a failed open or
// an unknown handle.
TLVBuffer statusReply(unsigned int status) {
    TLVMessage m;
    m.addGroup(kUiGroupStatus);
    m.addInt32(1, status);
    return m.getPacket();
}

}  // namespace

IpcSessionDirectory::~IpcSessionDirectory() = default;

void IpcSetSessionDirectory(IpcSessionDirectory* directory) { g_directory = directory; }

IpcSessionDirectory* IpcGetSessionDirectory() { return g_directory; }

IpcConnection::IpcConnection() : IpcConnection(-1) {}

// A given socket counts as connected at once; -1 leaves the object idle for connect().
IpcConnection::IpcConnection(int fd)
    : m_socket(fd),
      m_state(fd != -1 ? kConnected : kIdle),
      m_io_handle(this),
      m_inHandler(false),
      m_registered(false),
      m_deleteLater(this),
      m_acceptorSerial(0),
      m_connectError(0) {}

// The serial tells the acceptor's own served connection apart from another IpcConnection, such as
// one this process connected to itself, so only the served one frees the acceptor for the next
// client.
IpcConnection::~IpcConnection() {
    // Only the acceptor's own connection frees it for the next client; a
    // connection this process made to itself must not.
    if (g_ipc_acceptor && m_acceptorSerial != 0 &&
        g_ipc_acceptor->getSerial() == m_acceptorSerial)
        g_ipc_acceptor->resetConn();
    if (m_registered)
        m_io_handle.unregister();
    if (m_socket != -1)
        close(m_socket);
    // ~DsIpcConnection then unbinds the exchanges and calls handleClose().
}

int IpcConnection::connect(unsigned short port, int timeoutMs) {
    if (m_state != kIdle)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_connectError = errno;
        DS_LOG(IPC_TAG, 10, "create socket failed with error %d", m_connectError);
        return -1;
    }
    m_socket = fd;
    m_state = kConnecting;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        err = errno;
    // A connect interrupted by a signal goes on in the kernel, so it is waited for like
    // EINPROGRESS rather than retried.
    if (err == EINPROGRESS || err == EINTR) {
        // Waits for the end of the connect; a signal does not end the wait.
        const long long deadline = timeoutMs >= 0 ? steadyMs() + timeoutMs : -1;
        for (;;) {
            int wait = -1;  // as long as the kernel keeps trying
            if (deadline >= 0) {
                const long long left = deadline - steadyMs();
                // Once the deadline has passed, poll still runs once with 0 ms, so a connect that
                // completed just then is seen rather than reported as a timeout.
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            pollfd p = {fd, POLLOUT, 0};
            int ready = poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                err = errno;
                break;
            }
            if (ready == 0) {
                err = ETIMEDOUT;
                break;
            }
            // Writability only says the attempt ended. SO_ERROR says how: 0 means connected,
            // otherwise it holds the errno of the failure.
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            break;
        }
    }
    m_connectError = err;
    if (err != 0) {
        if (err == ETIMEDOUT && timeoutMs >= 0)
            DS_LOG(IPC_TAG, 30, "connect to port %u not answered within %d ms",
                   static_cast<unsigned>(port), timeoutMs);
        else
            DS_LOG(IPC_TAG, 10, "connect failed with error %d", err);
        close(fd);
        m_socket = -1;
        return -1;
    }
    m_state = kConnected;
    return fd;
}

bool IpcConnection::registerIo() {
    if (m_socket == -1)
        return false;
    if (m_registered)
        return true;
    DS_LOG(IPC_TAG, 40, "registering the IPC connection (%p) IO handler", (void*)this);
    if (!m_io_handle.registerFd(m_socket))
        return false;
    // Write interest only when bytes are already queued, so the loop does not wake for a writable
    // socket with nothing to write.
    m_io_handle.wantEvents(true, m_out.size() > 0);
    m_registered = true;
    return true;
}

int IpcConnection::serverUid(uid_t* uid) const {
    if (m_socket == -1)
        return ENOTCONN;
    return DsTcpServerUid(m_socket, uid);
}

bool IpcConnection::send(TLVBuffer& frame) {
    if (m_state != kConnected || m_socket == -1) {
        DS_LOG(IPC_TAG, 10, "IPC channel not connected!");
        return false;
    }
    unsigned char const* p = frame.data();
    unsigned int left = frame.size();
    // The direct write is tried only with an empty queue. Writing a new frame past queued bytes
    // would put it ahead of older frames on the stream.
    if (m_out.size() == 0 && left > 0) {
        ssize_t n = sendSome(m_socket, p, left);
        // EAGAIN is not a failure: the whole frame then goes into the queue below.
        if (n < 0 && !wouldBlock(errno)) {
            DS_LOG(IPC_TAG, 10, "send failed with errno %d", errno);
            fail();
            return false;
        }
        if (n > 0) {
            p += n;
            left -= static_cast<unsigned int>(n);
        }
    }
    if (left == 0)
        return true;
    // The sum is widened so that it cannot wrap. With 1,000,000 bytes queued, a 100,000-byte rest
    // exceeds 1,048,576 and the connection ends instead of queuing part of a frame.
    if (m_out.size() + static_cast<unsigned long long>(left) > kIpcMaxQueuedBytes) {
        DS_LOG(IPC_TAG, 10, "IPC output queue exceeded %u bytes", kIpcMaxQueuedBytes);
        fail();
        return false;
    }
    m_out.append(p, left);
    // Makes the loop call handleIo when the socket is writable, where flush() writes the queue.
    if (m_registered)
        m_io_handle.wantEvents(true, true);
    return true;
}

bool IpcConnection::flush() {
    while (m_out.size() > 0) {
        ssize_t n = sendSome(m_socket, m_out.data(), m_out.size());
        if (n < 0) {
            if (wouldBlock(errno))
                return true;
            DS_LOG(IPC_TAG, 10, "send failed with errno %d", errno);
            fail();
            return false;
        }
        m_out.ltrim(static_cast<unsigned int>(n));
    }
    // Drops write interest once the queue is empty, so the loop stops waking the connection for
    // writability.
    if (m_registered)
        m_io_handle.wantEvents(true, false);
    return true;
}

void IpcConnection::closeSocket(bool drain) {
    // Whether the loop ran this connection is saved before unregistering, because a drain needs
    // the loop to write what the kernel refuses now.
    bool loop = m_registered;
    if (m_registered) {
        m_io_handle.unregister();
        m_registered = false;
    }
    if (m_socket == -1)
        return;
    if (drain && m_out.size() > 0) {
        // One attempt now; what the kernel does not take leaves through the
        // loop, when there is one.
        ssize_t n = sendSome(m_socket, m_out.data(), m_out.size());
        if (n > 0)
            m_out.ltrim(static_cast<unsigned int>(n));
        // A handoff happens only if bytes remain, a loop exists and the socket did not fail (n >=
        // 0 or EAGAIN). The descriptor then belongs to the drain, which is why m_socket becomes -1
        // and it is not closed below.
        if (m_out.size() > 0 && loop && (n >= 0 || wouldBlock(errno))) {
            IpcDrain::start(m_socket, m_out);
            m_socket = -1;
        }
    }
    if (m_socket != -1)
        close(m_socket);
    m_socket = -1;
    // Empties the queue, so queuedBytes() reads 0 once the socket is gone.
    m_out = TLVBuffer();
    DS_LOG(IPC_TAG, 40, "unregistering the IPC connection (%p) IO handler", (void*)this);
}

void IpcConnection::fail() {
    bool loop = m_registered;
    closeSocket(false);
    // Inside the read handler, handleIo deletes the object when it sees m_socket -1. Outside it,
    // deleting at once could pull the object from under a caller, so deletion waits for the next
    // pass. A connection that was never registered is not deleted here.
    if (!m_inHandler && loop)
        m_deleteLater.notify();
}

bool IpcConnection::handleNotification(DsIoNotification*) {
    // A send outside the read handler failed: the socket is closed already.
    delete this;
    return true;
}

void IpcConnection::disconnect() {
    closeSocket(true);
    // A deletion that fail() scheduled earlier is cancelled: this object is deleted here, or by
    // handleIo, and must not be deleted twice.
    m_deleteLater.cancel();
    if (!m_inHandler)
        delete this;
}

bool IpcConnection::handleIo(DsIoHandle* h) {
    if (m_state == kConnecting) {
        TLV_ASSERT(h == &m_io_handle);
        // The first readiness event of a connection still connecting completes it; nothing is read
        // in that pass.
        m_state = kConnected;
        m_io_handle.wantEvents(true, m_out.size() > 0);
        return true;
    }
    // Set while frames are dispatched, so that disconnect() or fail() called by a message handler
    // leaves the deletion to the end of this method.
    m_inHandler = true;
    // Queued output is written first, so replies that were waiting leave before new requests
    // produce more.
    if (m_socket != -1 && m_out.size() > 0)
        flush();
    if (m_socket != -1)
        readOnce();
    m_inHandler = false;
    if (m_socket == -1)
        delete this;  // disconnected during this call; the handle is withdrawn
    return true;
}

unsigned int IpcConnection::dispatchFrames(unsigned char const* bytes, unsigned int len) {
    unsigned int used = 0;
    // A handler that ended the connection ends the dispatch too: the rest
    // of this read belongs to a closed conversation.
    while (m_socket != -1) {
        // dispatchMessage returns the bytes of one whole frame, or 0 when the rest does not yet
        // hold one.
        unsigned int n = dispatchMessage(bytes + used, len - used);
        if (n == 0)
            break;
        used += n;
    }
    return used;
}

void IpcConnection::readOnce() {
    unsigned char buf[kIpcReadChunk];
    ssize_t n = recv(m_socket, buf, sizeof buf, 0);
    if (n > 0) {
        unsigned int got = static_cast<unsigned int>(n);
        // With nothing held over, whole frames are dispatched straight from the stack buffer and
        // only an incomplete tail is copied: 100 bytes received, 80 of them framed, 20 kept.
        if (m_rx.size() == 0) {
            // Frames that arrived whole are read from the stack buffer.
            unsigned int used = dispatchFrames(buf, got);
            if (m_socket != -1 && used < got)
                m_rx.append(buf + used, got - used);
        } else {
            m_rx.append(buf, got);
            unsigned int used = dispatchFrames(m_rx.data(), m_rx.size());
            // The handlers' payload views pointed into m_rx; they are done.
            if (m_socket != -1)
                m_rx.ltrim(used);
        }
        // Checked after dispatching, so the bound applies only to bytes that still form no whole
        // frame.
        if (m_socket != -1 && m_rx.size() > kIpcMaxBuffered) {
            DS_LOG(IPC_TAG, 10, "IPC buf size exceeded %d", static_cast<int>(m_rx.size()));
            disconnect();
        }
    } else if (n == 0) {
        // recv returning 0 means the peer closed its end.
        disconnect();
    } else if (errno != EINTR && !wouldBlock(errno)) {
        DS_LOG(IPC_TAG, 10, "recv failed with errno %d", errno);
        disconnect();
    }
}

void IpcConnection::handleNewExchange(unsigned int type, TLVBuffer const& payload,
                                      unsigned int senderId) {
    DS_LOG(IPC_TAG, 50, "received %d msg from UI", static_cast<int>(type));
    // Only open and attach may start a conversation; any other type from an unknown sender is
    // logged and not answered.
    if (type == kUiMsgOpen)
        openNewSession(senderId);
    else if (type == kUiMsgAttach)
        attachSession(payload, senderId);
    else
        DS_LOG(IPC_TAG, 10, "Invalid msg: %d", static_cast<int>(type));
}

void IpcConnection::openNewSession(unsigned int senderId) {
    DS_LOG(IPC_TAG, 30, "client opening connection to service");
    IpcSessionDirectory* dir = g_directory;
    DsIpcExchange* session = nullptr;
    unsigned int id = 0;
    if (dir) {
        // Sessions are ended before a new one is made, so at most one session lives after an open.
        dir->disconnectAll();
        // Ending the old sessions may have ended this connection too.
        if (m_socket == -1)
            return;
        session = dir->createSession(&id);
    }
    if (!session || id == 0) {
        DS_LOG(IPC_TAG, 10, "no session could be created");
        TLVBuffer reply = statusReply(1);
        if (!sendMessage(kUiMsgOpenReply, reply, senderId))
            DS_LOG(IPC_TAG, 10, "sendMesage failed");
        return;
    }
    // The open reply carries the handle's bytes in this host's order.
    answerOnSession(session, senderId, kUiMsgOpenReply, id, false);
}

void IpcConnection::attachSession(TLVBuffer const& payload, unsigned int senderId) {
    DS_LOG(IPC_TAG, 30, "client attaching to service");
    TLVMessage request;
    if (!request.setPacket(payload)) {
        DS_LOG(IPC_TAG, 10, "invalid request");
        disconnect();
        return;
    }
    unsigned int id = 0;
    // A request without a handle is logged and gets no reply at all.
    if (!request.getInt32(kUiGroupHandle, 1, id)) {
        DS_LOG(IPC_TAG, 10, "get firstValue failed, no control handle!");
        return;
    }
    // Handle 0 is never looked up: no session has it.
    DsIpcExchange* session = (g_directory && id != 0) ? g_directory->findSession(id) : nullptr;
    if (!session) {
        // Handle 0, which no session has, is how a user interface asks
        // whether the service would serve it (controller/service_busy.h):
        // no failure of anyone's.
        if (id == 0)
            DS_LOG(IPC_TAG, 30, "a user interface asks whether the service is free: it is");
        else
            DS_LOG(IPC_TAG, 10, "attaching with invalid handle, session not found");
        TLVBuffer reply = statusReply(5);
        if (!sendMessage(kUiMsgAttachReply, reply, senderId))
            DS_LOG(IPC_TAG, 10, "sendMesage failed");
        return;
    }
    answerOnSession(session, senderId, kUiMsgAttachReply, id, true);
}

void IpcConnection::answerOnSession(DsIpcExchange* session, unsigned int senderId,
                                    unsigned int replyType, unsigned int id, bool bigEndian) {
    // The exchange is bound to this connection and the requester first, so the reply sent on it
    // reaches the sender of the open or attach.
    session->accept(this, senderId);
    TLVMessage reply;
    reply.addGroup(kUiGroupStatus);
    reply.addInt32(1, 0);
    reply.addGroup(kUiGroupHandle);
    // Attach writes the handle with addInt32; open copies the integer's raw bytes as stored in
    // memory.
    if (bigEndian)
        reply.addInt32(1, id);
    else
        reply.addValue(1, sizeof id, reinterpret_cast<unsigned char const*>(&id));
    if (!session->sendMessage(replyType, reply.getPacket()))
        DS_LOG(IPC_TAG, 10, "sendMesage failed");
}
