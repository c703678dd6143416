// The test gateway's configuration file: what its connect message (301)
// tells the client. One directive a line; '#' starts a comment.
//
//   client ADDR MASK [GATEWAY]    group 1: address, netmask, tunnel gateway
//   dns ADDR...                   group 2 attribute 1, one per address
//   suffixes TEXT                 group 2 attribute 2 (the rest of the line)
//   search-order N                group 2 attribute 3
//   strict 0|1                    group 3 attribute 1
//   conflicts 0|1                 group 3 attribute 2
//   include ADDR/PREFIX           group 3 attribute 3
//   exclude ADDR/PREFIX           group 3 attribute 4
//   wins ADDR...                  group 4 attribute 1
//   proxy TEXT | pac TEXT         group 5 attribute 1 | 2
//   keep-client-proxy             group 5 attribute 3
//   mtu N                         group 6 attribute 2
//   esp key=value,...             group 8, the ESP offer: cipher, hmac, compr,
//                                 port, rekeybytes, lifetime, attr7, idle,
//                                 retries, replay, copytos
//   raw GROUP ATTR HEX            an attribute as given (malformed values)
//
// Groups come out in the order 1 to 6, then 8; attributes in the order of
// their lines. A group without attributes is left out.
#pragma once

#include <string>

#include "foundation/tlv.h"

namespace qxgw {

// Reads the file's text into msg; false with the line and reason in *why.
bool ParseGatewayConfigText(const std::string& text, TLVMessage* msg, std::string* why);
// The same from a file.
bool LoadGatewayConfig(const std::string& path, TLVMessage* msg, std::string* why);

}  // namespace qxgw
