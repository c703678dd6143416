// The lines the command-line client prints on standard output about its
// tunnel: when it comes up (transport and address), when the transport
// changes (ESP comes up once the gateway answers its keep-alives, and may
// fall back to TLS later), and when it ends (the reason in words).
#pragma once

#include <stdint.h>

#include <string>

namespace qxsvc {

// The transport as the statistics reply names it (group 201 attribute 14:
// "SSL" or "ESP") in the user's words: "TLS", "ESP"; "" for no name.
std::string transportName(const char* statisticsMode);

// An IPv4 address as the configuration reply carries it (host order).
std::string dottedAddress(uint32_t address);

// "The tunnel is up over TLS; its address is 10.200.0.2" (without the
// address part when `address` is empty).
std::string tunnelUpLine(const std::string& transport, const std::string& address);

// "The tunnel now runs over ESP".
std::string tunnelMovedLine(const std::string& transport);

// "The tunnel is down: <reason in words>".
std::string tunnelDownLine(int reason);

}  // namespace qxsvc
