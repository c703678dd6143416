// IpsecQxEngine: the user-space ESP engine. It keeps one SPD entry, one
// inbound and one outbound SA and one reference to a shared UDP socket,
// encapsulates what the tun device hands it, decapsulates the datagrams
// that arrive for its inbound SPI, and proves the path with keep-alive
// packets (an ESP packet whose inner payload is the single byte 0x00).
//
// Contract:
// - Event-loop thread only; a DsIoDispatcher must exist while engines do.
// - Created by key management with its callback; owned by it and deleted
//   through IpsecEngine. Deletion removes the entry, the SAs and the socket
//   reference, withdraws the timers and takes the engine away from its tun
//   device.
// - Events go to the callback synchronously, from inside engine calls:
//   kEventSendViaQxp from receiveFromTun, kEventEspReady from the start
//   notification or from a received packet, kEventEspFailed from a timer
//   (or from receiveFromTun when the outbound SA has used up its sequence
//   numbers). The callback may delete the engine inside any of them; the
//   engine touches nothing of its own afterwards.
// - receiveFromTun queues encapsulated packets on the socket; flush() (the
//   tun device's end of a read burst) sends them. Keep-alives and packets
//   with a copied TOS flush the queue first, so the order on the wire is
//   the order of the calls. A packet that cannot be sent is lost, counted
//   and logged (rate-limited); receiveFromTun still returns true for it, so
//   the device keeps reading.
// - Outside input (any datagram from anyone) never stops the program and
//   changes nothing unless it decapsulates: the window, the learned peer
//   and the keep-alive state move only for accepted packets. Refusals are
//   counted per reason and their log lines are rate-limited.
// - Timers use the loop's clock. A keep-alive check with R retries sends R
//   keep-alives at 0 .. R-1 s and fails at R s unless a valid packet comes
//   first. The lifetime timer is the hard end of the SAs: it runs for the
//   lifetime plus a grace of 3 s, so the peer's rekey at the end of the
//   lifetime has time to arrive.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "foundation/dsio.h"
#include "foundation/packet.h"
#include "ipsec/engine.h"
#include "ipsec/esp.h"

class IpsecUdpSocket;

// Why datagrams and packets were dropped (counted always, logged
// rate-limited).
struct IpsecEngineDrops {
    uint64_t decryptFailed;   // refused by the inbound SA
    uint64_t noPeer;          // to send, but the peer is not learned yet
    uint64_t sealFailed;      // the outbound SA could not encapsulate (no random IV)
    uint64_t noAdapter;       // received with no tun device to write to
    uint64_t viaQxpTooLarge;  // too large for ESP, handed to QXP instead
};

// Datagrams dropped before any engine was found.
struct IpsecDispatchDrops {
    uint64_t tooSmall;
    uint64_t unknownSpi;
};

class IpsecQxEngine : public IpsecEngine, public DsIoHandler {
public:
    explicit IpsecQxEngine(IpsecEngineCallback* callback);
    ~IpsecQxEngine() override;

    // SPD of one entry. Calls that name another policy than the entry's
    // are programming errors and stop the program.
    IpsecPolicyId addSpdEntry(IpsecPolicyId policy, const IpsecSelector* selectors, size_t count,
                              IpsecSaParams& params) override;
    bool removeSpdEntry(IpsecPolicyId policy) override;
    bool checkSpdEntry(IpsecPolicyId policy) override;
    // Takes the socket of the local address of params before the old SAs
    // go, so a rekey keeps it; starts a keep-alive check (or raises
    // kEventEspReady in the next pass with retries 0).
    using IpsecImpl::addSadEntry;
    bool addSadEntry(IpsecPolicyId policy, const IpsecSaParams& params, uint32_t spiIn,
                     const uint8_t* keysIn, uint32_t spiOut, const uint8_t* keysOut) override;
    bool removeSadEntry(IpsecPolicyId policy) override;
    bool removeAllEntries() override;

