// The cipher table and its instances: the null cipher and AES-CBC through
// OpenSSL's EVP interface (one context per direction, padding off, the IV
// set per call so nothing is allocated per packet).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <utility>

#include "ipsec/check.h"
#include "ipsec/crypto.h"

namespace {

// Pass-through cipher: both directions copy the bytes unchanged and ignore the IV. memmove allows
// in and out to overlap, and a zero length skips the copy.
class CryptoNull : public CryptoKeyImpl {
public:
    const CryptoAlg& alg() const override { return CryptoAlg::null(); }
    bool encrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t*) override {
        if (len)
            std::memmove(out, in, len);
        return true;
    }
    bool decrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t*) override {
        if (len)
            std::memmove(out, in, len);
        return true;
    }
};

// AES in CBC mode with separate encryption and decryption schedules.
// Row is the table row the instance belongs to.
template <int Row>
class CryptoAesCbc : public CryptoKeyImpl {
public:
    static const size_t kBlock = 16;

    // Each context gets the key once, with no IV. m_ok records whether allocation, key set-up and
    // turning padding off all succeeded; a false m_ok makes every encrypt and decrypt return
    // false.
    explicit CryptoAesCbc(const uint8_t* key)
        : m_enc(EVP_CIPHER_CTX_new()), m_dec(EVP_CIPHER_CTX_new()) {
        const EVP_CIPHER* c = cipher();
        m_ok = m_enc && m_dec && EVP_EncryptInit_ex2(m_enc, c, key, nullptr, nullptr) == 1 &&
               EVP_DecryptInit_ex2(m_dec, c, key, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(m_enc, 0) == 1 &&
               EVP_CIPHER_CTX_set_padding(m_dec, 0) == 1;
    }
    // Duplicates both contexts together with their keys. The copy is unusable when the source was
    // unusable or when any allocation or copy fails.
    CryptoAesCbc(const CryptoAesCbc& other)
        : m_enc(EVP_CIPHER_CTX_new()), m_dec(EVP_CIPHER_CTX_new()) {
        m_ok = other.m_ok && m_enc && m_dec && EVP_CIPHER_CTX_copy(m_enc, other.m_enc) == 1 &&
               EVP_CIPHER_CTX_copy(m_dec, other.m_dec) == 1;
    }
    CryptoAesCbc& operator=(const CryptoAesCbc&) = delete;
    // Freeing a context wipes its key schedule.
    ~CryptoAesCbc() override {
        EVP_CIPHER_CTX_free(m_enc);
        EVP_CIPHER_CTX_free(m_dec);
    }

    const CryptoAlg& alg() const override { return CryptoAlg::alg(Row); }

    // Re-initialising with only an IV keeps the key and restarts CBC; with padding off, the output
    // must be exactly len bytes. The last ciphertext block becomes the new IV, so successive calls
    // chain as one CBC stream: for 48 bytes, iv ends up as bytes 32 to 47 of out.
    bool encrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t* iv) override {
        if (!usable(len))
            return false;
        if (len == 0)
            return true;
        int outl = 0;
        if (EVP_EncryptInit_ex2(m_enc, nullptr, nullptr, iv, nullptr) != 1 ||
            EVP_EncryptUpdate(m_enc, out, &outl, in, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(outl) != len)
            return false;
        std::memcpy(iv, out + len - kBlock, kBlock);
        return true;
    }

    // Chains the same way as encrypt: iv takes the input's last ciphertext block, and it stays
    // unchanged when decryption fails.
    bool decrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t* iv) override {
        if (!usable(len))
            return false;
        if (len == 0)
            return true;
        uint8_t last[kBlock];  // in may be out: keep the next IV first
        std::memcpy(last, in + len - kBlock, kBlock);
        int outl = 0;
        if (EVP_DecryptInit_ex2(m_dec, nullptr, nullptr, iv, nullptr) != 1 ||
            EVP_DecryptUpdate(m_dec, out, &outl, in, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(outl) != len)
            return false;
        std::memcpy(iv, last, kBlock);
        return true;
    }

private:
    // Row 2 selects AES-128; any other Row, here only 5, selects AES-256.
    static const EVP_CIPHER* cipher() { return Row == 2 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(); }
    // CBC without padding needs whole 16-byte blocks, and EVP takes the length as an int. A zero
    // length passes this check, and the callers then return true at once.
    bool usable(size_t len) const { return m_ok && len % kBlock == 0 && len <= INT_MAX; }

    EVP_CIPHER_CTX* m_enc;
    EVP_CIPHER_CTX* m_dec;
    bool m_ok;
};

using CryptoAES = CryptoAesCbc<2>;
using CryptoAES256 = CryptoAesCbc<5>;

// Builds and copies instances of T for the table's function fields.
template <class T>
struct CryptoKeyImplFactory {
    // clone casts without a check, so other must really be a T. CryptoKey passes the impl's own
    // alg() row, and each table row pairs create and clone of one type.
    static CryptoKeyImpl* create(const uint8_t* key) { return new T(key); }
    static CryptoKeyImpl* clone(const CryptoKeyImpl& other) {
        return new T(static_cast<const T&>(other));
    }
};

template <>
struct CryptoKeyImplFactory<CryptoNull> {
    static CryptoKeyImpl* create(const uint8_t*) { return new CryptoNull; }
    static CryptoKeyImpl* clone(const CryptoKeyImpl&) { return new CryptoNull; }
};

using NullF = CryptoKeyImplFactory<CryptoNull>;
using AesF = CryptoKeyImplFactory<CryptoAES>;
using Aes256F = CryptoKeyImplFactory<CryptoAES256>;

// Indexed by algorithm id. The first two numbers are 16 and 16 for AES-128 and 32 and 16 for
// AES-256, which are their key and block sizes in bytes. Rows 1, 3 and 4 build a null cipher whose
// alg() reports row 0.
const CryptoAlg kCipherTable[CryptoAlg::kAlgCount] = {
    {0, 0, NullF::create, NullF::clone},    // NULL
    {0, 0, NullF::create, NullF::clone},    // BF: not offered, null cipher
    {16, 16, AesF::create, AesF::clone},    // AES128
    {0, 0, NullF::create, NullF::clone},    // DES: not offered, null cipher
    {0, 0, NullF::create, NullF::clone},    // DES3: not offered, null cipher
    {32, 16, Aes256F::create, Aes256F::clone},  // AES256
};

}  // namespace

