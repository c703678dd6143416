// The control channel's transport: one TCP connection on 127.0.0.1 between
// a user interface and the service, framed as in dsipc.h.
//
//   IpcConnection   the DsIpcConnection of one socket, driven by the event
//                   loop; on the service side it also answers the frames
//                   that open a conversation: open (100) and attach (104).
//   IpcAcceptor     the service's listener: one client at a time (one
//                   that comes right after the served one hung up waits
//                   until that end has been read), only
//                   clients of root or of the service's user, and only
//                   while the client still holds its connected socket: a
//                   client that has closed or reset it (even right after
//                   writing) is refused before anything it sent is read,
//                   whoever holds its port since. What a
//                   refused or failed connection logs is bounded (see
//                   kIpcRefusalLogSeconds), and the loop writes no trace
//                   line for the listener (a quiet handle, dsio.h), so
//                   that another user cannot fill or rotate the log of
//                   the service's user. Another
//                   user's connection storm should not keep the owner out:
//                   a deep listen queue, emptied in batches per readiness
//                   event, one owner lookup per client on a netlink socket
//                   kept open. A client in the same process gets a socket
//                   pair instead (connectInProcess), out of others' reach.
//   IpcSessionDirectory
//                   the hook through which open and attach reach the
//                   service's sessions. The session library registers one
//                   with IpcSetSessionDirectory() at start; this layer
//                   knows sessions only as exchanges and ids.
//
// Contract:
// - Everything here runs on the loop thread of its program (dsio.h);
//   nothing is locked. g_ipc_acceptor is read by every IpcConnection's
//   destructor in the process.
// - An IpcConnection is created with new and deletes itself: disconnect()
//   closes the socket and deletes the object, or, when called from inside
//   its read handler (any message handler), the handler deletes it once the
//   dispatch has unwound. Nobody else deletes it. Its destructor unbinds
//   every exchange still bound and calls their handleClose().
// - After disconnect() ran inside a read, the frames left in that read are
//   not dispatched.
// - send() hands a whole frame to the kernel or queues what the kernel did
//   not take (at most kIpcMaxQueuedBytes; the loop writes the rest when the
//   socket is writable). Past that bound, or on a send error, the
//   connection ends and send() returns false: a frame reaches the peer
//   whole or the peer sees the connection end. Bytes still queued at
//   disconnect() are written before the socket is closed (for at most
//   kIpcDrainSeconds), so the last frames before a disconnect arrive.
// - A connection that fails on send outside its read handler is closed at
//   once and deleted in the loop's next pass; until then its exchanges stay
//   bound and further sends return false.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "control/dsipc.h"
#include "control/sock_owner.h"
#include "foundation/dsio.h"
#include "foundation/keyed_log_limit.h"

// Bytes read per readiness event.
constexpr unsigned int kIpcReadChunk = 16384;
// More bytes than this left unframed after a read end the connection.
constexpr unsigned int kIpcMaxBuffered = 262144;
// Bytes the kernel has not taken yet that a connection keeps for the peer.
constexpr unsigned int kIpcMaxQueuedBytes = 1024 * 1024;
// How long queued bytes may take to leave after a disconnect.
constexpr int kIpcDrainSeconds = 5;
// The service's port when none is given.
constexpr unsigned short kIpcDefaultPort = 4242;
// Connections the kernel keeps waiting for the listener (it caps this at
// net.core.somaxconn). While that queue is full the kernel drops every new
// connection request, the owner's too, and the client sends it again only
// after 1, 3, 7 ... s: the queue holds what another user's connection
// storm brings between two turns of the listener.
constexpr int kIpcListenBacklog = 4096;
// Connections the listener takes per readiness event at most: it empties
// its queue in batches of this many, so that the loop's other handlers get
// their turn in between.
constexpr int kIpcAcceptsPerEvent = 64;
// Refused clients and failed accepts are logged per uid (or per error) and
// period of this many seconds: the first one in full, the others counted
// and written as one summary line when the period has passed (on a timer
// of the loop, or before the next such line) or when the acceptor ends.
constexpr int kIpcRefusalLogSeconds = 60;

