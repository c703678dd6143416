// The gateway's configuration as the tun device reads it, from any bytes
// that form a TLV message: nothing is read outside an attribute, and what
// is taken stays within its limits.
#include <cstdint>
#include <cstring>

#include "foundation/tlv.h"
#include "session/adapter_config.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    TLVBuffer bytes(data, static_cast<unsigned>(size));
    TLVMessage msg;
    if (!msg.setPacket(bytes))
        return 0;
    AdapterIpConfig config;
    if (!ParseAdapterIpConfig(msg, config))
        return 0;
    check(config.vrxTunMtu >= 576 && config.vrxTunMtu <= 65535);
    check(config.dnsCount >= 0 && config.dnsCount <= AdapterIpConfig::kMaxServers);
    check(config.winsCount >= 0 && config.winsCount <= AdapterIpConfig::kMaxServers);
    for (int i = 0; i < config.dnsCount; ++i)
        check(config.dns[i] != 0 && config.dns[i] != 0xffffffffu);
    if (config.domain)
        check(strlen(config.domain) < size);
    return 0;
}
