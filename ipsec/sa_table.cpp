// The inbound SA table and SPI reservation.
//
// Integer keys of DSHash share a stored hash when they differ only in bit
// 31, so the table is never trusted to tell such SPIs apart: lookups check
// the whole key of the entry they find, and allocation never reserves an
// SPI whose bit-31 sibling is in the table.
#include <arpa/inet.h>

#include <cstdint>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "ipsec/check.h"
#include "ipsec/esp.h"

DSHash g_inSaMap;

namespace {

void* const kReserved = reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFFFu));
const uint32_t kMinSpi = 256;  // 1..255 are reserved for IANA

int keyOf(uint32_t spi) { return static_cast<int>(spi); }

// The entry whose whole key is spi, or null.
DSHashItem* findEntry(uint32_t spi) {
    const int key = keyOf(spi);
    for (DSHashItem* it = g_inSaMap.getItem(key); it; it = it->next) {
        if (!it->keyIsChar && it->key.intKey == key)
            return it;
    }
    return nullptr;
}

// Whether spi or the SPI that differs from it in bit 31 has an entry.
bool spiTaken(uint32_t spi) {
    return g_inSaMap.getItem(keyOf(spi)) != nullptr ||
           g_inSaMap.getItem(keyOf(spi ^ 0x80000000u)) != nullptr;
}

bool spiUsable(uint32_t spi) { return ntohl(spi) >= kMinSpi; }

}  // namespace

IpsecSA* IpsecSA::lookupSA(uint32_t spi) {
    DSHashItem* it = findEntry(spi);
    if (!it || it->value == kReserved) {
        DS_LOG_REFUSED("ipsec", 50, "SA 0x%08X is not installed yet", spi);
        return nullptr;
    }
    return static_cast<IpsecSA*>(it->value);
}

bool IpsecSA::isInstalled(const IpsecSA* sa) {
    DSHashItem* it = findEntry(sa->spi());
    return it && it->value == sa;
}

void IpsecSA::installSA(IpsecSA* sa) {
    DS_LOG("ipsec", 50, "installSA 0x%08X", sa->spi());
    DSHashItem* it = findEntry(sa->spi());
    IPSEC_CHECK(it && it->value == kReserved);
    DSHash::updateValue(it, sa);
}

void IpsecSA::uninstallSA(IpsecSA* sa) {
    DS_LOG("ipsec", 50, "uninstallSA 0x%08X", sa->spi());
    if (findEntry(sa->spi()))
        g_inSaMap.remove(keyOf(sa->spi()));
}

uint32_t IpsecSA::allocateSpi() {
    uint32_t cand = 0;
    // Drawn until it is a valid SPI; without random bytes there is none.
    do {
        if (!g_cryptoRandom.getBytes(reinterpret_cast<uint8_t*>(&cand), sizeof cand))
            return 0;
    } while (!spiUsable(cand));
    for (;;) {
        bool taken = spiTaken(cand);
        if (!taken && spiUsable(cand))
            break;
        if (taken)
            DS_LOG("ipsec", 50, "allocateSpi - 0x%08X is in use", cand);
        if (cand == 0xFFFFFFFFu)
            return 0;
        ++cand;
    }
    g_inSaMap.insert(keyOf(cand), kReserved);
    DS_LOG("ipsec", 50, "allocateSpi => 0x%08X", cand);
    return cand;
}

void IpsecSA::deallocateSpi(uint32_t spi) {
    DS_LOG("ipsec", 50, "deallocateSpi 0x%08X", spi);
    DSHashItem* it = findEntry(spi);
    IPSEC_CHECK(it && it->value == kReserved);
    g_inSaMap.remove(keyOf(spi));
}
