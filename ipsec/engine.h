// IpsecImpl, the SPD/SAD interface that key management drives, and
// IpsecEngine, its base implementation: packet counters, the tun device and
// the engine callback. The engine actually created is IpsecQxEngine
// (ipsec/qx_engine.h).
//
// Contract:
// - Event-loop thread only; nothing here is locked.
// - The engine owns neither its callback nor its tun device. While it holds
//   a tun device it is that device's adapter callback; deleting the engine
//   (always through IpsecEngine, IpsecImpl has no public destructor) takes
//   the callback away from the device again.
// - SPIs are the 4 bytes that stand first in an ESP packet, held in a
//   uint32_t without byte swapping.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "ipsec/kmp_types.h"
#include "ipsec/sa_params.h"
#include "ipsec/tun_adapter.h"

class IpsecSA;
class TLVBuffer;
class TLVMessage;

// The SPD/SAD interface. Slot order is part of the contract with key
// management; do not reorder.
class IpsecImpl {
public:
    // The one SPD entry: returns the policy id, 0 on failure.
    virtual IpsecPolicyId addSpdEntry(IpsecPolicyId policy, const IpsecSelector* selectors,
                                      size_t count, IpsecSaParams& params) = 0;
    virtual bool removeSpdEntry(IpsecPolicyId policy) = 0;
    // True when the entry exists with this id.
    virtual bool checkSpdEntry(IpsecPolicyId policy) = 0;
    // Installs a pair of SAs: inbound with our SPI and keys, outbound with
    // the peer's. keys: cipher key followed by HMAC key, as long as the
    // ids of params require (the caller has checked both).
    virtual bool addSadEntry(IpsecPolicyId policy, const IpsecSaParams& params, uint32_t spiIn,
                             const uint8_t* keysIn, uint32_t spiOut, const uint8_t* keysOut) = 0;
    // For engines whose keys come in one record; the user-space engine has
    // none and returns false.
    virtual bool addSadEntry(IpsecPolicyId, const IpsecSaParams&, const IpsecSaParamKeys&) {
        return false;
    }
    virtual bool removeSadEntry(IpsecPolicyId policy) = 0;
    virtual bool removeAllEntries() = 0;
    // A free inbound SPI, reserved at once; 0 when none (errno EINPROGRESS
    // would mean "later, as kEventSpiReserved", which this engine never
    // does: it sets errno to ENOSPC with a 0).
    virtual uint32_t reserveSpi(const TLVMessage* msg) = 0;
    // Gives back a reservation that never became an SA.
    virtual void releaseSpi(uint32_t spi) = 0;

protected:
    ~IpsecImpl() {}
};

// The engine's packet counters (u32, wrapping). Only the gateway side
// resets the two "since rekey" counters.
struct IpsecEngineCounters {
    uint32_t espBytesSent;
    uint32_t innerBytesSent;
    uint32_t innerBytesSentSinceRekey;
    uint32_t packetsSent;
    uint32_t espBytesReceived;
    uint32_t innerBytesReceived;
    uint32_t innerBytesReceivedSinceRekey;
    uint32_t packetsReceived;
};

class IpsecEngine : public IpsecImpl, public IpsecTunAdapterCallback {
public:
    explicit IpsecEngine(IpsecEngineCallback* callback);
    // Takes the engine away from its tun device.
    ~IpsecEngine() override;
    IpsecEngine(const IpsecEngine&) = delete;
    IpsecEngine& operator=(const IpsecEngine&) = delete;

    uint32_t reserveSpi(const TLVMessage* msg) override;
    void releaseSpi(uint32_t spi) override;

    // A packet read from the tun device (or a keep-alive of the engine's
    // own). Default: accepted and dropped.
    bool receiveFromTun(TLVBuffer& packet, bool keepAlive) override;
    // Writes a received inner packet to the tun device. Default: dropped.
    virtual bool sendToTun(TLVBuffer& packet);
    // The rekey byte limit of the policy, 0 without one.
    virtual uint32_t checkRekeyBytes() = 0;
    virtual void deleteSA(uint32_t spi);
    // A datagram for one of this engine's inbound SAs (see
    // IpsecQxEngine::dispatchUdp). Default: refused.
    virtual bool receiveFromUdp(TLVBuffer& datagram, IpsecSA* sa, const sockaddr_in& from);
    // The peer's address changed (a NAT re-mapping seen by the gateway
    // side): only where datagrams go changes; SAs, sequence numbers,
    // windows and timers stay. False when the engine cannot take it.
    virtual bool updatePeerAddress(const sockaddr_in& peer);

    // The new device, when not null, gets the engine as its callback; the
    // old one loses it.
    void setTunAdapter(IpsecTunAdapter* tun);
    IpsecTunAdapter* getTunAdapter() const { return m_tun; }
    void setEngineCallback(IpsecEngineCallback* callback) { m_callback = callback; }
    IpsecEngineCallback* getEngineCallback() const { return m_callback; }

    const IpsecEngineCounters& counters() const { return m_counters; }
    // The gateway side's rekey-by-bytes bookkeeping.
    void resetRekeyCounters();

protected:
    IpsecEngineCallback* m_callback;
    IpsecTunAdapter* m_tun;
    IpsecEngineCounters m_counters;
};
