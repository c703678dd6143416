// Proxy authentication: scheme choice and steps of a 407 exchange, Basic
// credentials and NTLM messages with NTLMv2 responses.
#include "web/http_auth.h"

#include <strings.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/mempool.h"
#include "web/http_connection.h"
#include "web/http_requester.h"

// Builds the Proxy-Authorization values sent after a proxy's 407 answers. handle_authentication
// keeps a small state machine in auth_step: step 0 reads Proxy-Authenticate, prefers NTLM over
// Basic, and adds either the fixed NTLM negotiate value or a Basic credential. Step 1 with NTLM
// decodes the proxy's challenge and adds an authenticate message from create_ntlm_credentials, and
// any later 407 fails. That message chains DSNtlmParseChallenge, the MD4 NT hash from a separate
// legacy library context, the NTLMv2 one-way function and the LMv2 and NTv2 responses. Credentials
// built in the scratch pool are wiped once the requester holds its copy.
#define TAG "http_connection"

const char kDSNtlmNegotiate[] = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

namespace {

// Every length check below compares byte counts against this, so widened buffers are sized 2 *
// kMaxNameChars.
constexpr size_t kMaxNameChars = 256;  // user or domain name, in bytes
constexpr int kMaxDecoded = 1024;

const char kWorkstation[] = "HALVOREN";

// Legacy algorithms (MD4) live in their own library context so that the
// process's default context is left as the application configured it.
OSSL_LIB_CTX* g_legacyCtx = nullptr;
// call_once makes concurrent first callers share one context. When provider loading fails,
// g_legacyCtx stays null for the life of the process, because call_once does not run the lambda
// again after it returns normally.
std::once_flag g_legacyOnce;

OSSL_LIB_CTX* legacyContext() {
    std::call_once(g_legacyOnce, [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (!ctx) return;
        // The default provider is loaded into the same context next to legacy, so the context also
        // holds the standard algorithms.
        if (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default")) {
            DS_LOG(TAG, 10, "cannot load the legacy provider for NTLM");
            OSSL_LIB_CTX_free(ctx);
            return;
        }
        g_legacyCtx = ctx;
    });
    return g_legacyCtx;
}

// When set by DSNtlmSetFixedClientData, these replace the random client challenge and the clock
// timestamp in create_ntlm_credentials.
bool g_fixedClient = false;
uint8_t g_fixedChallenge[8];
uint8_t g_fixedTimestamp[8];

// Little-endian, keeping only the low 16 bits; callers bound their values (at most 2200 bytes) so
// nothing is lost.
void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, size_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

size_t get16(const uint8_t* p) { return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8; }

// Byte-by-byte widening to UTF-16LE.
void widen(const char* s, size_t n, uint8_t* out, bool upper) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out[2 * i] = upper ? static_cast<uint8_t>(toupper(c)) : c;
        out[2 * i + 1] = 0;
    }
}

// Uses the default library context (nullptr), not the legacy one, and fails unless exactly 16
// bytes came back.
bool hmacMd5(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[16]) {
    size_t outLen = 0;
    return EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key, keyLen, data, len, out, 16,
                     &outLen) != nullptr &&
           outLen == 16;
}

// HMAC-MD5 keyed with the NT hash over the upper-cased UTF-16LE user name followed by the domain
// bytes as given. domain is already wide, so domainLen may reach 512 bytes, and buf (1024 bytes)
// holds 512 + 512 at most.
bool owfV2Bytes(const char* user, const char* password, const uint8_t* domain, size_t domainLen,
                uint8_t out[16]) {
    size_t userLen = strlen(user);
    if (userLen > kMaxNameChars || domainLen > 2 * kMaxNameChars) return false;
    uint8_t ntHash[16];
    if (!DSNtlmNtHash(password, ntHash)) return false;
    uint8_t buf[4 * kMaxNameChars];
    widen(user, userLen, buf, true);
    if (domainLen) memcpy(buf + 2 * userLen, domain, domainLen);
    bool ok = hmacMd5(ntHash, 16, buf, 2 * userLen + domainLen, out);
    OPENSSL_cleanse(ntHash, sizeof(ntHash));
    return ok;
}

