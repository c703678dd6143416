// IpcAcceptor: the service's control-channel listener (see qxipc.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/qxipc.h"
#include "control/sock_owner.h"
#include "foundation/dsio_impl.h"
#include "foundation/log.h"

#define IPC_TAG "IpcConn"

IpcAcceptor* g_ipc_acceptor = nullptr;

namespace {

// Serials tell this acceptor's connections from those of an earlier one.
unsigned int g_lastSerial = 0;

DsIoTime loopNow() { return DsIoImpl::get()->currentTime(); }

}  // namespace

IpcAcceptErrorAction IpcClassifyAcceptError(int err) {
    switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return kIpcAcceptIgnore;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return kIpcAcceptBackOff;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
        return kIpcAcceptStop;
    default:
        // ECONNABORTED, EPROTO, EPERM and the network errors that accept(2)
        // passes on from the new connection: that client is gone, the
        // listener is fine.
        return kIpcAcceptRetry;
    }
}

IpcAcceptor::IpcAcceptor(unsigned short port)
    : m_socket(-1),
      m_port(port),
      m_address(),
      m_hasConn(false),
      m_servedFd(-1),
      m_waitingFd(-1),
      m_handle(this),
      m_backOff(this),
      m_clientUid(getuid()),
      m_serial(0),
      m_refusals(kIpcRefusalLogSeconds),
      m_summaries(this) {
    // Any local user can wake the listener, as often as they like: the
    // loop writes no trace line for it, and what the acceptor itself
    // writes about others' clients is bounded (kIpcRefusalLogSeconds).
    m_handle.setQuiet(true);
    m_backOff.setQuiet(true);
    m_summaries.setQuiet(true);
}

IpcAcceptor::~IpcAcceptor() {
    if (g_ipc_acceptor == this) {
        DS_LOG(IPC_TAG, 40, "unregistering the IPC acceptor IO handler");
        if (m_handle.isRegistered())
            m_handle.unregister();
        g_ipc_acceptor = nullptr;
    }
    m_backOff.cancel();
    m_summaries.cancel();
    if (m_waitingFd >= 0)
        close(m_waitingFd);
    // Nothing counted goes unreported.
    KeyedLogLimit::Summary s;
    while (m_refusals.takeAny(&s))
        writeSummary(s);
    if (m_socket != -1)
        close(m_socket);
}

bool IpcAcceptor::init() {
    if (g_ipc_acceptor) {
        DS_LOG(IPC_TAG, 10, "g_ipc_acceptor alread exists %p", (void*)g_ipc_acceptor);
        return false;
    }
    if (m_socket != -1) {
        close(m_socket);
        m_socket = -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DS_LOG(IPC_TAG, 10, "create socket failed with error %d", errno);
        return false;
    }
    m_socket = fd;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        DS_LOG(IPC_TAG, 10, "fcntl failed with error %d", errno);
        return false;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        DS_LOG(IPC_TAG, 10, "setsockopt failed. Error %d", errno);
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        DS_LOG(IPC_TAG, 10, "bind failed to port %d. Error %d", m_port, errno);
        return false;
    }
    if (listen(fd, kIpcListenBacklog) != 0) {
        DS_LOG(IPC_TAG, 10, "listen failed with error %d", errno);
        return false;
    }
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        DS_LOG(IPC_TAG, 10, "getsockname failed. Error %d", errno);
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_address = addr;
    DS_LOG(IPC_TAG, 30, "listening for IPC connections on port %d", m_port);
    DS_LOG(IPC_TAG, 30, "registering the IPC acceptor (%p) IO handler", (void*)this);
    if (!m_handle.registerFd(fd))
        return false;
    m_serial = ++g_lastSerial;
    g_ipc_acceptor = this;
    return true;
}

void IpcAcceptor::resetConn() {
    m_hasConn = false;
    m_servedFd = -1;
    if (m_waitingFd >= 0) {
        int fd = m_waitingFd;
        m_waitingFd = -1;
        DS_LOG(IPC_TAG, 30, "serving the IPC client that waited for the end of the one before");
        serve(fd);
    }
}

