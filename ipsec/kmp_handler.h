// IpsecKmpHandler: frames and unframes key-management (KMP) messages in the
// QXP byte stream with the 20-byte exchange frame (control/dsipc.h). Its two
// members carry the conversation: KmpIpcExchange hands every message of the
// conversation to receiveKmpMsg, KmpIpcConnection hands every frame to send
// to sendToQxp.
//
// Contract:
// - Event-loop thread only. The handler owns its exchange and connection;
//   destroying it unbinds the conversation.
// - The gateway opens the conversation: a frame addressed to exchange 0
//   binds the handler's exchange to it (any earlier binding is dropped),
//   except a 300, which is delivered without binding anything.
// - receiveFromQxp dispatches the whole frames at the start of the bytes it
//   is given and returns the bytes consumed; the caller keeps the tail and
//   offers it again with more bytes. A handler of a message may delete the
//   handler or end the conversation (see stopDispatch): the frames after it
//   in the same call are then not dispatched, and reported as consumed.
// - Payloads handed to receiveKmpMsg are views into the caller's bytes,
//   valid for that call only.
// - Logged traces of messages show types and lengths, never values (key
//   material travels in these messages).
// - sendToQxp must not delete the handler; it may fail (false), which the
//   sender reports to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/dsipc.h"
#include "foundation/packet.h"
#include "ipsec/kmp.h"

class IpsecKmpHandler;

class KmpIpcExchange : public DsIpcExchange {
public:
    explicit KmpIpcExchange(IpsecKmpHandler* owner) : m_owner(owner) {}
    // Passes the message to the owner's receiveKmpMsg.
    bool handleMessage(unsigned int type, const TLVBuffer& payload) override;

private:
    IpsecKmpHandler* m_owner;
};

class KmpIpcConnection : public DsIpcConnection {
public:
    explicit KmpIpcConnection(IpsecKmpHandler* owner) : m_owner(owner) {}
    // The owner's sendToQxp.
    bool send(TLVBuffer& frame) override;
    // Unless the type is 300, the owner's exchange accepts the new
    // conversation; then the message goes to the exchange in every case.
    void handleNewExchange(unsigned int type, const TLVBuffer& payload,
                           unsigned int senderId) override;

private:
    IpsecKmpHandler* m_owner;
};

class IpsecKmpHandler {
public:
    IpsecKmpHandler();
    virtual ~IpsecKmpHandler();
    IpsecKmpHandler(const IpsecKmpHandler&) = delete;
    IpsecKmpHandler& operator=(const IpsecKmpHandler&) = delete;

    // Sends a packet read from the tun device as a 300 (the keep-alive flag
    // is not used).
    virtual bool receiveFromTun(TLVBuffer& packet, bool keepAlive);
    // Hands one complete frame to the QXP connection.
    virtual bool sendToQxp(TLVBuffer& frame) = 0;
    // One message of the conversation. The result only says whether it had
    // an effect.
    virtual bool receiveKmpMsg(int type, TLVBuffer& payload) = 0;
    virtual bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) = 0;

    // Sends one message on the conversation; false while no conversation is
    // bound or when sendToQxp fails.
    bool sendKmpMsg(int type, const TLVBuffer& payload);
    // The same for a message that holds key material: the frame built for
    // it is wiped once sendToQxp returns (what the transport copied is its
    // own to wipe).
    bool sendSecretKmpMsg(int type, const TLVBuffer& payload);
    // Dispatches the whole frames at the start of data; returns the bytes
    // consumed (see the class comment).
    size_t receiveFromQxp(const uint8_t* data, size_t len);
    // The receive trace of one message: type and size, and for TLV messages
    // each group's and attribute's number and length.
    static void dumpKmpMsg(int type, const TLVBuffer& payload);

    // Overwrites the bytes of a buffer that held key material (a shared
    // buffer first gets a private copy, so no other holder is touched).
    static void wipeBuffer(TLVBuffer& buffer);

    KmpIpcExchange& exchange() { return m_exchange; }
    KmpIpcConnection& connection() { return m_connection; }

protected:
    // Ends the dispatch of the frames still waiting in the current
    // receiveFromQxp call (the conversation they belong to is over).
    void stopDispatch();

private:
    friend class KmpIpcConnection;

    // Marks a receiveFromQxp call on the stack, so it learns whether a
    // handler deleted the handler or ended the conversation.
    struct DispatchGuard {
        bool deleted = false;
        bool stopped = false;
        DispatchGuard* outer = nullptr;
    };

    // Declared before the exchange: the exchange unbinds from it first.
    KmpIpcConnection m_connection;
    KmpIpcExchange m_exchange;
    DispatchGuard* m_guards;
    bool m_wipeFrames;  // while a secret message is being sent
};