void currentFiletime(uint8_t out[8]) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100-nanosecond units since 1601-01-01.
    unsigned long long t = (static_cast<unsigned long long>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                           static_cast<unsigned long long>(ts.tv_nsec) / 100;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(t >> (8 * i));
}

// pool->allocate takes an int, hence the INT32_MAX guard. The result is prefix followed by text,
// NUL included, in pool memory.
char* poolConcat(DSUtilMemPool* pool, const char* prefix, const char* text) {
    size_t a = strlen(prefix), b = strlen(text);
    if (a + b + 1 > static_cast<size_t>(INT32_MAX)) return nullptr;
    char* out = static_cast<char*>(pool->allocate(static_cast<int>(a + b + 1)));
    if (!out) return nullptr;
    memcpy(out, prefix, a);
    memcpy(out + a, text, b + 1);
    return out;
}

}  // namespace

// Both pointers must be non-null to enable the fixed values; a null in either switches back to
// random data and the clock.
void DSNtlmSetFixedClientData(const uint8_t* clientChallenge, const uint8_t* timestamp) {
    g_fixedClient = clientChallenge && timestamp;
    if (g_fixedClient) {
        memcpy(g_fixedChallenge, clientChallenge, 8);
        memcpy(g_fixedTimestamp, timestamp, 8);
    }
}

// MD4 over the UTF-16LE password, which is not upper-cased. Fails when the legacy context is
// unavailable, the password is null or longer than 256 bytes, or MD4 does not yield 16 bytes. The
// widened copy is wiped in every case.
bool DSNtlmNtHash(const char* password, uint8_t out[16]) {
    OSSL_LIB_CTX* ctx = legacyContext();
    if (!ctx || !password) return false;
    size_t n = strlen(password);
    if (n > kMaxNameChars) return false;
    uint8_t wide[2 * kMaxNameChars];
    widen(password, n, wide, false);
    EVP_MD* md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
    unsigned len = 0;
    bool ok = md4 && EVP_Digest(wide, 2 * n, out, &len, md4, nullptr) && len == 16;
    EVP_MD_free(md4);
    OPENSSL_cleanse(wide, sizeof(wide));
    return ok;
}

// A null domain counts as empty, so the HMAC input is the upper-cased user alone.
bool DSNtlmOwfV2(const char* user, const char* password, const char* domain, uint8_t out[16]) {
    if (!user || !password) return false;
    size_t d = domain ? strlen(domain) : 0;
    if (d > kMaxNameChars) return false;
    uint8_t wide[2 * kMaxNameChars];
    widen(domain ? domain : "", d, wide, false);
    return owfV2Bytes(user, password, wide, 2 * d, out);
}

// The 24 bytes are the HMAC of server challenge followed by client challenge (16 bytes), then the
// client challenge itself (8 bytes).
bool DSNtlmLmV2Response(const uint8_t owf[16], const uint8_t serverChallenge[8],
                        const uint8_t clientChallenge[8], uint8_t out[24]) {
    uint8_t data[16];
    memcpy(data, serverChallenge, 8);
    memcpy(data + 8, clientChallenge, 8);
    if (!hmacMd5(owf, 16, data, 16, out)) return false;
    memcpy(out + 16, clientChallenge, 8);
    return true;
}

// Returns the byte count written, or 0 on failure. Example: infoLen 0 gives blobLen 32 and total
// 48; infoLen 100 gives 132 and 148. The blob is two version bytes of 1, the timestamp at 8, the
// client challenge at 16, target info at 28, and four trailing zero bytes.
size_t DSNtlmV2Response(const uint8_t owf[16], const uint8_t serverChallenge[8],
                        const uint8_t clientChallenge[8], const uint8_t timestamp[8],
                        const uint8_t* targetInfo, size_t infoLen, uint8_t* out, size_t outSize) {
    if (infoLen > static_cast<size_t>(kMaxDecoded) || (infoLen && !targetInfo)) return 0;
    size_t blobLen = 28 + infoLen + 4;
    size_t total = 16 + blobLen;
    if (outSize < total) return 0;
    // out[0..8) temporarily holds the server challenge so that the HMAC
    // input (challenge || blob) is contiguous; the proof replaces it.
    uint8_t* blob = out + 16;
    memset(blob, 0, blobLen);
    blob[0] = 1;
    blob[1] = 1;
    memcpy(blob + 8, timestamp, 8);
    memcpy(blob + 16, clientChallenge, 8);
    if (infoLen) memcpy(blob + 28, targetInfo, infoLen);
    memcpy(out + 8, serverChallenge, 8);
    uint8_t proof[16];
    if (!hmacMd5(owf, 16, out + 8, 8 + blobLen, proof)) return 0;
    memcpy(out, proof, 16);
    return total;
}

