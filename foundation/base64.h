// RFC 4648 base64 (standard alphabet, "=" padding, no line breaks).
#pragma once

class DSUtilMemPool;

// -1 when outSize < (n + 2) / 3 * 4 + 1; otherwise writes the text and a NUL.
int DSUtilEncode64(const char* data, int n, char* out, int outSize);
// -1 for a length not a multiple of 4, a too small output, or a character
// outside the alphabet (decoding goes on); 0 otherwise. No NUL is written.
int DSUtilDecode64(const char* text, int n, char* out, int outSize, int* outLen);
// Pool forms: n = -1 means strlen. Empty string on failure (or at the pool's
// limit); the decoded bytes are followed by a NUL.
const char* DSUtilEncode64(DSUtilMemPool* pool, const char* data, int n);
const char* DSUtilDecode64(DSUtilMemPool* pool, const char* text, int n, int* outLen);
