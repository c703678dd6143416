// IpsecSaParams: the parameters of one pair of ESP security associations,
// filled by the client tunnel from the gateway's group 8 and read by the
// ESP engine and the SAs. Plain data; zero it before filling it.
#pragma once

#include <cstdint>

struct IpsecSaParams {
    uint32_t reserved0[2];        // left zero
    uint32_t localAddr;           // IPv4, network order
    uint32_t remoteAddr;          // IPv4, network order; 0 = learn from the first valid packet
    uint16_t localPort;           // network order; 0 = let the system pick
    uint16_t remotePort;          // network order
    uint8_t cipherId;             // row of CryptoAlg
    uint8_t hmacId;               // row of HmacAlg
    uint8_t comprId;              // row of ComprAlg
    uint32_t rekeyInterval;       // seconds
    uint32_t lifetime;            // seconds
    uint32_t rekeyBytes;          // rekey byte limit
    uint8_t rekeyBytesAttr[4];    // group 8 attribute 5 as received
    uint32_t replay;              // non-zero: sequence numbers and replay window
    uint32_t attr7;               // group 8 attribute 7
    uint32_t copyTos;             // non-zero: outer TOS copied from the inner packet
    uint32_t idleSeconds;
    uint32_t keepAliveRetries;
    uint32_t flags;               // read only by the gateway side's kernel path
    uint32_t reserved1[4];        // left zero
};