// Returns false only for a short or foreign message, target info past the end, or an AV pair that
// overruns it. A target name that lies outside the message only clears target_name_ok, and parsing
// still succeeds. The pointers in out point into msg, so msg must outlive them.
bool DSNtlmParseChallenge(const uint8_t* msg, size_t len, DSNtlmChallenge* out) {
    if (!msg || !out || len < 32) return false;
    if (memcmp(msg, "NTLMSSP\0", 8) != 0 || get32(msg + 8) != 2) return false;
    memset(out, 0, sizeof(*out));
    size_t nameLen = get16(msg + 12);
    size_t nameOff = get32(msg + 16);
    // Written as a subtraction so that a huge offset cannot wrap nameOff + nameLen.
    out->target_name_ok = nameOff <= len && nameLen <= len - nameOff;
    if (out->target_name_ok && nameLen) {
        out->target_name = msg + nameOff;
        out->target_name_len = nameLen;
    }
    out->flags = get32(msg + 20);
    memcpy(out->server_challenge, msg + 24, 8);
    const uint32_t kTargetInfoFlag = 0x00800000;
    if (len >= 48 && (out->flags & kTargetInfoFlag)) {
        size_t infoLen = get16(msg + 40);
        size_t infoOff = get32(msg + 44);
        if (infoLen) {
            if (infoOff > len || infoLen > len - infoOff) return false;
            out->target_info = msg + infoOff;
            out->target_info_len = infoLen;
            // Walk the AV pairs for a server timestamp (id 7, 8 bytes).
            size_t pos = 0;
            // Each pair is a 4-byte header (id, length) and its value. Id 0 ends the walk, and a
            // tail shorter than 4 bytes is ignored.
            while (infoLen - pos >= 4) {
                size_t id = get16(out->target_info + pos);
                size_t avLen = get16(out->target_info + pos + 2);
                pos += 4;
                if (id == 0) break;
                if (avLen > infoLen - pos) return false;
                if (id == 7 && avLen == 8) {
                    out->has_timestamp = true;
                    memcpy(out->timestamp, out->target_info + pos, 8);
                }
                pos += avLen;
            }
        }
    }
    return true;
}

// Limits: user at most 2048 bytes and password at most 2047, so "user:password" fits plain's 4096
// bytes and its Base64 fits encoded's 5465. Both stack copies are wiped before returning.
char* create_basic_credentials(const char* user, const char* password, DSUtilMemPool* pool) {
    if (!user || !password || !pool) return nullptr;
    size_t userLen = strlen(user), passLen = strlen(password);
    if (userLen > 2048 || passLen > 2047) return nullptr;
    size_t n = userLen + 1 + passLen;
    char plain[4097];
    memcpy(plain, user, userLen);  // "user:password"
    plain[userLen] = ':';
    memcpy(plain + userLen + 1, password, passLen);
    char encoded[(4096 + 2) / 3 * 4 + 1];
    int rc = DSUtilEncode64(plain, static_cast<int>(n), encoded, sizeof(encoded));
    OPENSSL_cleanse(plain, sizeof(plain));
    char* out = rc < 0 ? nullptr : poolConcat(pool, "Basic ", encoded);
    OPENSSL_cleanse(encoded, sizeof(encoded));
    return out;
}

