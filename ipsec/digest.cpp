// MD5 and SHA-1 through OpenSSL's digest functions on caller-held states.
// OpenSSL 3.0's EVP digest and MAC contexts allocate on every re-init or
// copy; the per-packet HMAC must not allocate, so the keyed states are
// plain digest states copied by value.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "ipsec/digest.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

static_assert(sizeof(MD5_CTX) <= kDigestStateSize, "MD5 state room");
static_assert(sizeof(SHA_CTX) <= kDigestStateSize, "SHA-1 state room");
static_assert(MD5_CBLOCK == kDigestBlock && SHA_CBLOCK == kDigestBlock, "block size");

size_t digestLength(DigestKind kind) {
    return kind == DigestKind::kMd5 ? MD5_DIGEST_LENGTH : SHA_DIGEST_LENGTH;
}

void digestInit(DigestKind kind, void* state) {
    if (kind == DigestKind::kMd5)
        MD5_Init(static_cast<MD5_CTX*>(state));
    else
        SHA1_Init(static_cast<SHA_CTX*>(state));
}

void digestUpdate(DigestKind kind, void* state, const uint8_t* data, size_t len) {
    if (kind == DigestKind::kMd5)
        MD5_Update(static_cast<MD5_CTX*>(state), data, len);
    else
        SHA1_Update(static_cast<SHA_CTX*>(state), data, len);
}

void digestFinal(DigestKind kind, void* state, uint8_t* out) {
    if (kind == DigestKind::kMd5) {
        MD5_Final(out, static_cast<MD5_CTX*>(state));
        OPENSSL_cleanse(state, sizeof(MD5_CTX));
    } else {
        SHA1_Final(out, static_cast<SHA_CTX*>(state));
        OPENSSL_cleanse(state, sizeof(SHA_CTX));
    }
}
