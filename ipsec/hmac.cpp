// The HMAC table, the full HMAC functions and the HMAC key of an SA.
#include <openssl/crypto.h>

#include <cstring>

#include "ipsec/check.h"
#include "ipsec/crypto.h"
#include "ipsec/digest.h"

// keyStates and keyedDigest move kDigestStateSize bytes in and out of the state arrays, so those
// arrays must be at least that large.
static_assert(sizeof(HmacState::inner) >= kDigestStateSize, "HMAC state room");

namespace {

// Rows are indexed by the wire id. Row 0 has no function and no key. MD5 uses a 16-byte key and
// SHA1 a 20-byte key, and both truncate to a 12-byte ICV.
const HmacAlg kHmacTable[HmacAlg::kAlgCount] = {
    {0, 0, nullptr},
    {16, 12, ds_hmac_md5},
    {20, 12, ds_hmac_sha1},
};

DigestKind kindOf(const HmacAlg& alg) {
    // Any row other than MD5, the null row included, maps to SHA1. prepare, hmac and verify test
    // alg.hmac before relying on this.
    return alg.hmac == ds_hmac_md5 ? DigestKind::kMd5 : DigestKind::kSha1;
}

// Inner and outer keyed states (RFC 2104 steps 1 and 2).
void keyStates(DigestKind kind, const uint8_t* key, size_t keyLen, HmacState& st) {
    uint8_t block[kDigestBlock] = {0};
    // A key longer than one block is first hashed, and the digest is zero-padded to the block. A
    // shorter key is zero-padded directly. A zero-length key gives an all-zero block.
    if (keyLen > kDigestBlock) {
        uint8_t tmp[kDigestStateSize];
        digestInit(kind, tmp);
        digestUpdate(kind, tmp, key, keyLen);
        digestFinal(kind, tmp, block);
    } else if (keyLen) {
        std::memcpy(block, key, keyLen);
    }
    uint8_t pad[kDigestBlock];
    for (size_t i = 0; i < kDigestBlock; ++i)
        pad[i] = block[i] ^ 0x36;
    // Only the states after absorbing key^0x36 and key^0x5c are kept. Each packet then costs the
    // data plus one digest-sized outer update, not two key blocks.
    digestInit(kind, st.inner);
    digestUpdate(kind, st.inner, pad, sizeof pad);
    for (size_t i = 0; i < kDigestBlock; ++i)
        pad[i] = block[i] ^ 0x5c;
    digestInit(kind, st.outer);
    digestUpdate(kind, st.outer, pad, sizeof pad);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
}

// H(outer ‖ H(inner ‖ data)) from prepared states; the copies are wiped.
void keyedDigest(DigestKind kind, const HmacState& st, const uint8_t* data, size_t len,
                 uint8_t* out) {
    alignas(8) uint8_t work[kDigestStateSize];
    uint8_t innerDigest[kDigestMaxLength];
    // The work buffer is a copy so that the prepared states stay const and can be reused for every
    // packet.
    std::memcpy(work, st.inner, sizeof work);
    digestUpdate(kind, work, data, len);
    digestFinal(kind, work, innerDigest);
    std::memcpy(work, st.outer, sizeof work);
    digestUpdate(kind, work, innerDigest, digestLength(kind));
    digestFinal(kind, work, out);
}

void fullHmac(DigestKind kind, const uint8_t* data, size_t dataLen, const uint8_t* key,
              size_t keyLen, uint8_t* digest) {
    HmacState st;
    keyStates(kind, key, keyLen, st);
    keyedDigest(kind, st, data, dataLen, digest);
    // The one-off keyed states are wiped before returning.
    OPENSSL_cleanse(&st, sizeof st);
}

}  // namespace

void ds_hmac_md5(const uint8_t* data, size_t dataLen, const uint8_t* key, size_t keyLen,
                 uint8_t* digest) {
    fullHmac(DigestKind::kMd5, data, dataLen, key, keyLen, digest);
}

void ds_hmac_sha1(const uint8_t* data, size_t dataLen, const uint8_t* key, size_t keyLen,
                  uint8_t* digest) {
    fullHmac(DigestKind::kSha1, data, dataLen, key, keyLen, digest);
}

const HmacAlg& HmacAlg::null() { return kHmacTable[0]; }
const HmacAlg& HmacAlg::md5() { return kHmacTable[1]; }
const HmacAlg& HmacAlg::sha1() { return kHmacTable[2]; }

const HmacAlg& HmacAlg::alg(int n) {
    // An id outside the table fails the check instead of indexing past kHmacTable.
    IPSEC_CHECK(n >= 0 && n < kAlgCount);
    return kHmacTable[n];
}

HmacKey::HmacKey(int id, const uint8_t* key) : HmacKey(HmacAlg::alg(id), key) {}

// key must hold alg.keyLength bytes. The null row copies nothing and leaves the states zeroed.
HmacKey::HmacKey(const HmacAlg& alg, const uint8_t* key) : m_alg(&alg), m_key{}, m_state{} {
    IPSEC_CHECK(alg.keyLength <= kMaxKeyLength);
    if (alg.keyLength)
        std::memcpy(m_key, key, alg.keyLength);
    prepare();
}

// The prepared states are copied along with the key, so the copy needs no second prepare.
HmacKey::HmacKey(const HmacKey& other) : m_alg(other.m_alg), m_state(other.m_state) {
    std::memcpy(m_key, other.m_key, sizeof m_key);
}

HmacKey& HmacKey::operator=(const HmacKey& other) {
    if (this != &other) {
        m_alg = other.m_alg;
        std::memcpy(m_key, other.m_key, sizeof m_key);
        m_state = other.m_state;
    }
    return *this;
}

HmacKey::~HmacKey() {
    OPENSSL_cleanse(m_key, sizeof m_key);
    OPENSSL_cleanse(&m_state, sizeof m_state);
}

// With the null row there is nothing to prepare, and m_state stays zero.
void HmacKey::prepare() {
    if (m_alg->hmac)
        keyStates(kindOf(*m_alg), m_key, m_alg->keyLength, m_state);
}

void HmacKey::digest(uint8_t* out, const uint8_t* data, size_t len) const {
    keyedDigest(kindOf(*m_alg), m_state, data, len, out);
}

void HmacKey::hmac(uint8_t* out, const uint8_t* data, size_t len) const {
    if (!m_alg->hmac)
        return;
    uint8_t full[kDigestMaxLength];
    digest(full, data, len);
    // Only the first icvLength bytes are written (12 for both rows). The full digest is wiped
    // afterwards.
    std::memcpy(out, full, m_alg->icvLength);
    OPENSSL_cleanse(full, sizeof full);
}

bool HmacKey::verify(const uint8_t* icv, const uint8_t* data, size_t len) const {
    // With the null row every packet verifies. Otherwise CRYPTO_memcmp compares the first
    // icvLength bytes in constant time.
    if (!m_alg->hmac)
        return true;
    uint8_t full[kDigestMaxLength];
    digest(full, data, len);
    bool same = CRYPTO_memcmp(full, icv, m_alg->icvLength) == 0;
    OPENSSL_cleanse(full, sizeof full);
    return same;
}
