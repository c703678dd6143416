/*
 * Turns a GatewayConfig into the TLV connect message a test gateway sends, and turns the --offer
 * text into an EspOffer. The builder writes groups 1 and 3 from the address, netmask and routes,
 * then adds the ESP group only when offer is set, leaving out each optional attribute whose value
 * is negative. parseEspOffer only overwrites the fields named in the text, so the defaults set in
 * EspOffer stay in place for any key that is not given.
 */
#include "tests/kmp_rig/gateway_config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ipsec/kmp.h"

namespace kmprig {

IpsecTlvMessage buildGatewayConfig(const GatewayConfig& c) {
    IpsecTlvMessage msg;
    msg.addGroup(CFG_GRP_IP);
    msg.addInt32(CFG_IP_ADDR, c.clientAddr);
    msg.addInt32(CFG_IP_NETMASK, c.netmask);
    msg.addGroup(CFG_GRP_ROUTES);
    // Each route value is the address then the mask, 4 bytes each in network order, e.g.
    // {0x0a4d0000, 0xffff0000} becomes 0a 4d 00 00 ff ff 00 00.
    for (const auto& r : c.routes) {
        unsigned char v[8];
        const uint32_t a = htonl(r.first), m = htonl(r.second);
        std::memcpy(v, &a, 4);
        std::memcpy(v + 4, &m, 4);
        msg.addValue(CFG_ROUTES_INCLUDE, sizeof v, v);
    }
    const EspOffer& e = c.esp;
    // With offer=0 the message ends after groups 1 and 3, so the client gets no ESP parameters.
    if (!e.offer)
        return msg;
    msg.addGroup(KMP_GRP_ESP_PARAMS);
    msg.addInt8(KMP_ESP_CIPHER, static_cast<unsigned char>(e.cipher));
    msg.addInt8(KMP_ESP_HMAC, static_cast<unsigned char>(e.hmac));
    msg.addInt8(KMP_ESP_COMPR, static_cast<unsigned char>(e.compr));
    if (e.port >= 0)
        msg.addInt16(KMP_ESP_PORT, static_cast<unsigned short>(e.port));
    if (e.rekeyBytes >= 0)
        msg.addInt32(KMP_ESP_REKEY_BYTES, static_cast<unsigned int>(e.rekeyBytes));
    const struct {
        unsigned short attr;
        int64_t value;
    } ints[] = {{KMP_ESP_LIFETIME, e.lifetime}, {KMP_ESP_IDLE, e.idle},
                {KMP_ESP_RETRIES, e.retries},   {KMP_ESP_REPLAY, e.replay},
                {KMP_ESP_COPY_TOS, e.copyTos}};
    // Negative means absent; only values of 0 or more are written, cast to 32 bits.
    for (const auto& i : ints) {
        if (i.value >= 0)
            msg.addInt32(i.attr, static_cast<unsigned int>(i.value));
    }
    return msg;
}

// Empty text is accepted and changes nothing. Values go through strtoll with base 0, so "0x10"
// reads as hex and "010" as octal, and text after the number is ignored; e.g. "cipher=3,offer=0"
// sets cipher 3 and offer false.
bool parseEspOffer(const std::string& text, EspOffer* o, std::string* why) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(pos, end - pos);
        // After the last item pos lands past the end and the loop stops; an empty item between two
        // commas has no '=' and fails with an empty why.
        pos = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            *why = item;
            return false;
        }
        const std::string key = item.substr(0, eq);
        const long long v = std::strtoll(item.c_str() + eq + 1, nullptr, 0);
        if (key == "offer") o->offer = v != 0;
        else if (key == "cipher") o->cipher = static_cast<int>(v);
        else if (key == "hmac") o->hmac = static_cast<int>(v);
        else if (key == "compr") o->compr = static_cast<int>(v);
        else if (key == "port") o->port = static_cast<int>(v);
        else if (key == "rekeybytes") o->rekeyBytes = v;
        else if (key == "lifetime") o->lifetime = v;
        else if (key == "idle") o->idle = v;
        else if (key == "retries") o->retries = v;
        else if (key == "replay") o->replay = v;
        else if (key == "copytos") o->copyTos = v;
        else {
            *why = key;
            return false;
        }
    }
    return true;
}

}  // namespace kmprig
