// The two digests of the HMAC table, with their states as plain bytes so a
// keyed state can be copied per packet without allocating. Internal to the
// ipsec library.
#pragma once

#include <cstddef>
#include <cstdint>

enum class DigestKind { kMd5, kSha1 };

constexpr size_t kDigestBlock = 64;       // both digests
constexpr size_t kDigestStateSize = 128;  // room for either state
constexpr size_t kDigestMaxLength = 20;

size_t digestLength(DigestKind kind);
void digestInit(DigestKind kind, void* state);
void digestUpdate(DigestKind kind, void* state, const uint8_t* data, size_t len);
// Writes digestLength(kind) bytes and wipes the state.
void digestFinal(DigestKind kind, void* state, uint8_t* out);
