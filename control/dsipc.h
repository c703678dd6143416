// Exchange framing: several request/response conversations (DsIpcExchange)
// share one byte stream (DsIpcConnection). Every message is one frame:
//
//   offset  bytes  field
//   0       4      reserved, written as 0, not examined on receipt
//   4       4      message type, big-endian
//   8       4      sender's exchange id, host byte order
//   12      4      receiver's exchange id, host byte order; 0 = new exchange
//   16      4      payload length, big-endian
//   20      n      payload
//
// The peer only echoes exchange ids, so they stay in the host's byte order.
//
// Contract:
// - Connections and exchanges belong to the event-loop thread of their
//   program; handlers run inside the transport's read handler.
// - A connection does not own its exchanges: an exchange's owner deletes
//   it, and destroying a bound exchange unbinds it. Destroying a connection
//   unbinds every exchange still bound and then calls its handleClose(),
//   which may delete the exchange.
// - handleMessage and handleNewExchange get the payload as a view into the
//   transport's receive buffer, valid only during the call: a handler that
//   keeps the bytes copies them (any change of a copy does). A handler may
//   delete its exchange or the connection; the dispatch touches neither
//   afterwards.
// - Own ids are 1, 2, 3, ... per connection in binding order and are never
//   reused on that connection.
#pragma once

#include "foundation/hash.h"
#include "foundation/packet.h"

class DsIpcConnection;

// Size of the frame header in front of every payload.
constexpr unsigned int kDsIpcFrameHeaderSize = 20;

class DsIpcExchange {
public:
    DsIpcExchange();
    virtual ~DsIpcExchange();
    DsIpcExchange(DsIpcExchange const&) = delete;
    DsIpcExchange& operator=(DsIpcExchange const&) = delete;

    // A frame of this conversation arrived. The result is not used.
    virtual bool handleMessage(unsigned int type, TLVBuffer const& payload) = 0;
    // The connection went away while this exchange was bound to it; the
    // exchange is already unbound. Default: nothing.
    virtual void handleClose();

    // Binds to the connection under a new own id with peer id 0, so the
    // first message goes to the peer as a new exchange. False for null.
    bool initiate(DsIpcConnection* conn);
    // Binds under a new own id and records the peer's id (the sender id of
    // the frame that opened the conversation). False for null.
    bool accept(DsIpcConnection* conn, unsigned int peerId);
    // Unbinds from the connection; both ids become 0.
    bool terminate();

    DsIpcConnection* getConnection() const { return m_conn; }
    unsigned int getId() const { return m_id; }
    unsigned int getPeerId() const { return m_peerId; }

    // Sends one frame {type, own id, peer id} with the payload; false when
    // unbound, else the transport's result. The payload is not changed.
    bool sendMessage(unsigned int type, TLVBuffer const& payload);

private:
    friend class DsIpcConnection;  // every received frame refreshes the peer id

    bool bindTo(DsIpcConnection* conn, unsigned int peerId);

    DsIpcConnection* m_conn;
    unsigned int m_id;
    unsigned int m_peerId;
};

class DsIpcConnection {
public:
    DsIpcConnection();
    virtual ~DsIpcConnection();
    DsIpcConnection(DsIpcConnection const&) = delete;
    DsIpcConnection& operator=(DsIpcConnection const&) = delete;

    // Ends the transport. Default: nothing.
    virtual void disconnect();
    // Hands one complete frame to the transport; the frame reaches the peer
    // whole or the transport fails.
    virtual bool send(TLVBuffer& frame) = 0;
    // A frame with receiver id 0 opens a new conversation. Default: the
    // frame is ignored.
    virtual void handleNewExchange(unsigned int type, TLVBuffer const& payload,
                                   unsigned int senderId);

    // Enters the exchange under the next id and returns the id.
    unsigned int bind(DsIpcExchange* exchange);
    void unbind(unsigned int id);

    // A frame outside any exchange (sender id 0), to answer a frame that
    // names no live exchange.
    bool sendMessage(int type, TLVBuffer const& payload, unsigned int receiverId);

    // Decodes at most one frame from the start of the received bytes and
    // dispatches it. Returns 0 while the bytes hold no whole frame, else the
    // bytes consumed (20 + payload length). Never reads past len.
    unsigned int dispatchMessage(unsigned char const* bytes, unsigned int len);

private:
    unsigned int m_lastId;
    DSHash m_exchanges;  // own id -> DsIpcExchange*, not owned
};
