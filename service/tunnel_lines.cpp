#include "service/tunnel_lines.h"

#include <string.h>

#include "control/disconnect_reason.h"

namespace qxsvc {

std::string transportName(const char* mode) {
    if (!mode)
        return "";
    if (strcmp(mode, "SSL") == 0)
        return "TLS";
    return mode;
}

std::string dottedAddress(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::string tunnelUpLine(const std::string& transport, const std::string& address) {
    std::string line = "The tunnel is up";
    if (!transport.empty())
        line += " over " + transport;
    if (!address.empty())
        line += "; its address is " + address;
    return line;
}

std::string tunnelMovedLine(const std::string& transport) {
    return "The tunnel now runs over " + transport;
}

std::string tunnelDownLine(int reason) {
    return std::string("The tunnel is down: ") + qxDisconnectReasonText(reason);
}

}  // namespace qxsvc