const CryptoAlg& CryptoAlg::null() { return kCipherTable[0]; }
const CryptoAlg& CryptoAlg::aes() { return kCipherTable[2]; }
const CryptoAlg& CryptoAlg::des() { return kCipherTable[3]; }
const CryptoAlg& CryptoAlg::des3() { return kCipherTable[4]; }
const CryptoAlg& CryptoAlg::aes256() { return kCipherTable[5]; }

// An id outside 0 to kAlgCount-1 aborts through IPSEC_CHECK rather than reading past the table.
const CryptoAlg& CryptoAlg::alg(int n) {
    IPSEC_CHECK(n >= 0 && n < kAlgCount);
    return kCipherTable[n];
}

CryptoKey::CryptoKey(int id, const uint8_t* key) : CryptoKey(CryptoAlg::alg(id), key) {}

CryptoKey::CryptoKey(const CryptoAlg& alg, const uint8_t* key) : m_impl(alg.create(key)) {}

// Cloned through the implementation's own row, so a key made from row 1, 3 or 4 copies as a row-0
// null cipher.
CryptoKey::CryptoKey(const CryptoKey& other)
    : m_impl(other.m_impl->alg().clone(*other.m_impl)) {}

// Copy-and-swap: the copy is built before anything changes, so self-assignment works, and tmp's
// destructor frees the old implementation.
CryptoKey& CryptoKey::operator=(const CryptoKey& other) {
    CryptoKey tmp(other);
    swap(tmp);
    return *this;
}

CryptoKey::~CryptoKey() { delete m_impl; }

void CryptoKey::swap(CryptoKey& other) { std::swap(m_impl, other.m_impl); }

const CryptoAlg& CryptoKey::alg() const { return m_impl->alg(); }
