// The payloads of the session's replies and notifications to the user
// interface: statistics (112), the stored configuration (113), and the
// stored configuration itself, built from the gateway's first 301.
//
// Contract: pure builders; any thread; nothing is logged. Every reply
// begins with group 200 attribute 1 (int32 status), as the user interface
// reads the first group 200.
#pragma once

#include <cstdint>

#include "foundation/tlv.h"

// What a statistics reply reports.
struct TunnelStatistics {
    uint32_t tunPacketsWritten = 0;  // attribute 1
    uint32_t tunPacketsRead = 0;     // 2
    uint32_t tunBytesWritten = 0;    // 3
    uint32_t tunBytesRead = 0;       // 4
    uint32_t rekeys = 0;             // 5: SA pairs installed so far
    uint32_t badPackets = 0;         // 8
    bool espMode = false;
    // The ids of the SAs in use (ESP mode only).
    unsigned cipherId = 0;
    unsigned hmacId = 0;
    unsigned comprId = 0;
    bool reconnecting = false;       // 15 is 0 while reconnecting
};

// Names of the ids of an ESP security association, as the statistics show
// them ("None" for an id no row names).
const char* TunnelCipherName(unsigned id);
const char* TunnelHmacName(unsigned id);
const char* TunnelComprName(unsigned id);

// A payload of only group 200 attribute 1 = status.
TLVMessage BuildStatusReply(unsigned int status);
// 110: status 0 and group 203 attribute 1 = the reason.
TLVMessage BuildDisconnectNotice(int reason);
// 112: status 0 and group 201 (attributes 1 to 10, the three mode texts,
// 15).
TLVMessage BuildInfoReply(const TunnelStatistics& stats);
// 113: the stored configuration followed by a group 200 whose status is 0
// when it holds group 1 and 1 otherwise.
TLVMessage BuildCfgReply(const TLVMessage& stored);
// The configuration kept for 113: group 200 with status 0, copies of the
// first groups 1 to 6 of the gateway's message, then group 11 with the
// gateway host (1), the proxy that reaches the gateway (2) and the session
// cookie (3), each only when it is not empty (null counts as empty).
TLVMessage BuildStoredConfig(const TLVMessage& received, const char* host, const char* vrxProxy,
                             const char* cookie);