char* create_ntlm_credentials(const char* challengeHeader, const char* user,
                              const char* password, const char* domain, DSUtilMemPool* pool) {
    if (!challengeHeader || !user || !password || !pool) return nullptr;
    size_t l = strlen(challengeHeader);
    if (l < 6 || strncasecmp(challengeHeader, "NTLM ", 5) != 0) return nullptr;
    // The largest decode of the l - 5 Base64 characters, 3 * ceil((l - 5) / 4). For example, 44
    // characters give 3 * (47 / 4) = 33. A header whose decode could exceed 1024 bytes is refused
    // before decoding.
    size_t capacity = 3 * ((l - 2) / 4);
    if (capacity < 1 || capacity > static_cast<size_t>(kMaxDecoded)) return nullptr;
    uint8_t decoded[kMaxDecoded];
    int decodedLen = 0;
    if (DSUtilDecode64(challengeHeader + 5, static_cast<int>(l - 5), reinterpret_cast<char*>(decoded),
                       static_cast<int>(capacity), &decodedLen) != 0 ||
        decodedLen < 32)
        return nullptr;
    DSNtlmChallenge ch;
    if (!DSNtlmParseChallenge(decoded, static_cast<size_t>(decodedLen), &ch)) return nullptr;

    size_t userLen = strlen(user);
    size_t domLen = domain ? strlen(domain) : 0;
    if (userLen > kMaxNameChars || domLen > kMaxNameChars) return nullptr;
    // Domain: the given one, else the challenge's target name as it stands.
    uint8_t domBytes[2 * kMaxNameChars];
    size_t d = 0;
    if (domLen) {
        widen(domain, domLen, domBytes, false);
        d = 2 * domLen;
    } else if (ch.target_name_ok && ch.target_name_len <= sizeof(domBytes)) {
        if (ch.target_name_len) memcpy(domBytes, ch.target_name, ch.target_name_len);
        d = ch.target_name_len;
    } else {
        return nullptr;
    }
    size_t u = 2 * userLen;

    uint8_t clientChallenge[8];
    uint8_t timestamp[8];
    if (g_fixedClient) {
        memcpy(clientChallenge, g_fixedChallenge, 8);
        memcpy(timestamp, g_fixedTimestamp, 8);
    } else {
        if (RAND_bytes(clientChallenge, 8) != 1) return nullptr;
        currentFiletime(timestamp);
    }
    // The server's timestamp wins over both the fixed and the clock value.
    if (ch.has_timestamp) memcpy(timestamp, ch.timestamp, 8);

    uint8_t owf[16];
    if (!owfV2Bytes(user, password, domBytes, d, owf)) return nullptr;
    uint8_t lm[24];
    uint8_t nt[16 + 32 + kMaxDecoded];
    size_t ntLen = DSNtlmV2Response(owf, ch.server_challenge, clientChallenge, timestamp,
                                    ch.target_info, ch.target_info_len, nt, sizeof(nt));
    bool ok = ntLen > 0 && DSNtlmLmV2Response(owf, ch.server_challenge, clientChallenge, lm);
    OPENSSL_cleanse(owf, sizeof(owf));
    if (!ok) return nullptr;
    // With a server timestamp the LMv2 response is sent as zeros.
    if (ch.has_timestamp) memset(lm, 0, sizeof(lm));

    const size_t ws = 2 * (sizeof(kWorkstation) - 1);
    // Payload order after the 64-byte header is domain, user, workstation (16 bytes), LM, NT.
    // Example: domain "AB" (d 4) and user "bob" (u 6) give lmOff 90 and ntOff 114, and with ntLen
    // 48 the total is 162.
    const size_t lmOff = 64 + d + u + ws;
    const size_t ntOff = lmOff + 24;
    const size_t total = ntOff + ntLen;
    uint8_t msg[64 + 4 * kMaxNameChars + 16 + 24 + sizeof(nt)];
    if (total > sizeof(msg)) return nullptr;
    memset(msg, 0, total);
    memcpy(msg, "NTLMSSP\0", 8);
    put32(msg + 8, 3);
    // Each field is length, maximum length, offset. The session-key field at 52 is empty and
    // points at total, the end of the message.
    put16(msg + 12, 24), put16(msg + 14, 24), put32(msg + 16, lmOff);
    put16(msg + 20, ntLen), put16(msg + 22, ntLen), put32(msg + 24, ntOff);
    put16(msg + 28, d), put16(msg + 30, d), put32(msg + 32, 64);
    put16(msg + 36, u), put16(msg + 38, u), put32(msg + 40, 64 + d);
    put16(msg + 44, ws), put16(msg + 46, ws), put32(msg + 48, 64 + d + u);
    put16(msg + 52, 0), put16(msg + 54, 0), put32(msg + 56, total);
    put32(msg + 60, 0xa0808205u);
    if (d) memcpy(msg + 64, domBytes, d);
    widen(user, userLen, msg + 64 + d, false);
    widen(kWorkstation, sizeof(kWorkstation) - 1, msg + 64 + d + u, false);
    memcpy(msg + lmOff, lm, 24);
    memcpy(msg + ntOff, nt, ntLen);

    // Example: total 162 gives (164 / 3) * 4 + 1 = 217 bytes for the Base64 text, plus 5 for the
    // "NTLM " prefix.
    size_t encSize = (total + 2) / 3 * 4 + 1;
    char* out = static_cast<char*>(pool->allocate(static_cast<int>(encSize + 5)));
    if (!out) return nullptr;
    memcpy(out, "NTLM ", 5);
    if (DSUtilEncode64(reinterpret_cast<const char*>(msg), static_cast<int>(total), out + 5,
                       static_cast<int>(encSize)) < 0)
        return nullptr;
    return out;
}

