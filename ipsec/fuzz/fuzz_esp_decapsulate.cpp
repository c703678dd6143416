// libFuzzer target: decapsulate on fixed inbound SAs. The first input byte
// picks the SA (bits 0-1) and whether the packet's SPI is set to the SA's
// (bit 2, as the engine's lookup guarantees); the rest is the datagram.
// The SAs without cipher and HMAC let the fuzzer reach padding, next
// header and both decompressors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ipsec/esp.h"

namespace {

const uint8_t kKeys[64] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f};

IpsecQxSA* makeSa(int cipher, int hmac, int compr, uint32_t replay) {
    IpsecSaParams p{};
    p.cipherId = static_cast<uint8_t>(cipher);
    p.hmacId = static_cast<uint8_t>(hmac);
    p.comprId = static_cast<uint8_t>(compr);
    p.replay = replay;
    return new IpsecQxSA(kIpsecInbound, p, IpsecSA::allocateSpi(), kKeys, nullptr);
}

IpsecQxSA** sas() {
    static IpsecQxSA* s[4] = {makeSa(2, 2, 0, 1), makeSa(0, 0, 1, 1), makeSa(0, 0, 2, 0),
                              makeSa(5, 1, 2, 1)};
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    IpsecQxSA* sa = sas()[data[0] & 3];
    std::vector<uint8_t> pkt(data + 1, data + size);
    if ((data[0] & 4) && pkt.size() >= 4) {
        uint32_t spi = sa->spi();
        memcpy(pkt.data(), &spi, 4);
    }
    if (data[0] & 8) {
        TLVBuffer buf;
        if (!pkt.empty())
            buf.append(pkt.data(), static_cast<unsigned>(pkt.size()));
        sa->decapsulate(buf);
    } else {
        std::vector<uint8_t> out(IpsecQxSA::kEspBufferSize);
        sa->decapsulate(out.data(), pkt.data(), pkt.size(), out.size());
    }
    return 0;
}
