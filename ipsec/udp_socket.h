// IpsecUdpSocket: the UDP socket that carries ESP packets for one local
// address, shared by reference count among the engines that use that
// address (an engine keeps its socket across a rekey), registered with the
// event loop for reading.
//
// Contract:
// - Event-loop thread only; a DsIoDispatcher must exist while sockets do.
//   The socket table is process-wide and not locked.
// - create() hands out one reference; close() gives one back, and the last
//   close() flushes what is queued, withdraws the descriptor from the loop,
//   closes it and deletes the object.
// - Receiving: the socket asks for a receive buffer of kReceiveBuffer
//   bytes (beyond the system's maximum where the process may, else up to
//   it). Each call of the read callback hands at most kRecvBatch
//   datagrams to IpsecQxEngine::dispatchUdp, taken with one recvmmsg. When
//   the kernel coalesces datagrams of one sender (UDP_GRO), the ones left
//   over wait for the next call, which a notification brings within the
//   next loop pass. The datagram handed on is a view of the socket's
//   buffer, valid for that call only. The batch holds a reference of its
//   own, so a handler may close the socket (or delete the engine that held
//   it) in the middle of it.
// - Sending: sendto() sends at once; queue() keeps packets (without
//   copying: the caller's buffer is swapped with a recycled one) until
//   flush(), a full queue, or at the latest the next loop pass. A flush
//   sends runs of equal-sized datagrams to one peer as one segmented send
//   (UDP_SEGMENT) where the kernel takes it, else one by one, in order.
//   Every send uses MSG_NOSIGNAL and never blocks; a datagram that cannot
//   be sent is lost, counted and logged (rate-limited), never retried.
// - A non-zero TOS goes through the raw sender (ipsec/raw_socket.h) with
//   the bound address and port as source; when no raw descriptor can be had
//   or the packet is too big for a raw send, it goes through this socket
//   with TOS 0 instead of being lost.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "foundation/dsio.h"
#include "foundation/hash.h"
#include "foundation/packet.h"
#include "foundation/str.h"

class RawSocket;

class IpsecUdpSocket : public DsIoHandler {
public:
    typedef bool (*ReadCallback)(IpsecUdpSocket* sock);

    static const unsigned kRecvBatch = 10;  // datagrams per call of the read callback
    static const unsigned kSendBatch = 32;  // queued datagrams before a flush
    static const unsigned kRoom = 2048;     // bytes offered to each datagram
    // Room for one message of datagrams the kernel coalesced.
    static const unsigned kCoalescedRoom = 65536;
    // Receive buffer asked for. The system default (about 200 KiB) holds
    // barely a millisecond of a Gbit/s peer: every burst that arrives
    // while the loop is busy elsewhere would be lost, and the tunnel's TCP
    // flows pay for each loss with a retransmission and a smaller window.
    static const int kReceiveBuffer = 4 << 20;

    // One reference to the socket of this local address (address and port
    // as given, network order), opened on first use; null on failure.
    static IpsecUdpSocket* create(const sockaddr_in& local);
    // Gives one reference back; the last one deletes the socket. True.
    bool close();

    // Sends one datagram now (see the class comment for a non-zero TOS).
    // True when sent or lost to a transient error (EINTR, EAGAIN,
    // ENOBUFS), false for any other error.
    bool sendto(TLVBuffer& packet, const sockaddr_in& to, uint8_t tos);
    // Queues one datagram with TOS 0. An owning packet is swapped with a
    // recycled buffer (no copy); a view is copied.
    void queue(TLVBuffer& packet, const sockaddr_in& to);
    // Sends what is queued, in order.
    void flush();
    // One datagram into buffer (a copy; the same datagrams the read
    // callback would hand on); false when none is waiting or on an error
    // (logged unless EAGAIN).
    bool recvfrom(TLVBuffer& buffer, sockaddr_in& from);

    // The default read callback: one readiness event of sock.
    static bool handleSocketIo(IpsecUdpSocket* sock);
    // Replaces the read callback (null is not allowed).
    void setCallback(ReadCallback cb);

