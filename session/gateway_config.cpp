// Reading the gateway's configuration groups, and comparing two of them.
#include "session/gateway_config.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/log.h"
#include "foundation/tlv.h"
#include "session/dns_name.h"
#include "session/ip4_text.h"

namespace {

// The attribute's value as a 32-bit word in network order; false when it
// is not exactly 4 bytes.
bool addressOf(const TLVMessage& msg, const TLVAttr* a, uint32_t* out) {
    // A null attribute also yields false. The length is checked before the copy, so getValue reads
    // exactly 4 bytes. Copying through a byte buffer keeps the wire order: no byte swap happens
    // here.
    if (!a || msg.getLength(a) != 4)
        return false;
    unsigned char b[4];
    msg.getValue(a, b, 4);
    memcpy(out, b, 4);
    return true;
}

// An optional single address: absent is fine, another width is not.
bool optionalAddress(const TLVMessage& msg, const TLVGroup* g, unsigned short attr, bool* has,
                     uint32_t* out, const char* what, std::string* why) {
    // Only the first attribute with this number is read, and later duplicates are ignored. When it
    // is absent, *has is left as the caller set it, which is false after ParseGatewayConfig's
    // reset.
    const TLVAttr* a = msg.firstValue(g, attr);
    if (!a)
        return true;
    if (!addressOf(msg, a, out)) {
        *why = std::string(what) + " is not 4 bytes";
        return false;
    }
    *has = true;
    return true;
}

// This works like optionalAddress but for a one-byte flag. Any nonzero byte reads as true, so a
// value of 0x02 sets *out to true.
bool optionalFlag(const TLVMessage& msg, const TLVGroup* g, unsigned short attr, bool* has,
                  bool* out, const char* what, std::string* why) {
    const TLVAttr* a = msg.firstValue(g, attr);
    if (!a)
        return true;
    if (msg.getLength(a) != 1) {
        *why = std::string(what) + " is not 1 byte";
        return false;
    }
    *has = true;
    *out = msg.getInt8(a) != 0;
    return true;
}

// The first kMaxServers attributes `attr` of g; values of another width are
// skipped (and counted), all-ones ones too when skipAllOnes.
void serversOf(const TLVMessage& msg, const TLVGroup* g, unsigned short attr, bool skipAllOnes,
               const char* what, std::vector<uint32_t>* out) {
    // looked is incremented in the loop header, which still runs after each continue. Skipped
    // attributes of a wrong width and skipped all-ones ones therefore count toward kMaxServers.
    // With eleven attributes whose first is 6 bytes wide, at most nine addresses come out.
    int looked = 0;
    for (const TLVAttr* a = msg.firstValue(g, attr); a && looked < GatewayConfig::kMaxServers;
         a = msg.nextValue(g, a, attr), ++looked) {
        uint32_t v;
        if (!addressOf(msg, a, &v)) {
            DS_LOG("session", 20, "%s server of %u bytes skipped", what, msg.getLength(a));
            continue;
        }
        // All-ones reads the same in either byte order, so the network-order word can be compared
        // directly.
        if (skipAllOnes && v == 0xffffffffu)
            continue;
        out->push_back(v);
    }
}

// There is no cap on the number of routes. One route of the wrong width refuses the whole group,
// and routes pushed before it stay in *out.
bool routesOf(const TLVMessage& msg, const TLVGroup* g, unsigned short attr, const char* what,
              std::vector<GatewayRoute>* out, std::string* why) {
    for (const TLVAttr* a = msg.firstValue(g, attr); a; a = msg.nextValue(g, a, attr)) {
        if (msg.getLength(a) != 8) {
            *why = std::string(what) + " route is not 8 bytes";
            return false;
        }
        unsigned char b[8];
        msg.getValue(a, b, 8);
        GatewayRoute r;
        // The first 4 value bytes are the destination and the next 4 the mask, both kept in
        // network order.
        memcpy(&r.dest, b, 4);
        memcpy(&r.mask, b + 4, 4);
        out->push_back(r);
    }
    return true;
}

// An optional text attribute; an unterminated one counts as absent.
void optionalText(const TLVMessage& msg, const TLVGroup* g, unsigned short attr, bool* has,
                  std::string* out, const char* what) {
    const TLVAttr* a = msg.firstValue(g, attr);
    if (!a)
        return;
    // getString gives null for a value without a terminator. In that case *out and *has stay
    // untouched.
    const char* s = msg.getString(a);
    if (!s) {
        DS_LOG("session", 20, "%s is not a terminated text; ignored", what);
        return;
    }
    *has = true;
    *out = s;
}

bool isSeparator(char c) { return c == ',' || c == ' '; }

}  // namespace

