// AdapterIpConfig: the part of the gateway's configuration message that the
// tun device uses, and ParseAdapterIpConfig, which reads it.
//
// Groups read (all addresses 4 raw bytes, kept in network byte order):
//   group 1 attribute 1 client address (required), 2 netmask, 3 gateway
//   group 2 (required) attribute 1 DNS servers, 2 domain text
//   group 4 attribute 1 WINS servers
//   group 6 attribute 2 the gateway's tunnel MTU (int32)
// Contract: the message comes from the gateway and is checked against its
// limits: an address value must be exactly 4 bytes (a required one of
// another width fails the parse; a server of another width is skipped),
// the MTU is clamped to 576..65535. `domain` points into the message and
// lives as long as its bytes. Logs with the tag "adapter".
#pragma once

#include <cstdint>

class TLVMessage;

struct AdapterIpConfig {
    static const int kMaxServers = 10;
    static const uint32_t kDefaultVrxMtu = 1400;

    uint32_t clientAddr = 0;
    uint32_t netmask = 0xffffffffu;
    uint32_t gateway = 0;
    uint32_t dns[kMaxServers] = {};
    int dnsCount = 0;
    uint32_t wins[kMaxServers] = {};
    int winsCount = 0;
    const char* domain = nullptr;
    uint32_t vrxTunMtu = kDefaultVrxMtu;
};

// Fills config from msg; false (logged) when a required group or value is
// missing or malformed.
bool ParseAdapterIpConfig(TLVMessage const& msg, AdapterIpConfig& config);
