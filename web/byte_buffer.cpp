// byte_buffer: the growable byte array of the HTTP layer.
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "web/http_requester.h"

// Appends n bytes after length and returns 0; returns 1 on bad arguments, on a total past INT_MAX
// or when allocation fails, and in those cases leaves the buffer as it was.
int byte_buffer_write(byte_buffer* b, const void* bytes, int n) {
    if (!b || n < 0 || (n > 0 && !bytes)) return 1;
    if (n == 0) return 0;
    // Tested before the sum is formed, so need never overflows int.
    if (b->length > INT_MAX - n) return 1;
    int need = b->length + n;
    if (!b->data || need > b->capacity) {
        // Doubling the needed size, at least 1024; sizes stay within int.
        long long want = 2LL * need;
        // For example, need 300 gives 600, raised to 1024; need 1500 gives 3000.
        if (want < 1024) want = 1024;
        if (want > INT_MAX) want = INT_MAX;
        char* p = static_cast<char*>(malloc(static_cast<size_t>(want)));
        if (!p) return 1;
        if (b->data && b->length > 0) memcpy(p, b->data, static_cast<size_t>(b->length));
        // A request buffer may hold credentials: no copy is left behind.
        if (b->data) OPENSSL_cleanse(b->data, static_cast<size_t>(b->capacity));
        free(b->data);
        b->data = p;
        b->capacity = static_cast<int>(want);
    }
    memcpy(b->data + b->length, bytes, static_cast<size_t>(n));
    b->length = need;
    return 0;
}

int byte_buffer_remaining(const byte_buffer* b) { return b ? b->length - b->position : 0; }

char* byte_buffer_position(byte_buffer* b) { return b && b->data ? b->data + b->position : nullptr; }

void byte_buffer_ltrim(byte_buffer* b, int n) {
    if (!b || n <= 0) return;
    if (n > b->length) n = b->length;
    memmove(b->data, b->data + n, static_cast<size_t>(b->length - n));
    b->length -= n;
    // Position moves back by the dropped count and stops at 0, so a position inside the trimmed
    // prefix restarts at the front.
    b->position = b->position - n > 0 ? b->position - n : 0;
}

void byte_buffer_reset(byte_buffer* b) {
    if (!b) return;
    // Keeps data and capacity for reuse; the old bytes are wiped only by growth or
    // byte_buffer_free.
    b->length = 0;
    b->position = 0;
}

void byte_buffer_free(byte_buffer* b) {
    if (!b) return;
    if (b->data) OPENSSL_cleanse(b->data, static_cast<size_t>(b->capacity));
    free(b->data);
    // The zeroed struct has a null data pointer, so a later write allocates afresh.
    memset(b, 0, sizeof(*b));
}
