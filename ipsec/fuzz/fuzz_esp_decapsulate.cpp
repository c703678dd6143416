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
#include "ipsec/tests/test_sa.h"

namespace {

IpsecQxSA* makeSa(int cipher, int hmac, int compr, uint32_t replay) {
    IpsecSaParams p{};
    p.cipherId = static_cast<uint8_t>(cipher);
    p.hmacId = static_cast<uint8_t>(hmac);
    p.comprId = static_cast<uint8_t>(compr);
    p.replay = replay;
    return new IpsecQxSA(kIpsecInbound, p, IpsecSA::allocateSpi(), kTestKeys, nullptr);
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