bool IsUsableClientAddress(uint32_t addr, uint32_t mask, std::string* why) {
    const uint32_t a = ntohl(addr), m = ntohl(mask);
    const unsigned first = a >> 24;
    const char* bad = nullptr;
    if (a == 0)
        bad = "the unspecified address";
    else if (first == 127)
        bad = "a loopback address";
    else if (first >= 224 && first < 240)
        bad = "a multicast address";
    else if (first >= 240)
        bad = "a reserved or broadcast address";
    else if (MaskPrefixLength(mask) < 31 && (a & ~m) == ~m)
        bad = "the broadcast address of its network";
    else if (MaskPrefixLength(mask) < 31 && (a & ~m) == 0)
        bad = "the address of its network itself";
    if (!bad)
        return true;
    char text[16];
    *why = std::string("the client address ") + QxIp4Text(addr, text, sizeof text) + " is " + bad;
    return false;
}

bool GatewayConfigComplete(const GatewayConfig& cfg, std::string* why) {
    // The table order decides which reason is reported. A configuration without group 1 reports
    // "no address group", not "no client address".
    const struct {
        bool present;
        const char* missing;
    } needed[] = {
        {cfg.hasIpGroup, "no address group"},
        {cfg.hasClientAddr, "no client address"},
        {cfg.hasNetmask, "no netmask"},
        {cfg.hasDnsGroup, "no DNS group"},
        {cfg.hasRouteGroup, "no route group"},
        {cfg.hasStrict, "no strict routing flag"},
        {cfg.hasConflictCheck, "no route conflict flag"},
    };
    for (const auto& n : needed) {
        if (!n.present) {
            *why = std::string("it has ") + n.missing;
            return false;
        }
    }
    return true;
}

std::string GatewayConfigRefusal(const std::string& why) {
    // rfind(x, 0) == 0 tests for a prefix. For "it has no netmask", substr(3) gives "has no
    // netmask", and the result is "the configuration has no netmask".
    if (why.rfind("the ", 0) == 0)
        return why;
    if (why.rfind("it ", 0) == 0)
        return "the configuration " + why.substr(3);
    return "the configuration's " + why;
}

bool ClientAddressIsOffThePath(uint32_t client, uint32_t transport, uint32_t nextHop,
                               const char* reached, std::string* why) {
    char text[16], toward[16];
    // A zero transport or next hop turns its test off. The transport test runs first, so when the
    // client equals both, the reason names the transport.
    if (transport && client == transport) {
        *why = std::string("the client address ") + QxIp4Text(client, text, sizeof text) +
               " is the address of " + reached;
        return false;
    }
    if (nextHop && client == nextHop) {
        *why = std::string("the client address ") + QxIp4Text(client, text, sizeof text) +
               " is the next hop toward " + reached + " " +
               QxIp4Text(transport, toward, sizeof toward);
        return false;
    }
    return true;
}

int MaskPrefixLength(uint32_t mask) {
    int n = 0;
    for (uint32_t m = mask; m; m &= m - 1)
        ++n;
    return n;
}

bool IncludeRouteCaptures(const GatewayRoute& route, uint32_t addr, int hostPrefix) {
    return ((addr ^ route.dest) & route.mask) == 0 && MaskPrefixLength(route.mask) >= hostPrefix;
}

std::vector<std::string> SplitDnsSuffixes(const char* text) {
    std::vector<std::string> out;
    if (!text)
        return out;
    const char* p = text;
    // The comma search covers the whole rest, so a blank only splits a token when no comma
    // remains. "a b,c" gives the tokens "a b" and "c".
    while (*p) {
        const char* end = strchr(p, ',');
        if (!end)
            end = strchr(p, ' ');
        if (!end)
            end = p + strlen(p);
        if (end > p)
            out.emplace_back(p, end);
        p = end;
        while (*p && isSeparator(*p))
            ++p;
    }
    return out;
}

