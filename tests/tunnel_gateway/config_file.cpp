// The test gateway's configuration file.
#include "tests/tunnel_gateway/config_file.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/kmp_rig/cidr_text.h"
#include "tests/support/program_io.h"

namespace qxgw {
using namespace qxprog;

namespace {

using Attr = std::pair<unsigned short, std::vector<uint8_t>>;

bool address(const std::string& text, uint8_t out[4]) {
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// Base 0 lets "0x" hex and leading-zero octal through as well as decimal, and hexBytes relies on
// that. The text must be non-empty, consumed to its end and within [lo, hi]. *out is written even
// when false is returned.
bool number(const std::string& text, long long lo, long long hi, long long* out) {
    char* end = nullptr;
    *out = strtoll(text.c_str(), &end, 0);
    return !text.empty() && !*end && *out >= lo && *out <= hi;
}

// Big-endian, most significant byte first: be(1400, 4) gives 00 00 05 78 and be(4500, 2) gives 11
// 94.
std::vector<uint8_t> be(uint32_t v, int width) {
    std::vector<uint8_t> b;
    for (int i = width - 1; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// "ADDR/PREFIX" as the 8 bytes of a route.
bool route(const std::string& text, std::vector<uint8_t>* out) {
    const size_t slash = text.find('/');
    uint8_t a[4];
    long long prefix;
    if (slash == std::string::npos || !address(text.substr(0, slash), a) ||
        !number(text.substr(slash + 1), 0, 32, &prefix))
        return false;
    out->assign(a, a + 4);
    for (uint8_t b : be(kmprig::maskOf(static_cast<int>(prefix)), 4))
        out->push_back(b);
    return true;
}

// An odd length fails. Each pair is parsed as "0x" plus the pair, so "0a4d" gives 0a 4d, while
// "0g" fails because strtoll stops at 'g'. Bytes of earlier good pairs stay in *out when a later
// pair fails.
bool hexBytes(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        long long v;
        if (!number("0x" + text.substr(i, 2), 0, 255, &v))
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The ESP offer's "key=value,..." as group 8 attributes.
bool espOffer(const std::string& text, std::vector<Attr>* out, std::string* why) {
    // Maps each key to its group 8 attribute number and value width in bytes: one byte for cipher,
    // hmac and compr, two for port, four for the rest.
    static const std::map<std::string, std::pair<unsigned short, int>> keys = {
        {"cipher", {1, 1}},  {"hmac", {2, 1}},    {"compr", {3, 1}},  {"port", {4, 2}},
        {"rekeybytes", {5, 4}}, {"lifetime", {6, 4}}, {"attr7", {7, 4}}, {"idle", {8, 4}},
        {"retries", {9, 4}}, {"replay", {10, 4}}, {"copytos", {11, 4}},
    };
    std::stringstream items(text);
    std::string item;
    // Each comma-separated item is key=value. An item without '=' is looked up whole and then
    // refused by the npos check, as is an unknown key or a value outside 0..0xffffffff.
    while (std::getline(items, item, ',')) {
        const size_t eq = item.find('=');
        long long v;
        auto it = keys.find(item.substr(0, eq));
        if (eq == std::string::npos || it == keys.end() ||
            !number(item.substr(eq + 1), 0, 0xffffffffL, &v)) {
            *why = "bad ESP offer item '" + item + "'";
            return false;
        }
        // "port=4500" becomes attribute 4 with the value 11 94.
        out->emplace_back(it->second.first, be(static_cast<uint32_t>(v), it->second.second));
    }
    return true;
}

}  // namespace

// Attributes are gathered per group in a std::map, so groups come out in ascending number whatever
// the order of the lines. Within a group, attributes keep the order of their lines. msg is only
// touched after every line has parsed, so a failure leaves it as it was.
bool ParseGatewayConfigText(const std::string& text, TLVMessage* msg, std::string* why) {
    std::map<unsigned short, std::vector<Attr>> groups;
    std::stringstream lines(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        // A '#' anywhere cuts the line, including inside the TEXT of suffixes, proxy or pac.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> w = splitWords(line);
        if (w.empty())
            continue;
        const std::string& d = w[0];
        // The text after the directive, for the directives that take text.
        std::string rest;
        if (w.size() > 1) {
            // Trims the blanks between the directive and its text, and trailing blanks and a CR,
            // but keeps inner spacing. "suffixes a.test b.test,c.test  " gives "a.test
            // b.test,c.test".
            rest = line.substr(line.find_first_not_of(" \t", line.find(d) + d.size()));
            rest.erase(rest.find_last_not_of(" \t\r") + 1);
        }
        bool ok = true;
        uint8_t a[4];
        long long n;
        std::vector<uint8_t> bytes;
        // Three or four words give address, netmask and an optional gateway. Each one's word index
        // (1 to 3) is its attribute number.
        if (d == "client" && (w.size() == 3 || w.size() == 4)) {
            for (size_t i = 1; i < w.size() && ok; ++i) {
                ok = address(w[i], a);
                groups[1].emplace_back(static_cast<unsigned short>(i), std::vector<uint8_t>(a, a + 4));
            }
        } else if ((d == "dns" || d == "wins") && w.size() >= 2) {
            for (size_t i = 1; i < w.size() && ok; ++i) {
                ok = address(w[i], a);
                // Each address becomes its own attribute 1: dns goes to group 2 and wins to group
                // 4.
                groups[d == "dns" ? 2 : 4].emplace_back(1, std::vector<uint8_t>(a, a + 4));
            }
        } else if (d == "suffixes" && w.size() >= 2) {
            // The text is stored with a terminating NUL, so the client can read it back as a C
            // string.
            bytes.assign(rest.begin(), rest.end());
            bytes.push_back(0);
            groups[2].emplace_back(2, bytes);
        } else if (d == "search-order" && w.size() == 2 && (ok = number(w[1], 0, 255, &n))) {
            groups[2].emplace_back(3, be(static_cast<uint32_t>(n), 1));
        } else if ((d == "strict" || d == "conflicts") && w.size() == 2 &&
                   (ok = number(w[1], 0, 255, &n))) {
            // strict is attribute 1 and conflicts attribute 2, one byte each. The check allows
            // 0..255, not just 0 and 1.
            groups[3].emplace_back(d == "strict" ? 1 : 2, be(static_cast<uint32_t>(n), 1));
        } else if ((d == "include" || d == "exclude") && w.size() == 2 && (ok = route(w[1], &bytes))) {
            // include is attribute 3 and exclude attribute 4, each carrying the 8-byte route.
            groups[3].emplace_back(d == "include" ? 3 : 4, bytes);
        } else if ((d == "proxy" || d == "pac") && w.size() >= 2) {
            bytes.assign(rest.begin(), rest.end());
            bytes.push_back(0);
            groups[5].emplace_back(d == "proxy" ? 1 : 2, bytes);
        } else if (d == "keep-client-proxy" && w.size() == 1) {
            // A flag with a zero-length value.
            groups[5].emplace_back(3, std::vector<uint8_t>());
        } else if (d == "mtu" && w.size() == 2 && (ok = number(w[1], 0, 65535, &n))) {
            // The range is 0..65535, but the value is written in four bytes: 1400 becomes 00 00 05
            // 78.
            groups[6].emplace_back(2, be(static_cast<uint32_t>(n), 4));
        } else if (d == "esp" && w.size() == 2) {
            std::vector<Attr> offer;
            // espOffer fills *why, and the failure message below then appends it in parentheses.
            ok = espOffer(w[1], &offer, why);
            groups[8].insert(groups[8].end(), offer.begin(), offer.end());
        } else if (d == "raw" && w.size() == 4) {
            long long g, at;
            ok = number(w[1], 0, 65535, &g) && number(w[2], 0, 65535, &at) &&
                 (w[3] == "-" || hexBytes(w[3], &bytes));
            if (ok)
                groups[static_cast<unsigned short>(g)].emplace_back(
                    static_cast<unsigned short>(at), bytes);
        } else {
            ok = false;
        }
        if (!ok) {
            *why = "line " + std::to_string(lineNo) + ": cannot read '" + line + "'" +
                   (why->empty() ? "" : " (" + *why + ")");
            return false;
        }
    }
    msg->clear();
    for (const auto& g : groups) {
        if (g.second.empty())
            continue;
        msg->addGroup(g.first);
        // An empty vector's data() may be null, so zero-length values such as keep-client-proxy
        // get a pointer to an empty literal.
        for (const Attr& attr : g.second)
            msg->addValue(attr.first, static_cast<unsigned int>(attr.second.size()),
                          attr.second.empty() ? reinterpret_cast<const uint8_t*>("")
                                              : attr.second.data());
    }
    return true;
}

// Reads the whole file into memory and parses it. An unopenable file gives "cannot read PATH", and
// parse errors come back as ParseGatewayConfigText reports them.
bool LoadGatewayConfig(const std::string& path, TLVMessage* msg, std::string* why) {
    std::ifstream f(path);
    if (!f) {
        *why = "cannot read " + path;
        return false;
    }
    std::stringstream s;
    s << f.rdbuf();
    return ParseGatewayConfigText(s.str(), msg, why);
}

}  // namespace qxgw
