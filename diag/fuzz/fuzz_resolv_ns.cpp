// The name-server extractor and the address check over arbitrary resolver
// text: what would be pinged is always one numeric address.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "diag/resolv_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string conf(reinterpret_cast<const char*>(data), size);
    for (const std::string& text : qxdiag::extractNameServers(conf, 8)) {
        if (text.size() > qxdiag::kNameServerTextMax) __builtin_trap();
        std::optional<std::string> address = qxdiag::nameServerAddress(text);
        if (!address) continue;
        if (address->empty() || (*address)[0] == '-' ||
            address->find_first_of(" \t\n;|&$`()<>'\"\\") != std::string::npos)
            __builtin_trap();
        unsigned char buf[16];
        std::string bare = address->substr(0, address->find('%'));
        if (inet_pton(AF_INET, bare.c_str(), buf) != 1 && inet_pton(AF_INET6, bare.c_str(), buf) != 1)
            __builtin_trap();
    }
    return 0;
}
