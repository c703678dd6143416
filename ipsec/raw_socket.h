// RawSocket: sends a UDP datagram with a chosen TOS byte in the outer IPv4
// header, by building the IPv4 and UDP headers itself and sending through
// a raw socket with header inclusion (needs CAP_NET_RAW).
//
// Contract:
// - Event-loop thread only. A sender owns its raw descriptors and closes
//   every one it opened (descriptor 0 included) when it is deleted.
// - A descriptor that could not be made is tried again on the next send.
// - Every send uses MSG_NOSIGNAL and never blocks.
#pragma once

#include <netinet/in.h>

#include <cstdint>

class DSStr;
class TLVBuffer;

class RawSocket {
public:
    // IPv4 (20) and UDP (8) header bytes put in front of the payload.
    static const unsigned kHeaderBytes = 28;
    static const uint8_t kTtl = 128;

    enum Result {
        kSent,      // sent, or lost to a transient error (EAGAIN, EINTR)
        kNoSocket,  // no raw descriptor; the payload is unchanged
        kTooBig,    // EMSGSIZE (no fragmentation here); the payload is unchanged
        kFailed,    // any other error; the payload holds the headers
    };

    // The raw descriptor to send with this TOS, or -1.
    virtual int getSocket(uint8_t tos) = 0;
    virtual ~RawSocket() {}

    // Puts the headers in front of payload (from: source address and port,
    // to: destination, both as stored in network order) and sends it. The
    // payload holds the headers afterwards unless the result says
    // otherwise.
    Result send(TLVBuffer& payload, const sockaddr_in& from, const sockaddr_in& to, uint8_t tos);
    // The same, true for kSent. name is not used.
    bool sendEspPayload(TLVBuffer& payload, const sockaddr_in& from, const sockaddr_in& to,
                        uint8_t tos, const DSStr& name);

    // A non-blocking raw IPv4 socket with header inclusion, or -1 (logged).
    static int CreateRawSocket();
};

// One descriptor for every TOS: the TOS is written into each header. The
// variant every UDP socket of the engine uses.
class RawSocketWithIpHdrTos : public RawSocket {
public:
    RawSocketWithIpHdrTos() = default;
    ~RawSocketWithIpHdrTos() override;
    RawSocketWithIpHdrTos(const RawSocketWithIpHdrTos&) = delete;
    RawSocketWithIpHdrTos& operator=(const RawSocketWithIpHdrTos&) = delete;

    int getSocket(uint8_t tos) override;

private:
    int m_fd = -1;
};

// One descriptor per TOS value, whose IP_TOS option is also set to it.
class RawSocketWithSockOpt : public RawSocket {
public:
    RawSocketWithSockOpt();
    ~RawSocketWithSockOpt() override;
    RawSocketWithSockOpt(const RawSocketWithSockOpt&) = delete;
    RawSocketWithSockOpt& operator=(const RawSocketWithSockOpt&) = delete;

    int getSocket(uint8_t tos) override;

private:
    int m_fds[256];
};
