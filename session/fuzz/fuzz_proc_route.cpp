// One line of "/proc/net/route", from any bytes: the name always ends
// inside its 16 bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "session/proc_route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    RouteEntry r;
    if (ParseProcRouteLine(line.c_str(), &r) &&
        strnlen(reinterpret_cast<char*>(r.ifName), sizeof r.ifName) == sizeof r.ifName)
        __builtin_trap();
    return 0;
}
