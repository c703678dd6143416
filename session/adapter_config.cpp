/*
 * Reads the tun device's part of the gateway's configuration message into an AdapterIpConfig. The
 * MTU comes from group 6 and is clamped. Group 1 supplies the required client address with an
 * optional netmask and gateway. The DNS group is required and supplies the domain text and the
 * servers; the WINS servers are optional. Every address goes through readAddr, which accepts
 * exactly 4 bytes, and readServers filters and caps the server lists. The config is reset first,
 * so a value that is not found keeps its default.
 */
#include "session/adapter_config.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/tlv.h"
#include "session/ip4_text.h"

namespace {

const char kTag[] = "adapter";

enum : unsigned short {
    kGroupIp = 1,
    kGroupDns = 2,
    kGroupWins = 4,
    kGroupInfo = 6,
};
// kAttrDomain and kAttrMtu share the value 2; they are looked up in different groups, DNS and
// info.
const unsigned short kAttrServer = 1, kAttrDomain = 2, kAttrMtu = 2;
const unsigned kMinTunMtu = 576, kMaxTunMtu = 65535;

bool readAddr(TLVMessage const& msg, TLVAttr const* attr, uint32_t* out) {
    if (!attr || msg.getLength(attr) != 4)
        return false;
    msg.getValue(attr, reinterpret_cast<unsigned char*>(out), 4);
    return true;
}

// Takes up to kMaxServers attribute-1 values of the group, skipping
// 0.0.0.0, 255.255.255.255 and values that are not 4 bytes.
int readServers(TLVMessage const& msg, TLVGroup const* group, uint32_t* out, const char* what) {
    int n = 0;
    for (TLVAttr const* a = msg.firstValue(group, kAttrServer);
         a && n < AdapterIpConfig::kMaxServers; a = msg.nextValue(group, a, kAttrServer)) {
        uint32_t addr;
        // A value that is not 4 bytes, or is all zero or all ones, is skipped without counting
        // toward kMaxServers.
        if (!readAddr(msg, a, &addr) || addr == 0 || addr == 0xffffffffu)
            continue;
        DS_LOG(kTag, 30, "VRX get %s server %u.%u.%u.%u", what, QX_IP4(addr));
        out[n++] = addr;
    }
    return n;
}

}  // namespace

bool ParseAdapterIpConfig(TLVMessage const& msg, AdapterIpConfig& config) {
    config = AdapterIpConfig();

    unsigned int mtu;
    if (msg.getInt32(kGroupInfo, kAttrMtu, mtu)) {
        // Example: 300 becomes 576 and 70000 becomes 65535, each with a log line; 1400 passes
        // unchanged.
        unsigned int forced = mtu < kMinTunMtu ? kMinTunMtu : mtu > kMaxTunMtu ? kMaxTunMtu : mtu;
        if (forced != mtu)
            DS_LOG(kTag, 20, "received vrxTunMtu %u, forcing it to %u", mtu, forced);
        config.vrxTunMtu = forced;
    } else {
        DS_LOG(kTag, 50, "VRX MTU is not received");
    }

    TLVGroup const* ip = msg.getGroup(kGroupIp);
    if (!ip) {
        DS_LOG(kTag, 10, "getGroup failed");
        return false;
    }
    if (!readAddr(msg, msg.firstValue(ip, 1), &config.clientAddr)) {
        DS_LOG(kTag, 10, "getAttr failed");
        return false;
    }
    // Netmask and gateway are optional, but one that is present must be exactly 4 bytes or the
    // whole parse fails.
    TLVAttr const* mask = msg.firstValue(ip, 2);
    TLVAttr const* gw = msg.firstValue(ip, 3);
    if ((mask && !readAddr(msg, mask, &config.netmask)) ||
        (gw && !readAddr(msg, gw, &config.gateway))) {
        DS_LOG(kTag, 10, "getAttr failed: an address is not 4 bytes");
        return false;
    }

    TLVGroup const* dns = msg.getGroup(kGroupDns);
    if (dns)
        config.domain = msg.getString(msg.firstValue(dns, kAttrDomain));
    if (!dns) {
        DS_LOG(kTag, 10, "getGroup DNS failed");
        return false;
    }
    config.dnsCount = readServers(msg, dns, config.dns, "DNS");

    TLVGroup const* wins = msg.getGroup(kGroupWins);
    if (!wins) {
        DS_LOG(kTag, 30, "getGroup WINS: no WINS server defined.");
        return true;
    }
    config.winsCount = readServers(msg, wins, config.wins, "WINS");
    return true;
}
