// The gateway's configuration as the session reads it, from any bytes that
// form a TLV message: the parse keeps to its limits (at most ten servers,
// routes of exactly 8 bytes, suffixes that are host names only), the
// comparison of a reconnect is symmetric and holds for the message itself,
// and the stored configuration built from it reads back.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/tlv.h"
#include "session/dns_name.h"
#include "session/gateway_config.h"
#include "session/session_replies.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The harness's usual configuration, as a fixed stored one.
TLVMessage storedConfig() {
    TLVMessage m;
    const unsigned char client[4] = {10, 77, 0, 2}, mask[4] = {255, 255, 255, 255};
    const unsigned char route[8] = {10, 77, 0, 0, 255, 255, 0, 0};
    m.addGroup(1);
    m.addValue(1, 4, client);
    m.addValue(2, 4, mask);
    m.addGroup(2);
    m.addString(2, "intra.test");
    m.addGroup(3);
    m.addInt8(1, 0);
    m.addInt8(2, 1);
    m.addValue(3, 8, route);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    // The suffix splitter on the raw text.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    for (const std::string& t : SplitDnsSuffixes(text.c_str()))
        check(!t.empty() && t.size() <= text.size());

    TLVBuffer bytes(data, static_cast<unsigned>(size));
    TLVMessage msg;
    if (!msg.setPacket(bytes))
        return 0;
    GatewayConfig cfg;
    std::string why;
    if (ParseGatewayConfig(msg, &cfg, &why)) {
        check(cfg.dnsServers.size() <= GatewayConfig::kMaxServers);
        check(cfg.winsServers.size() <= GatewayConfig::kMaxServers);
        for (uint32_t s : cfg.dnsServers)
            check(s != 0xffffffffu);
        for (const std::string& s : cfg.dnsSuffixes)
            check(isValidDnsName(s.c_str()));
        check((cfg.includes.size() + cfg.excludes.size()) * 8 <= size);
    } else {
        check(!why.empty());
    }
    static const TLVMessage stored = storedConfig();
    check(GatewayConfigUnchanged(msg, msg));
    check(GatewayConfigUnchanged(stored, msg) == GatewayConfigUnchanged(msg, stored));
    TLVMessage kept = BuildStoredConfig(msg, "gw.qx.test", nullptr, "DSID=x");
    check(GatewayConfigUnchanged(kept, msg));
    TLVMessage reply;
    check(reply.setPacket(BuildCfgReply(kept).getPacket()));
    return 0;
}
