// The configuration a test gateway sends in its connect message: the
// client's tunnel address and netmask (group 1), include routes (group 3)
// and, when ESP is offered, the ESP parameters (group 8). Values in host
// order; the builder writes them as the wire wants them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tlv.h"

namespace kmprig {

struct EspOffer {
    bool offer = true;
    int cipher = 2;  // AES-128-CBC
    int hmac = 2;    // HMAC-SHA1-96
    int compr = 0;
    int port = -1;   // group 8 attribute 4; -1 = absent
    int64_t rekeyBytes = -1;  // attribute 5; -1 = absent
    int64_t lifetime = -1;    // attribute 6
    int64_t idle = -1;        // attribute 8
    int64_t retries = -1;     // attribute 9
    int64_t replay = -1;      // attribute 10
    int64_t copyTos = -1;     // attribute 11
};

struct GatewayConfig {
    uint32_t clientAddr = 0x0a4d0202;  // 10.77.2.2
    uint32_t netmask = 0xffffff00;
    // Include routes: {address, mask}.
    std::vector<std::pair<uint32_t, uint32_t>> routes = {{0x0a4d0000, 0xffff0000}};
    EspOffer esp;
};

// The message: groups 1, 3 and (with esp.offer) 8.
IpsecTlvMessage buildGatewayConfig(const GatewayConfig& config);

// Parses "key=value,key=value" options of an EspOffer (cipher, hmac,
// compr, port, rekeybytes, lifetime, idle, retries, replay, copytos, and
// "offer=0"); false with the bad key in *why.
bool parseEspOffer(const std::string& text, EspOffer* offer, std::string* why);

}  // namespace kmprig
