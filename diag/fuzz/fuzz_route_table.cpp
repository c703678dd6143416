// The route-table reader over arbitrary text (header and rows), and
// parseHexAddr over its start.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "diag/route_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    struct sockaddr_in sin;
    int n = qxdiag::parseHexAddr(text.c_str(), &sin);
    if (n != 8 && n != -1) __builtin_trap();

    std::string missing;
    for (const std::string& gateway : qxdiag::defaultGateways(text, &missing)) {
        // Every gateway is a dotted address, never text of the table.
        if (gateway.empty() || gateway.size() > 15 || gateway == "0.0.0.0" ||
            gateway.find_first_not_of("0123456789.") != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
