// Ciphers, HMACs and random numbers of the ESP security associations.
//
// CryptoAlg and HmacAlg are the tables the gateway chooses from by number
// (group 8 attributes 1 and 2). A row id from outside must be compared with
// kAlgCount before alg(n) is called: alg(n) stops the program for an id
// outside the table.
//
// Key material (cipher schedules, HMAC keys and keyed states, the random
// pool) is wiped when it is freed and never logged. Every class here is
// used by the service's event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class CryptoKeyImpl;

// One row of the cipher table.
struct CryptoAlg {
    static const int kAlgCount = 6;

    uint32_t keyLength;  // bytes
    uint32_t blockSize;  // bytes; 0 = no encryption, no IV
    CryptoKeyImpl* (*create)(const uint8_t* key);
    CryptoKeyImpl* (*clone)(const CryptoKeyImpl& other);

    static const CryptoAlg& null();    // row 0
    static const CryptoAlg& aes();     // row 2, AES-128-CBC
    static const CryptoAlg& des();     // row 3, null cipher
    static const CryptoAlg& des3();    // row 4, null cipher
    static const CryptoAlg& aes256();  // row 5, AES-256-CBC
    static const CryptoAlg& alg(int n);
};

// One row of the HMAC table. The ICV is the first icvLength bytes of the
// full HMAC; without a function there is no ICV and every packet passes.
struct HmacAlg {
    static const int kAlgCount = 3;

    uint32_t keyLength;  // bytes
    uint32_t icvLength;  // bytes
    void (*hmac)(const uint8_t* data, size_t dataLen, const uint8_t* key, size_t keyLen,
                 uint8_t* digest);

    static const HmacAlg& null();  // row 0
    static const HmacAlg& md5();   // row 1, HMAC-MD5-96
    static const HmacAlg& sha1();  // row 2, HMAC-SHA1-96
    static const HmacAlg& alg(int n);
};

// Full HMAC (RFC 2104): 16 bytes for MD5, 20 for SHA-1.
void ds_hmac_md5(const uint8_t* data, size_t dataLen, const uint8_t* key, size_t keyLen,
                 uint8_t* digest);
void ds_hmac_sha1(const uint8_t* data, size_t dataLen, const uint8_t* key, size_t keyLen,
                  uint8_t* digest);

// A cipher instance in CBC mode. encrypt/decrypt run over len bytes (a
// multiple of the block size) and leave the last ciphertext block in iv, so
// the caller's iv is the running IV; in and out may be the same buffer.
// They return false (output undefined) for a length that is not a whole
// number of blocks or when the library fails.
class CryptoKeyImpl {
public:
    virtual const CryptoAlg& alg() const = 0;
    virtual ~CryptoKeyImpl() = default;
    virtual bool encrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t* iv) = 0;
    virtual bool decrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t* iv) = 0;
};

// Owns one cipher instance of a table row.
class CryptoKey {
public:
    CryptoKey(int id, const uint8_t* key);
    CryptoKey(const CryptoAlg& alg, const uint8_t* key);
    CryptoKey(const CryptoKey& other);
    CryptoKey& operator=(const CryptoKey& other);
    ~CryptoKey();

    void swap(CryptoKey& other);
    const CryptoAlg& alg() const;
    bool encrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t* iv) {
        return m_impl->encrypt(out, in, len, iv);
    }
    bool decrypt(uint8_t* out, const uint8_t* in, size_t len, uint8_t* iv) {
        return m_impl->decrypt(out, in, len, iv);
    }

private:
    CryptoKeyImpl* m_impl;
};

// Keyed digest state of one HMAC key: the digest state after the inner pad
// and after the outer pad, prepared once so each packet costs only the
// digest over its own bytes (no allocation).
struct HmacState {
    alignas(8) uint8_t inner[128];
    alignas(8) uint8_t outer[128];
};

// The HMAC key of one SA.
class HmacKey {
public:
    static const size_t kMaxKeyLength = 32;

    HmacKey(int id, const uint8_t* key);
    HmacKey(const HmacAlg& alg, const uint8_t* key);
    HmacKey(const HmacKey& other);
    HmacKey& operator=(const HmacKey& other);
    ~HmacKey();

    // Writes the first icvLength bytes of the HMAC of data to out (nothing
    // without a function).
    void hmac(uint8_t* out, const uint8_t* data, size_t len) const;
    // True without a function; else true when icv equals the first
    // icvLength bytes of the HMAC of data (compared in constant time).
    bool verify(const uint8_t* icv, const uint8_t* data, size_t len) const;
    const HmacAlg& alg() const { return *m_alg; }

private:
    void prepare();
    // Full digest of data into out (at most 20 bytes).
    void digest(uint8_t* out, const uint8_t* data, size_t len) const;

    const HmacAlg* m_alg;
    uint8_t m_key[kMaxKeyLength];
    HmacState m_state;
};

// The process-wide random source: OpenSSL's generator, seeded once from
// /dev/urandom, handing out small requests from a 1024-byte pool.
class CryptoRandom {
public:
    static const size_t kPoolSize = 1024;

    CryptoRandom();
    ~CryptoRandom();
    CryptoRandom(const CryptoRandom&) = delete;
    CryptoRandom& operator=(const CryptoRandom&) = delete;

    // len bytes from the pool (requests above the pool size go to
    // getRandom directly). False, and nothing written, when no random bytes
    // could be drawn.
    bool getBytes(uint8_t* out, size_t len);
    // len bytes straight from the generator; seeds it on the first call.
    bool getRandom(uint8_t* out, size_t len);

    size_t poolLeft() const { return m_left; }

private:
    uint8_t m_pool[kPoolSize];
    bool m_seeded;
    uint32_t m_left;
};

extern CryptoRandom g_cryptoRandom;