bool ParseGatewayConfig(const TLVMessage& msg, GatewayConfig* out, std::string* why) {
    *out = GatewayConfig();
    // The reset makes every has-flag start as false. why is written only when a refusal returns
    // false.
    why->clear();

    if (const TLVGroup* g = msg.getGroup(kCfgGroupIp)) {
        out->hasIpGroup = true;
        if (!optionalAddress(msg, g, 1, &out->hasClientAddr, &out->clientAddr, "client address",
                             why) ||
            !optionalAddress(msg, g, 2, &out->hasNetmask, &out->netmask, "netmask", why))
            return false;
        // Without a netmask the address is checked as a /32, so the network and broadcast tests do
        // not apply.
        if (out->hasClientAddr &&
            !IsUsableClientAddress(out->clientAddr, out->hasNetmask ? out->netmask : 0xffffffffu,
                                   why))
            return false;
    }

    if (const TLVGroup* g = msg.getGroup(kCfgGroupDns)) {
        out->hasDnsGroup = true;
        serversOf(msg, g, 1, true, "DNS", &out->dnsServers);
        std::string text;
        // hasSuffixText is set even when every token is later dropped. An absent text leaves text
        // empty, and splitting it yields no tokens.
        optionalText(msg, g, 2, &out->hasSuffixText, &text, "DNS suffix text");
        for (std::string& s : SplitDnsSuffixes(text.c_str())) {
            if (isValidDnsName(s.c_str()))
                out->dnsSuffixes.push_back(std::move(s));
            else
                DS_LOG("session", 20, "VRX sent a DNS suffix that is not a host name (%zu bytes); "
                       "skipped", s.size());
        }
        // A search order of the wrong width is only logged; it does not refuse the configuration.
        if (const TLVAttr* a = msg.firstValue(g, 3)) {
            if (msg.getLength(a) == 1) {
                out->hasSearchOrder = true;
                out->searchOrder = msg.getInt8(a);
            } else {
                DS_LOG("session", 20, "DNS search order of %u bytes ignored", msg.getLength(a));
            }
        }
    }

    if (const TLVGroup* g = msg.getGroup(kCfgGroupRoutes)) {
        out->hasRouteGroup = true;
        // The checks short-circuit at the first failure, and includes are read before excludes.
        if (!optionalFlag(msg, g, 1, &out->hasStrict, &out->strict, "strict routing flag", why) ||
            !optionalFlag(msg, g, 2, &out->hasConflictCheck, &out->checkConflicts,
                          "route conflict flag", why) ||
            !routesOf(msg, g, 3, "include", &out->includes, why) ||
            !routesOf(msg, g, 4, "exclude", &out->excludes, why))
            return false;
    }

    if (const TLVGroup* g = msg.getGroup(kCfgGroupWins)) {
        out->hasWinsGroup = true;
        // Unlike DNS, WINS keeps all-ones addresses.
        serversOf(msg, g, 1, false, "WINS", &out->winsServers);
    }

    if (const TLVGroup* g = msg.getGroup(kCfgGroupProxy)) {
        out->hasProxyGroup = true;
        // Only the attribute's presence counts; its value is never read.
        out->preserveClientProxy = msg.firstValue(g, 3) != nullptr;
        optionalText(msg, g, 1, &out->hasProxy, &out->proxy, "tunnel proxy");
        optionalText(msg, g, 2, &out->hasPac, &out->pac, "proxy auto-configuration");
    }

    unsigned int mtu = 0;
    // The MTU is read by group and attribute number directly, with no separate test for whether
    // group 6 exists.
    if (msg.getInt32(kCfgGroupInfo, 2, mtu)) {
        out->hasMtu = true;
        out->mtu = mtu;
    }
    return true;
}

bool GatewayConfigUnchanged(const TLVMessage& stored, const TLVMessage& received) {
    // Groups 1 to 6 are compared in turn, and the first difference returns false. kCfgGroupSession
    // (11) lies outside the range.
    for (unsigned short g = kCfgGroupIp; g <= kCfgGroupInfo; ++g)
        if (!stored.compareGroup(received, g))
            return false;
    return true;
}