bool IpcAcceptor::servedClientHungUp() const {
    if (m_servedFd < 0)
        return false;
    pollfd p = {m_servedFd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

IpcConnection* IpcAcceptor::connectInProcess() {
    if (g_ipc_acceptor != this) {
        DS_LOG(IPC_TAG, 10, "no connection in this process: not listening");
        return nullptr;
    }
    if (m_hasConn) {
        DS_LOG(IPC_TAG, 10, "no connection in this process: a client is served already");
        return nullptr;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        DS_LOG(IPC_TAG, 10, "socketpair failed with error %d", errno);
        return nullptr;
    }
    serve(ends[1]);
    return new IpcConnection(ends[0]);
}

void IpcAcceptor::serve(int fd) {
    IpcConnection* conn = new IpcConnection(fd);
    conn->m_acceptorSerial = m_serial;
    m_hasConn = true;
    m_servedFd = fd;
    if (!conn->registerIo())
        conn->disconnect();  // deletes it and frees the acceptor again
}

bool IpcAcceptor::handleTimer(DsIoTimer* t) {
    if (t == &m_summaries) {
        KeyedLogLimit::Summary s;
        while (m_refusals.takeDue(loopNow(), &s))
            writeSummary(s);
        armSummaries();
        return true;
    }
    if (m_handle.isRegistered())
        m_handle.wantEvents(true, false);
    return true;
}

bool IpcAcceptor::admitLine(RefusalKind kind, unsigned value) {
    KeyedLogLimit::Summary due;
    bool full = m_refusals.admit((static_cast<uint64_t>(kind) << 32) | value, loopNow(), &due);
    if (due.count)
        writeSummary(due);
    if (!full && !m_summaries.isArmed())
        armSummaries();
    return full;
}

void IpcAcceptor::armSummaries() {
    int64_t due = m_refusals.nextDue();
    if (due < 0)
        return;
    int64_t wait = due - loopNow();
    m_summaries.setTimer(wait < 1 ? 1 : static_cast<int>(wait));
}

void IpcAcceptor::writeSummary(KeyedLogLimit::Summary const& s) {
    if (s.key == KeyedLogLimit::kOverflow) {
        DS_LOG(IPC_TAG, 10, "refused %u more connections from further uids or failures", s.count);
        return;
    }
    unsigned value = static_cast<unsigned>(s.key);
    switch (static_cast<RefusalKind>(s.key >> 32)) {
    case kRefusedUid:
        DS_LOG(IPC_TAG, 10, "refused %u more connections from uid %u", s.count, value);
        break;
    case kOwnerUnknown:
        DS_LOG(IPC_TAG, 10,
               "refused %u more connections whose owner could not be found, error %d", s.count,
               static_cast<int>(value));
        break;
    case kAcceptFailed:
        DS_LOG(IPC_TAG, 10, "accept failed %u more times with errno %d", s.count,
               static_cast<int>(value));
        break;
    }
}

bool IpcAcceptor::clientAllowed(int fd, sockaddr_in const& peer, socklen_t peerLen) {
    // A client that closed its socket before this accept leaves a remnant
    // the kernel reports as root's; a lookup of an open, connected socket
    // does not take it.
    uid_t uid = 0;
    int err = peerLen == sizeof peer && peer.sin_family == AF_INET
                  ? m_owners.socketUid(peer, m_address, DsTcpWanted::kConnectedAndOpen, &uid)
                  : EAFNOSUPPORT;
    // The lookup went by the client's address pair. A client that reset its
    // socket before this accept has left the pair free, and whoever took its
    // port since (the owner's socket, say) is what the lookup found: only
    // an accepted socket still established after the lookup proves that the
    // socket found is its peer (sock_owner.h, DsTcpStillEstablished).
    if (err == 0)
        err = DsTcpStillEstablished(fd);
    if (err != 0) {
        if (admitLine(kOwnerUnknown, static_cast<unsigned>(err)))
            DS_LOG(IPC_TAG, 10, "cannot find the owner of an IPC client, error %d; refused", err);
        return false;
    }
    if (uid != 0 && uid != m_clientUid) {
        if (admitLine(kRefusedUid, static_cast<unsigned>(uid)))
            DS_LOG(IPC_TAG, 10, "refusing an IPC client of uid %u", static_cast<unsigned>(uid));
        return false;
    }
    return true;
}

bool IpcAcceptor::handleIo(DsIoHandle*) {
    for (int i = 0; i < kIpcAcceptsPerEvent; ++i) {
        switch (acceptOne()) {
        case kTookOne:
            break;
        case kNoneWaiting:
        case kBackingOff:
            return true;
        case kListenerBroken:
            return false;
        }
    }
    // More may wait: the loop calls again once the others had their turn.
    return true;
}

IpcAcceptor::AcceptStep IpcAcceptor::acceptOne() {
    // The client's address comes with the connection; the local end is the
    // listener's: the owner's lookup needs no further system call.
    sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    int fd = accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        IpcAcceptErrorAction action = IpcClassifyAcceptError(err);
        if (action == kIpcAcceptIgnore)
            return kNoneWaiting;
        // A client that goes away before it is taken can cause a failure
        // again and again; the end of the listener is logged once anyway.
        if (action == kIpcAcceptStop || admitLine(kAcceptFailed, static_cast<unsigned>(err)))
            DS_LOG(IPC_TAG, 10, "accept failed with errno %d", err);
        if (action == kIpcAcceptBackOff) {
            // The client waits in the backlog; try again in a second rather
            // than spin on a readable listener.
            m_handle.wantEvents(false, false);
            m_backOff.setTimer(1);
            return kBackingOff;
        }
        return action == kIpcAcceptStop ? kListenerBroken : kTookOne;
    }
    if (!clientAllowed(fd, peer, peerLen)) {
        close(fd);
        return kTookOne;
    }
    if (m_hasConn) {
        // A client that comes right after the served one hung up (the loop
        // has not read that end yet: a busy loop, or a user interface that
        // quickly starts again) waits for the end to be read, the served
        // one's last requests included, and is served then.
        if (m_waitingFd < 0 && servedClientHungUp()) {
            m_waitingFd = fd;
            return kTookOne;
        }
        DS_LOG(IPC_TAG, 30, "ignoring new IPC request");
        close(fd);
        return kTookOne;
    }
    serve(fd);
    return kTookOne;
}

bool IpcListenerOwnedByRoot(unsigned short port) {
    uid_t uid = 0;
    int err = DsTcpLoopbackListenerUid(port, &uid);
    if (err != 0) {
        DS_LOG(IPC_TAG, 10, "cannot find the owner of the IPC listener on port %d, error %d",
               port, err);
        return false;
    }
    if (uid != 0) {
        DS_LOG(IPC_TAG, 10, "the IPC listener on port %d belongs to uid %u, not root", port,
               static_cast<unsigned>(uid));
        return false;
    }
    return true;
}