    bool receiveFromTun(TLVBuffer& packet, bool keepAlive) override;
    void flush() override;
    bool sendToTun(TLVBuffer& packet) override;
    uint32_t checkRekeyBytes() override;
    bool receiveFromUdp(TLVBuffer& datagram, IpsecSA* sa, const sockaddr_in& from) override;
    bool updatePeerAddress(const sockaddr_in& peer) override;

    const char* getName() override { return "IpsecQxEngine"; }
    bool handleTimer(DsIoTimer* timer) override;
    bool handleNotification(DsIoNotification* n) override;

    // Every datagram the UDP sockets receive: found by its SPI, handed to
    // the engine of that inbound SA. The datagram is only read (it may be
    // a view); an accepted packet goes to the tun device in a buffer of the
    // engine's, valid for that call.
    static bool dispatchUdp(TLVBuffer& datagram, const sockaddr_in& from);

    // Observers, for statistics and tests.
    IpsecPolicyId policyId() const;
    const sockaddr_in& peerAddress() const { return m_peer; }
    IpsecUdpSocket* udpSocket() const { return m_socket; }
    const IpsecQxSA* inboundSA() const { return m_in; }
    const IpsecQxSA* outboundSA() const { return m_out; }
    // Non-zero while a keep-alive check runs.
    int keepAlivesLeft() const { return m_keepAlivesLeft; }
    const IpsecEngineDrops& drops() const { return m_drops; }
    static const IpsecDispatchDrops& dispatchDrops() { return s_dispatchDrops; }

protected:
    // Builds an SA of this engine (a seam for tests).
    virtual IpsecQxSA* createSA(IpsecDirection dir, const IpsecSaParams& params, uint32_t spi,
                                const uint8_t* keys);
    // Encapsulates with the outbound SA; 0 when it refuses (a seam for
    // tests).
    virtual size_t seal(uint8_t* out, const uint8_t* in, size_t len, size_t outCap);

private:
    struct Policy;
    // Marks the engine's frames on the stack, so that code running after a
    // callback knows whether the callback deleted the engine.
    struct LifeGuard {
        explicit LifeGuard(IpsecQxEngine* engine);
        ~LifeGuard();
        IpsecQxEngine* engine;
        LifeGuard* outer;
        bool deleted;
    };

    bool raise(IpsecEngineEvent event, TLVBuffer& data);
    bool sendViaQxp(TLVBuffer& packet);
    bool sendKeepAlive();
    // Hands one encapsulated packet to the socket; false only when the
    // packet could not be sent for a reason other than a lost datagram.
    bool sendToUdp(TLVBuffer& esp, uint8_t tos, bool queue);
    // The outbound SA refused the packet: too large ones go over QXP,
    // others are dropped and counted.
    bool sealRefused(TLVBuffer& packet, bool keepAlive);
    void cancelKeepAlive();
    void startIdleCheck();
    // Removes the SAs and raises kEventEspFailed; the engine may be gone
    // when it returns.
    void teardown();
    DsIoTime now() const;

    IpsecUdpSocket* m_socket;
    sockaddr_in m_peer;
    IpsecQxSA* m_in;
    IpsecQxSA* m_out;
    Policy* m_policy;
    DsIoTimer m_keepAliveTimer;
    DsIoTimer m_lifetimeTimer;
    DsIoTimer m_idleTimer;
    DsIoNotification m_startNote;
    DsIoTime m_lastReceive;
    DsIoTime m_lastKeepAliveSent;
    int m_keepAlivesLeft;
    // Where packets are encapsulated; recycled through the socket's queue.
    TLVBuffer m_sendBuf;
    // Where received packets are decapsulated; the tun device is given it.
    TLVBuffer m_recvBuf;
    IpsecEngineDrops m_drops;
    LifeGuard* m_guards;

    static IpsecDispatchDrops s_dispatchDrops;
};