    int sock() const { return m_fd; }
    // The bound address: the source of every datagram sent.
    const sockaddr_in& addr() const { return m_bound; }
    int refCount() const { return m_refCount; }
    // Datagrams lost to send errors, and received ones cut off because
    // they were longer than their room.
    uint64_t sendErrors() const { return m_sendErrors; }
    uint64_t truncatedDatagrams() const { return m_truncated; }
    // Whether the kernel took segmented sends and coalesces receives.
    bool segmentsSends() const { return m_gso; }
    bool coalescesReceives() const { return m_gro; }
    // Sockets in the process-wide table.
    static int socketCount() { return s_socketMap.count(); }

    bool handleIo(DsIoHandle* h) override;
    bool handleNotification(DsIoNotification* n) override;
    const char* getName() override { return "IpsecUdpSocket"; }

private:
    struct Datagram {
        TLVBuffer packet;
        sockaddr_in addr;  // destination when queued, source when received
    };
    // Queued datagrams [first, end) sent as one message; segment: the size
    // of each but the last (0 for a single datagram).
    struct Group {
        unsigned first;
        unsigned end;
        uint16_t segment;
    };

    IpsecUdpSocket();
    ~IpsecUdpSocket() override;
    IpsecUdpSocket(const IpsecUdpSocket&) = delete;
    IpsecUdpSocket& operator=(const IpsecUdpSocket&) = delete;

    bool open(const sockaddr_in& local);
    void setReceiveBuffer();
    bool sendNow(const TLVBuffer& packet, const sockaddr_in& to);
    // Counts and logs a datagram lost to err; true when err is transient.
    bool sendFailed(int err);
    // The groups of the m_queued datagrams; their number.
    unsigned groupQueued();
    // A segmented send was refused with err: true when the datagrams
    // should go one by one (and later runs of this size no longer try).
    bool segmentationRefused(int err, uint16_t segment);
    // Up to max messages into m_in (their number); the batch to hand on.
    unsigned receiveBatch(unsigned max);
    // The next datagram of the batch, as a view of the socket's buffer.
    bool nextDatagram(TLVBuffer& view, const sockaddr_in** from);
    // Hands on up to quota datagrams of the batch; their number.
    unsigned deliver(unsigned quota);
    bool batchLeft() const { return m_nextMsg < m_msgs; }

    static void formatKey(const sockaddr_in& local, char* key, size_t size);

    int m_fd;
    DsIoHandle m_handle;
    sockaddr_in m_local;  // as requested: the key in the table
    sockaddr_in m_bound;
    int m_refCount;
    RawSocket* m_raw;
    DSStr m_name;
    ReadCallback m_callback;
    uint64_t m_sendErrors;
    uint64_t m_truncated;
    bool m_gso;
    uint16_t m_gsoRefusedFrom;  // runs of this segment size or more go one by one
    bool m_gro;

    DsIoNotification m_flushNote;
    Datagram m_out[kSendBatch];
    unsigned m_queued;
    Group m_groups[kSendBatch];
    mmsghdr m_sendMsgs[kSendBatch];
    iovec m_sendIov[kSendBatch];
    alignas(cmsghdr) char m_sendCtl[kSendBatch][CMSG_SPACE(sizeof(uint16_t))];

    DsIoNotification m_readNote;
    Datagram m_in[kRecvBatch];
    uint16_t m_inSegment[kRecvBatch];  // coalesced datagrams' size, 0 = one datagram
    mmsghdr m_recvMsgs[kRecvBatch];
    iovec m_recvIov[kRecvBatch];
    alignas(cmsghdr) char m_recvCtl[kRecvBatch][CMSG_SPACE(sizeof(int))];
    unsigned m_msgs;     // messages of the batch
    unsigned m_nextMsg;  // the first not fully handed on
    size_t m_offset;     // of its next datagram

    static DSHash s_socketMap;
};
