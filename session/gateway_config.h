// GatewayConfig: the configuration groups 1 to 6 of the gateway's connect
// message (301), read and checked once, before anything of it reaches the
// host; and the comparison that tells whether a reconnect brought the same
// configuration.
//
// Groups (addresses are 4 raw bytes, kept here as 32-bit words in network
// byte order, as they lie in the message):
//   1  client address (1), netmask (2), gateway's tunnel address (3)
//   2  DNS servers (1, repeated), suffixes (2, text), search order (3, int8)
//   3  strict routing (1, int8), conflict check (2, int8), include routes
//      (3, repeated) and exclude routes (4, repeated): destination, mask
//   4  WINS servers (1, repeated)
//   5  proxy for the tunnel's traffic (1, text), a PAC setting (2, text),
//      keep the client's proxy settings (3, presence)
//   6  the gateway's tunnel MTU (2, int32)
//
// Contract:
// - Pure functions of the message; any thread; nothing is logged except by
//   ParseGatewayConfig (tag "session").
// - Widths are exact. A value the tunnel cannot do without that has another
//   width (client address, netmask, a route, the strict or conflict flag)
//   refuses the whole configuration: dropping a route would change what
//   leaves the tunnel. A server address of another width is skipped.
// - Of the DNS and WINS server attributes only the first ten are looked
//   at; an all-ones DNS server is skipped and still counts toward the ten.
// - Suffixes come out of SplitDnsSuffixes and only those that are plain DNS
//   names (isValidDnsName) are kept; the others are logged and dropped, so
//   no text of the gateway's can add a line or an option to a host file.
// - A client address that is not a usable unicast address for its netmask
//   (IsUsableClientAddress) refuses the configuration: set on the tun
//   device it would take over the loopback, a multicast group, a broadcast
//   or the network itself.
// - Texts are copies; the parsed record does not refer to the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TLVMessage;

// Group numbers of the configuration.
enum GatewayConfigGroup : unsigned short {
    kCfgGroupIp = 1,
    kCfgGroupDns = 2,
    kCfgGroupRoutes = 3,
    kCfgGroupWins = 4,
    kCfgGroupProxy = 5,
    kCfgGroupInfo = 6,
    kCfgGroupSession = 11,  // in the stored configuration only
};

// One route of group 3: destination then mask, network order. Laid out as
// the 8 value bytes of the attribute (ProxyConfigManager reads it so).
struct GatewayRoute {
    uint32_t dest;
    uint32_t mask;
};
static_assert(sizeof(GatewayRoute) == 8, "a route is its 8 wire bytes");

struct GatewayConfig {
    static const int kMaxServers = 10;

    // group 1
    bool hasIpGroup = false;
    bool hasClientAddr = false;
    uint32_t clientAddr = 0;
    bool hasNetmask = false;
    uint32_t netmask = 0;

    // group 2
    bool hasDnsGroup = false;
    std::vector<uint32_t> dnsServers;
    bool hasSuffixText = false;
    std::vector<std::string> dnsSuffixes;
    bool hasSearchOrder = false;
    int searchOrder = 0;

    // group 3
    bool hasRouteGroup = false;
    bool hasStrict = false;
    bool strict = false;
    bool hasConflictCheck = false;
    bool checkConflicts = false;
    std::vector<GatewayRoute> includes;
    std::vector<GatewayRoute> excludes;

    // group 4
    bool hasWinsGroup = false;
    std::vector<uint32_t> winsServers;

    // group 5
    bool hasProxyGroup = false;
    bool preserveClientProxy = false;
    bool hasProxy = false;
    std::string proxy;
    bool hasPac = false;
    std::string pac;

    // group 6
    bool hasMtu = false;
    uint32_t mtu = 0;

    // The tunnel takes the default route in strict mode: the first include
    // route is 0.0.0.0/0.0.0.0 and strict routing is on.
    bool fullTunnelStrict() const {
        return strict && !includes.empty() && includes[0].dest == 0 && includes[0].mask == 0;
    }
};

// Reads groups 1 to 6 of msg into *out (which it resets first). False, with
// the reason in *why, when a value has a width the configuration cannot be
// applied with; groups and attributes that are absent are only recorded as
// absent (the session decides which it needs).
bool ParseGatewayConfig(const TLVMessage& msg, GatewayConfig* out, std::string* why);

// Whether the configuration holds every value the tunnel cannot be set up
// without: group 1 with the client address and the netmask, group 2 (the
// tun device takes its DNS servers and domain from it) and group 3 with
// the strict and conflict flags. False with what is missing in *why.
// Needs nothing but the configuration, so it runs before the host is
// changed.
bool GatewayConfigComplete(const GatewayConfig& cfg, std::string* why);

// A reason of ParseGatewayConfig, GatewayConfigComplete or the client
// address checks as a phrase that stands on its own after a colon, for a
// person who sees no log: "it has no netmask" becomes "the configuration
// has no netmask", "netmask is not 4 bytes" "the configuration's netmask
// is not 4 bytes"; a reason that names its subject ("the client address
// ...") stays as it is.
std::string GatewayConfigRefusal(const std::string& why);

// Whether addr (network order) can be the client's address inside the
// tunnel with this netmask: not 0.0.0.0, not loopback (127.0.0.0/8), not
// multicast (224.0.0.0/4), not reserved (240.0.0.0/4, with the limited
// broadcast), and, for networks wider than /31, neither the network's own
// address nor its broadcast address. False with the reason in *why.
bool IsUsableClientAddress(uint32_t addr, uint32_t mask, std::string* why);

// Whether the client address stays off the transport's path: it is
// neither the address the transport goes to (transport; `reached` names it,
// "the gateway" or "the proxy") nor the next hop toward it (0: none), else
// the host would send the transport's own packets into the tunnel. False
// with the reason in *why. All addresses in network order.
bool ClientAddressIsOffThePath(uint32_t client, uint32_t transport, uint32_t nextHop,
                               const char* reached, std::string* why);

// The prefix length of a mask (network order): its number of one bits.
int MaskPrefixLength(uint32_t mask);

// Whether the include route would take the host's traffic to addr into
// the tunnel: it holds addr and is at least as specific as the host's own
// route toward addr (hostPrefix bits). A route that is only wider than the
// host's route leaves that route in charge.
bool IncludeRouteCaptures(const GatewayRoute& route, uint32_t addr, int hostPrefix);

// The gateway's suffix text split into tokens: a token ends at the next
// comma of the remaining text or, when the rest holds no comma, at its next
// blank; the rest is the last token. After a separator every following
// comma and blank is skipped; empty tokens are dropped. Tokens are not
// checked here.
std::vector<std::string> SplitDnsSuffixes(const char* text);

// True when groups 1 to 6 of both messages are byte for byte the same (a
// group absent from both counts as the same). Groups 7 and 8 (the ESP
// offer) and any other group do not count.
bool GatewayConfigUnchanged(const TLVMessage& stored, const TLVMessage& received);