// The requester keeps its own copy of a credential (wiped when freed); the
// scratch pool's must not outlive the step in memory.
static void wipe(char* credential) {
    if (credential) OPENSSL_cleanse(credential, strlen(credential));
}

// Returns true when a header was added or the step advanced, so the request may be resent. It
// returns false when the proxy gave no user or password, no scheme was found, or authentication
// already went one round too far.
bool DSHTTPConnection::handle_authentication(DSUtilMemPool* scratch) {
    const char* user = proxy ? proxy->get_username() : nullptr;
    const char* password = proxy ? proxy->get_password() : nullptr;
    if (!user || !password || !requester) return false;
    const char* domain = proxy->get_domain();

    if (auth_step == 0) {
        auth_scheme = DSHTTP_AUTH_NONE;
        char* values[3];
        // Only the first three values are looked at. An NTLM value anywhere among them overrides a
        // Basic one seen earlier.
        int n = requester->get_all_response_header_values("Proxy-Authenticate", values, 3);
        for (int i = 0; i < n; ++i) {
            if (strncasecmp(values[i], "NTLM", 4) == 0) {
                auth_scheme = DSHTTP_AUTH_NTLM;
                DS_LOG(TAG, 50, "Starting NTLM authentication");
            } else if (strncasecmp(values[i], "Basic", 5) == 0 && auth_scheme == DSHTTP_AUTH_NONE) {
                auth_scheme = DSHTTP_AUTH_BASIC;
                DS_LOG(TAG, 50, "Starting Basic authentication");
            }
        }
        if (auth_scheme == DSHTTP_AUTH_NONE) return false;
        if (auth_scheme == DSHTTP_AUTH_NTLM) {
            requester->add_request_header("Proxy-Authorization", kDSNtlmNegotiate);
        } else {
            char* cred = create_basic_credentials(user, password, scratch);
            if (cred) requester->add_request_header("Proxy-Authorization", cred);
            wipe(cred);
        }
        auth_step = 1;
        return true;
    }
    if (auth_step == 1 && auth_scheme == DSHTTP_AUTH_NTLM) {
        DS_LOG(TAG, 50, "Step 2 of NTLM authentication");
        // The challenge comes only from a value that really is NTLM.
        char* values[8];
        int n = requester->get_all_response_header_values("Proxy-Authenticate", values, 8);
        const char* challenge = nullptr;
        for (int i = 0; i < n && !challenge; ++i)
            if (strncasecmp(values[i], "NTLM ", 5) == 0 && values[i][5] != '\0') challenge = values[i];
        // Without a usable challenge no header is added, yet the step still advances to 2, so the
        // next 407 ends in failure.
        if (challenge) {
            DS_LOG(TAG, 30, "user: %s, domain: %s", user, domain ? domain : "");
            char* cred = create_ntlm_credentials(challenge, user, password, domain, scratch);
            if (cred) requester->add_request_header("Proxy-Authorization", cred);
            wipe(cred);
        }
        auth_step = 2;
        return true;
    }
    if (auth_step == 2 || (auth_step == 1 && auth_scheme == DSHTTP_AUTH_BASIC)) {
        DS_LOG(TAG, 20, "Authentication failed");
        return false;
    }
    // Reached only for auth_step 1 with a scheme other than NTLM or Basic; it moves on to the
    // failing step.
    auth_step = 2;
    return true;
}
