// Reading and vetting the gateway's ESP offer.
#include "ipsec/esp_offer.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/bigendian.h"
#include "ipsec/compr.h"
#include "ipsec/crypto.h"
#include "ipsec/kmp.h"

namespace {

// The attribute's value when it is present with exactly this width.
enum class Read { kAbsent, kOk, kBadWidth };

// Looks up only the first value of attr in group 8. A value whose length differs from width is
// reported as kBadWidth without copying anything, so out is written only on kOk.
Read readBytes(const IpsecTlvMessage& msg, unsigned short attr, unsigned width, uint8_t* out) {
    const TLVAttr* a = msg.firstValue(KMP_GRP_ESP_PARAMS, attr);
    if (!a)
        return Read::kAbsent;
    if (msg.getLength(a) != width)
        return Read::kBadWidth;
    msg.getValue(a, out, width);
    return Read::kOk;
}

// Decodes the four bytes as big-endian only on kOk. On kAbsent or kBadWidth *out keeps its earlier
// value, which lets the caller's defaults stand.
Read readU32(const IpsecTlvMessage& msg, unsigned short attr, uint32_t* out) {
    uint8_t b[4];
    const Read r = readBytes(msg, attr, 4, b);
    if (r == Read::kOk)
        *out = DSGetBE32(b);
    return r;
}

bool cipherAllowed(int id) {
    return id == 2 || id == 5;  // AES-128-CBC, AES-256-CBC
}

bool hmacAllowed(int id) {
    return id == 1 || id == 2;  // HMAC-MD5-96, HMAC-SHA1-96
}

}  // namespace

// Zeroing first means every field not set below starts at 0, including lifetime, rekeyBytes, attr7
// and copyTos.
void IpsecDefaultSaParams(IpsecSaParams& p) {
    std::memset(&p, 0, sizeof p);
    p.replay = 1;
    p.idleSeconds = 5;
    p.keepAliveRetries = 5;
}

bool IpsecReadEspOffer(const IpsecTlvMessage& msg, IpsecSaParams& p, uint16_t* espPort,
                       const char** why) {
    if (!msg.getGroup(KMP_GRP_ESP_PARAMS)) {
        *why = "no ESP parameters";
        return false;
    }
    uint8_t ids[3];
    // ids[attr - 1] relies on the cipher, HMAC and compression attributes being numbered 1, 2 and
    // 3 in a row. All three must be present and exactly one byte wide.
    for (unsigned short attr = KMP_ESP_CIPHER; attr <= KMP_ESP_COMPR; ++attr) {
        if (readBytes(msg, attr, 1, &ids[attr - 1]) != Read::kOk) {
            *why = "cipher, HMAC or compression id missing or not one byte";
            return false;
        }
    }
    if (ids[0] >= CryptoAlg::kAlgCount || ids[1] >= HmacAlg::kAlgCount ||
        ids[2] >= ComprAlg::kAlgCount) {
        *why = "cipher, HMAC or compression id outside its table";
        return false;
    }
    if (!cipherAllowed(ids[0]) || !hmacAllowed(ids[1])) {
        *why = "only AES-CBC with an HMAC is accepted";
        return false;
    }
    p.cipherId = ids[0];
    p.hmacId = ids[1];
    p.comprId = ids[2];

    uint8_t port[2];
    Read r = readBytes(msg, KMP_ESP_PORT, 2, port);
    // An absent port is accepted and leaves *espPort as the caller set it. A present port of 0 is
    // refused. The two bytes are copied unchanged, so *espPort stays in network order.
    if (r == Read::kBadWidth || (r == Read::kOk && port[0] == 0 && port[1] == 0)) {
        *why = "ESP port not two bytes or zero";
        return false;
    }
    if (r == Read::kOk)
        std::memcpy(espPort, port, 2);

    // The raw four bytes are kept in rekeyBytesAttr and decoded into rekeyBytes. When the
    // attribute is absent, both keep their defaults.
    r = readBytes(msg, KMP_ESP_REKEY_BYTES, 4, p.rekeyBytesAttr);
    if (r == Read::kBadWidth) {
        *why = "rekey byte limit not four bytes";
        return false;
    }
    if (r == Read::kOk)
        p.rekeyBytes = DSGetBE32(p.rekeyBytesAttr);

    // Lifetime is read into a local so that the check below can write p.lifetime and
    // p.rekeyInterval together. Without that check, rekeyInterval would be overwritten by the
    // default lifetime even when the gateway sends none.
    uint32_t lifetime = p.lifetime;
    struct {
        unsigned short attr;
        uint32_t* field;
    } const ints[] = {
        {KMP_ESP_LIFETIME, &lifetime},         {KMP_ESP_ATTR7, &p.attr7},
        {KMP_ESP_IDLE, &p.idleSeconds},        {KMP_ESP_RETRIES, &p.keepAliveRetries},
        {KMP_ESP_REPLAY, &p.replay},           {KMP_ESP_COPY_TOS, &p.copyTos},
    };
    for (const auto& i : ints) {
        // Stops at the first attribute of the wrong width, so the fields read before it have
        // already been overwritten.
        if (readU32(msg, i.attr, i.field) == Read::kBadWidth) {
            *why = "an integer ESP parameter is not four bytes";
            return false;
        }
    }
    if (msg.firstValue(KMP_GRP_ESP_PARAMS, KMP_ESP_LIFETIME)) {
        p.lifetime = lifetime;
        p.rekeyInterval = lifetime;
    }
    // Checked after reading, so only an explicit 0 from the gateway fails: the default is 1.
    if (!p.replay) {
        *why = "replay protection is required";
        return false;
    }
    return true;
}

bool IpsecKeyMaterialCovers(const IpsecSaParams& p, uint32_t keyLength) {
    // The sum is taken in 64 bits so it cannot wrap. For example, an HMAC-SHA1 row adds 20 bytes
    // to the cipher's key length.
    const uint64_t need = static_cast<uint64_t>(CryptoAlg::alg(p.cipherId).keyLength) +
                          HmacAlg::alg(p.hmacId).keyLength;
    return keyLength >= need;
}
