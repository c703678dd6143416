// Proxy credentials: Basic (RFC 7617) and NTLM with NTLMv2 responses.
//
// Contract: every text is allocated from the caller's scratch pool and lives
// as long as the pool. Nothing here logs a password or a credential text.
// MD4 for the NT hash comes from OpenSSL's legacy provider, loaded once into
// a private library context. Thread-safe (no shared state but that context,
// which is created once).
#pragma once

#include <cstddef>
#include <cstdint>

class DSUtilMemPool;

// First NTLM message (negotiate) as a header value.
extern const char kDSNtlmNegotiate[];

// "Basic " + base64("user:password"); null when the pool is exhausted.
char* create_basic_credentials(const char* user, const char* password, DSUtilMemPool* pool);

// "NTLM " + base64 of the answer to the challenge in challengeHeader (the
// whole "NTLM <base64>" header value); null when the challenge is unusable.
char* create_ntlm_credentials(const char* challengeHeader, const char* user,
                              const char* password, const char* domain, DSUtilMemPool* pool);

// What an NTLM challenge (second message) offers.
struct DSNtlmChallenge {
    uint8_t server_challenge[8];
    bool target_name_ok;         // the target name field lies within the message
    const uint8_t* target_name;  // points into the decoded bytes (when ok)
    size_t target_name_len;
    const uint8_t* target_info;  // AV pairs, may be null
    size_t target_info_len;
    uint32_t flags;
    bool has_timestamp;          // MsvAvTimestamp present in target_info
    uint8_t timestamp[8];
};

// Checks and parses decoded challenge bytes; false when the message is not
// a challenge or its target information (read only when the challenge's
// flags announce it) lies outside it. A target name outside the message is
// only marked (target_name_ok false): it matters only when no domain is
// given, and some proxies' helpers send a bogus offset for it.
bool DSNtlmParseChallenge(const uint8_t* msg, size_t len, DSNtlmChallenge* out);

// NTLMv2 pieces (MS-NLMP): NTOWFv2 = HMAC-MD5(MD4(UTF-16LE(password)),
// UTF-16LE(upper(user) + domain)). Texts are widened byte by byte.
bool DSNtlmOwfV2(const char* user, const char* password, const char* domain,
                 uint8_t out[16]);
// NT response = HMAC-MD5(owf, challenge || blob) || blob, where blob is
// 01 01 00 00, 4 zero bytes, timestamp, client challenge, 4 zero bytes,
// target info, 4 zero bytes. out must hold 16 + 28 + infoLen + 4 bytes;
// returns its length or 0.
size_t DSNtlmV2Response(const uint8_t owf[16], const uint8_t serverChallenge[8],
                        const uint8_t clientChallenge[8], const uint8_t timestamp[8],
                        const uint8_t* targetInfo, size_t infoLen, uint8_t* out,
                        size_t outSize);
// LMv2 response: HMAC-MD5(owf, server || client challenge) || client challenge.
bool DSNtlmLmV2Response(const uint8_t owf[16], const uint8_t serverChallenge[8],
                        const uint8_t clientChallenge[8], uint8_t out[24]);
// MD4 of UTF-16LE(password).
bool DSNtlmNtHash(const char* password, uint8_t out[16]);

// Test hook: fixes client challenge and timestamp of the next answers
// (null restores random bytes and the current time).
void DSNtlmSetFixedClientData(const uint8_t* clientChallenge, const uint8_t* timestamp);
