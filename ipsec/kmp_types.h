// Types shared by the ESP engine and the key management that drives it:
// the engine's events and their receiver, SPD selectors and policy ids.
//
// Contract:
// - IpsecEngineCallback::handleIpsecEvent is called synchronously from
//   inside an engine call, on the event-loop thread. The receiver may
//   delete the engine from inside kEventEspFailed (and the engine touches
//   nothing of its own afterwards); see ipsec/qx_engine.h for the rest.
// - The event's buffer belongs to the engine and lives for the call only.
#pragma once

#include <cstdint>

class TLVBuffer;

// Identifies the one SPD entry of an engine; 0 means none (and is what
// addSpdEntry returns on failure), so key management uses non-zero ids.
typedef uint32_t IpsecPolicyId;

// What an engine reports to its callback. The values are fixed; the gaps
// are numbers nothing uses.
enum IpsecEngineEvent {
    // An outgoing packet has no outbound SA (or cannot be carried as ESP)
    // and must travel over QXP; the buffer is the packet.
    kEventSendViaQxp = 0,
    // Keep-alives failed or the SAs ended; they are removed already. The
    // buffer is empty.
    kEventEspFailed = 2,
    // The peer answered over ESP, or needs no answer. The buffer is empty.
    kEventEspReady = 3,
    // An SPI asked for earlier is now reserved; never raised by the
    // user-space engine.
    kEventSpiReserved = 8,
};

// One SPD selector. Stored by the engine, used for no filtering. Addresses
// and masks in network order; the client fills only the destination.
struct IpsecSelector {
    uint32_t srcAddr;
    uint32_t srcMask;
    uint32_t reserved0[2];  // left zero
    uint32_t dstAddr;
    uint32_t dstMask;
    uint32_t reserved1;  // left zero
    uint32_t ifIndex;
    uint32_t flags;  // 1 in the gateway side's entries
};

// Keys of both SAs in one record, for engines that take them so (the
// gateway side's kernel path). Defined by key management.
struct IpsecSaParamKeys;

// Receives an engine's events.
class IpsecEngineCallback {
public:
    virtual ~IpsecEngineCallback() {}
    // policy: the engine's policy id, 0 when it has none. The result is
    // what the engine passes on to its own caller (see the event).
    virtual bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) = 0;
};
