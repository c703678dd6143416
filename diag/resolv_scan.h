// The name-server lines of a resolver configuration ("/etc/resolv.conf").
//
// Pure functions over text, safe on any input. The file is outside input
// (qxdiag often runs with sudo): an address text is only ever printed, and
// what is pinged is a checked numeric address passed as one argument.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxdiag {

// The longest address text kept from a name-server line.
constexpr size_t kNameServerTextMax = 49;

// The address texts of the first `limit` name-server lines: lines that
// begin with the 10 characters "nameserver". The text is what follows
// them up to the end of the line (its newline dropped), blanks included,
// cut to kNameServerTextMax characters.
std::vector<std::string> extractNameServers(std::string_view conf, size_t limit);

// The address to ping for an address text: its first word when that is a
// numeric IPv4 or IPv6 address (an IPv6 address may carry an interface
// scope, "fe80::1%eth0"); nullopt for anything else.
std::optional<std::string> nameServerAddress(std::string_view text);

}  // namespace qxdiag