// The service's sessions as the transport needs them. Implemented by the
// session library (or a test), registered with IpcSetSessionDirectory.
// Called from inside the connection's read handler.
class IpcSessionDirectory {
public:
    virtual ~IpcSessionDirectory();
    // Open (100), before a new session is made: ends every session. May
    // delete sessions (and disconnect their connections) before returning.
    virtual void disconnectAll() = 0;
    // Open (100): a new, unbound session. Returns its exchange and sets *id
    // to its handle (random, non-zero); null when none could be made. The
    // transport binds the exchange (accept) and sends the open reply on it;
    // the session's owner keeps ownership.
    virtual DsIpcExchange* createSession(unsigned int* id) = 0;
    // Attach (104): the session's exchange for this handle, or null.
    virtual DsIpcExchange* findSession(unsigned int id) = 0;
};

// Registers the process's directory (null removes it). Without one, open
// is answered with status 1 and attach as for an unknown handle.
void IpcSetSessionDirectory(IpcSessionDirectory* directory);
IpcSessionDirectory* IpcGetSessionDirectory();

class IpcAcceptor;

class IpcConnection : public DsIpcConnection, public DsIoHandler {
public:
    enum State { kIdle = 0, kConnecting = 2, kConnected = 3 };

    // For connecting out.
    IpcConnection();
    // Wraps a connected socket (an accepted one, or an end of a socket
    // pair; none when fd is -1); takes it over.
    explicit IpcConnection(int fd);

    // Connects to 127.0.0.1:port, blocking, for at most timeoutMs (-1: as
    // long as the kernel keeps trying); only from kIdle. Returns the socket
    // (now non-blocking), or -1: not idle, or the socket or connect failed
    // or took longer (logged; the socket is closed and the state stays
    // kConnecting). A bounded attempt sends the listener one connection
    // request: should the listener's queue drop it, a fresh attempt is
    // sooner than the kernel's next try (1, 3, 7 ... s later).
    int connect(unsigned short port, int timeoutMs = -1);
    // Why the last connect() failed: an errno value, ETIMEDOUT also for a
    // bounded attempt that was not answered in time; 0 when none failed.
    int connectError() const { return m_connectError; }
    // Starts reading through the loop; false without a socket.
    bool registerIo();

    bool send(TLVBuffer& frame) override;
    void disconnect() override;
    void handleNewExchange(unsigned int type, TLVBuffer const& payload,
                           unsigned int senderId) override;

    bool handleIo(DsIoHandle* h) override;
    bool handleNotification(DsIoNotification* n) override;
    const char* getName() override { return "IpcConnection"; }

    int getSocket() const { return m_socket; }
    int getState() const { return m_state; }
    // Bytes of earlier frames that the kernel has not taken yet.
    unsigned int queuedBytes() const { return m_out.size(); }
    // For a connection made by connect(): the owner of the listener's end
    // (DsTcpServerUid in sock_owner.h), 0 and *uid, or an errno value.
    int serverUid(uid_t* uid) const;

protected:
    // Deleted only by itself (disconnect, or the end of its read handler).
    ~IpcConnection() override;

private:
    friend class IpcAcceptor;

    void readOnce();
    unsigned int dispatchFrames(unsigned char const* bytes, unsigned int len);
    // Writes queued bytes; false when the socket failed (then closed).
    bool flush();
    // Ends the socket after a send error or overflow without writing more.
    void fail();
    void closeSocket(bool drain);
    void openNewSession(unsigned int senderId);
    void attachSession(TLVBuffer const& payload, unsigned int senderId);
    // Binds the session's exchange to this connection for the requester and
    // answers on it with status 0 and the handle.
    void answerOnSession(DsIpcExchange* session, unsigned int senderId,
                         unsigned int replyType, unsigned int id, bool bigEndian);

    int m_socket;
    int m_state;
    DsIoHandle m_io_handle;
    TLVBuffer m_rx;         // received bytes that do not form a whole frame yet
    TLVBuffer m_out;        // bytes of sent frames the kernel has not taken
    bool m_inHandler;
    bool m_registered;
    DsIoNotification m_deleteLater;
    // Serial of the acceptor that made this connection; 0 when it was not
    // accepted (a connection made by connect()).
    unsigned int m_acceptorSerial;
    int m_connectError;
};

