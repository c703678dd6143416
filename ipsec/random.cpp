// The process-wide random pool over OpenSSL's generator.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/log.h"
#include "ipsec/crypto.h"

// Shared by every caller in the process: getBytes draws small requests from its pool, and larger
// ones go straight to getRandom.
CryptoRandom g_cryptoRandom;

CryptoRandom::CryptoRandom() : m_pool{}, m_seeded(false), m_left(0) {}

CryptoRandom::~CryptoRandom() { OPENSSL_cleanse(m_pool, sizeof m_pool); }

// Seeds OpenSSL from /dev/urandom on the first call only, then fills out with RAND_bytes. Returns
// false on a failed open, a short or failed read, or a failed RAND_bytes.
bool CryptoRandom::getRandom(uint8_t* out, size_t len) {
    if (!m_seeded) {
        // Set first: a failed seeding is not tried again.
        m_seeded = true;
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            DS_LOG("ipsec", 10, "Open /dev/urandom failed");
            return false;
        }
        uint8_t seed[kPoolSize];
        ssize_t n;
        // Only EINTR is retried; a short read fails the size check below.
        do {
            n = read(fd, seed, sizeof seed);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof seed)) {
            DS_LOG("ipsec", 10, "Read /dev/urandom failed");
            close(fd);
            OPENSSL_cleanse(seed, sizeof seed);
            return false;
        }
        RAND_seed(seed, sizeof seed);
        OPENSSL_cleanse(seed, sizeof seed);
        close(fd);
    }
    // RAND_bytes takes an int length, so a len above INT_MAX is refused instead of being
    // truncated.
    if (len > INT_MAX || RAND_bytes(out, static_cast<int>(len)) != 1) {
        DS_LOG("ipsec", 10, "RAND_bytes failed");
        return false;
    }
    return true;
}

// Bytes come from the unused tail of m_pool, which is refilled whole when fewer than len remain.
// For example, with m_left 10 and len 16, the 10 leftover bytes are overwritten and 16 come from a
// fresh pool.
bool CryptoRandom::getBytes(uint8_t* out, size_t len) {
    if (len > kPoolSize)
        return getRandom(out, len);
    if (m_left < len) {
        if (!getRandom(m_pool, kPoolSize))
            return false;
        m_left = kPoolSize;
    }
    // The unused bytes are the last m_left of the pool, so consumption moves forward from the
    // start.
    uint8_t* from = m_pool + (kPoolSize - m_left);
    std::memcpy(out, from, len);
    // Handed-out bytes (keys, SPIs, IVs) do not stay behind in the pool.
    OPENSSL_cleanse(from, len);
    m_left -= static_cast<uint32_t>(len);
    return true;
}
