// Fuzz target: NTLM challenge messages from a proxy, as decoded bytes and
// as the "NTLM <base64>" header value the answer is built from.
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "foundation/mempool.h"
#include "web/http_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    DSNtlmChallenge ch;
    if (DSNtlmParseChallenge(data, size, &ch)) {
        // Every reported field lies within the message.
        if (ch.target_name && (ch.target_name < data || ch.target_name + ch.target_name_len > data + size))
            __builtin_trap();
        if (ch.target_info && (ch.target_info < data || ch.target_info + ch.target_info_len > data + size))
            __builtin_trap();
    }
    std::string header = "NTLM ";
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                                       data, static_cast<int>(size))));
    header += encoded;
    DSUtilMemPool pool;
    create_ntlm_credentials(header.c_str(), "user", "password", nullptr, &pool);
    create_ntlm_credentials(header.c_str(), "user", "password", "DOMAIN", &pool);
    // The raw bytes as a header value too.
    std::string raw(reinterpret_cast<const char*>(data), size);
    create_ntlm_credentials(raw.c_str(), "u", "p", nullptr, &pool);
    return 0;
}