// What the acceptor does after a failed accept(2) with this errno.
enum IpcAcceptErrorAction {
    kIpcAcceptIgnore,   // nothing happened (EINTR, EAGAIN)
    kIpcAcceptRetry,    // a client went away before it was taken; keep listening
    kIpcAcceptBackOff,  // out of descriptors or memory: stop reading for a second
    kIpcAcceptStop,     // the listening socket itself is broken
};
IpcAcceptErrorAction IpcClassifyAcceptError(int err);

class IpcAcceptor : public DsIoHandler {
public:
    explicit IpcAcceptor(unsigned short port);
    ~IpcAcceptor() override;
    IpcAcceptor(IpcAcceptor const&) = delete;
    IpcAcceptor& operator=(IpcAcceptor const&) = delete;

    // Listens on 127.0.0.1:port (0: a port the kernel picks) and registers
    // with the loop; becomes g_ipc_acceptor. False (logged) on any failure
    // or when another acceptor exists.
    bool init();
    // Takes the clients waiting, at most kIpcAcceptsPerEvent of them.
    bool handleIo(DsIoHandle* h) override;
    // End of a back-off after running out of descriptors or memory, or
    // refusal summaries that have come due.
    bool handleTimer(DsIoTimer* t) override;
    const char* getName() override { return "IpcAcceptor"; }

    // For a client in this process (the service's command-line mode): a
    // connected socket pair instead of a TCP connection, so that nothing
    // another user does to the port delays it. One end is served as an
    // accepted client: it is the one connection served, until it ends the
    // listener closes every other client at once, and it goes on
    // listening. The other end is returned as a connected IpcConnection,
    // not registered yet, that the caller owns as one it had connected.
    // Null (logged) before init(), when a client is served already or when
    // no pair can be made.
    IpcConnection* connectInProcess();
    // The served connection ended: the next client is served (one that
    // connected after the served one hung up and waits, at once).
    void resetConn();
    bool hasConnection() const { return m_hasConn; }
    // The port listened on (the kernel's choice when 0 was given).
    unsigned short getPort() const { return m_port; }
    // Besides root, the one user whose clients are served. Default: the
    // real uid when the acceptor was made; a set-uid service that becomes
    // root sets the uid that started it.
    void setClientUid(uid_t uid) { m_clientUid = uid; }
    uid_t getClientUid() const { return m_clientUid; }
    unsigned int getSerial() const { return m_serial; }

private:
    // What a logged refusal or failure is about; its value is a uid or an
    // errno.
    enum RefusalKind : unsigned { kRefusedUid = 1, kOwnerUnknown, kAcceptFailed };
    // What one accept(2) came to.
    enum AcceptStep { kTookOne, kNoneWaiting, kBackingOff, kListenerBroken };

    AcceptStep acceptOne();
    // Serves the connected socket fd (non-blocking), which it takes over.
    void serve(int fd);
    // Whether the served client's peer has hung up (its end not read yet).
    bool servedClientHungUp() const;
    // Whether the client at `peer` of the accepted socket fd is served:
    // the connection is still established and the client's socket is
    // root's or the client uid's.
    bool clientAllowed(int fd, sockaddr_in const& peer, socklen_t peerLen);
    // Counts one refusal or failure; true when its line is to be written
    // in full. Writes a summary that has come due first.
    bool admitLine(RefusalKind kind, unsigned value);
    void writeSummary(KeyedLogLimit::Summary const& s);
    // Arms the summary timer for the earliest count held.
    void armSummaries();

    int m_socket;
    unsigned short m_port;
    sockaddr_in m_address;  // listened on: the local end of every client
    DsTcpOwnerLookup m_owners;
    bool m_hasConn;
    int m_servedFd;   // the served connection's socket; -1 without one
    // An accepted client of the owner's that waits for the served one's
    // end; -1 without one. At most one waits: others are closed at once.
    int m_waitingFd;
    DsIoHandle m_handle;
    DsIoTimer m_backOff;
    uid_t m_clientUid;
    unsigned int m_serial;
    KeyedLogLimit m_refusals;
    DsIoTimer m_summaries;
};

// The one initialised acceptor of the process, or null.
extern IpcAcceptor* g_ipc_acceptor;

// For the user-interface side, before it sends a cookie or a password:
// whether the socket listening on 127.0.0.1:port belongs to root. Logged
// when it does not or cannot be checked.
bool IpcListenerOwnedByRoot(unsigned short port);
