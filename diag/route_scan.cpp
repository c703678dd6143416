/*
 * Turns the header line of /proc/net/route into a sscanf format, reads rows into RouteRow with it,
 * and picks out default routes that go through a gateway. The header must come first:
 * RouteTableReader::header stores the built format. row then scans with that format, converts the
 * hex addresses through parseHexAddr and inet_ntop, and returns the dotted gateway or "".
 * defaultGateways drives one reader over a whole table, taking its first line as the header.
 */
#include "diag/route_scan.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace qxdiag {

// Each text width is one less than its RouteRow buffer (16 for iface[17], 128 for the 129-byte
// fields), leaving room for the NUL that sscanf appends.
const RouteColumn kRouteColumns[11] = {
    {"Iface", "%16s"},  {"Destination", "%128s"}, {"Gateway", "%128s"}, {"Flags", "%X"},
    {"RefCnt", "%d"},   {"Use", "%d"},            {"Metric", "%d"},      {"Mask", "%128s"},
    {"MTU", "%d"},      {"Window", "%d"},         {"IRTT", "%d"},
};

namespace {

constexpr unsigned kRtfGateway = 0x0002;
constexpr char kHeaderSeparators[] = " \t\n|";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The dotted form of an 8-digit hexadecimal address, "" when it does not
// parse.
std::string dotted(const char* hex) {
    struct sockaddr_in sin;
    if (parseHexAddr(hex, &sin) < 0) return "";
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return "";
    return text;
}

}  // namespace

std::optional<std::string> buildRouteScanFormat(std::string_view header, bool partial,
                                                const RouteColumn* wanted, size_t count,
                                                std::string* missing) {
    std::string format;
    size_t next = 0;
    size_t pos = header.find_first_not_of(kHeaderSeparators);
    while (pos != std::string_view::npos) {
        size_t end = header.find_first_of(kHeaderSeparators, pos);
        std::string_view name = header.substr(pos, end == std::string_view::npos ? end : end - pos);
        // Matching follows the wanted order only. With a header "Iface Gateway Destination Flags
        // ...", Gateway becomes "%*s" while Destination is awaited. After Destination matches,
        // nothing later is named Gateway, so the build fails with "Gateway" in *missing.
        if (next < count && name == wanted[next].name)
            format += wanted[next++].format;
        else
            format += "%*s";
        format += ' ';
        pos = end == std::string_view::npos ? end : header.find_first_not_of(kHeaderSeparators, end);
    }
    if (next < count && !partial) {
        if (missing) *missing = wanted[next].name;
        return std::nullopt;
    }
    return format;
}

int parseHexAddr(const char* text, struct sockaddr_in* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = 0;
    uint32_t value = 0;
    // Exactly the first 8 characters are read. A shorter string stops at its NUL, which is no hex
    // digit, and anything after the eighth character is ignored.
    for (int i = 0; i < 8; ++i) {
        int digit = hexDigit(text[i]);
        if (digit < 0) return -1;
        value = value << 4 | (uint32_t)digit;
    }
    // The kernel prints the network-order address as a number of this
    // host's byte order, so the number goes back unchanged.
    addr->sin_addr.s_addr = value;
    return 8;
}

bool scanRouteRow(const std::string& format, std::string_view line, RouteRow* row) {
    memset(row, 0, sizeof *row);
    std::string text(line);  // NUL-terminated for sscanf
    // The format holds only kRouteColumns' conversions, in this order, and
    // "%*s"; the header's names never enter it.
    int n = sscanf(text.c_str(), format.c_str(), row->iface, row->destination, row->gateway,
                   &row->flags, &row->refCnt, &row->use, &row->metric, row->mask, &row->mtu,
                   &row->window, &row->irtt);
    // sscanf does not count "%*s" conversions, so 11 means every kRouteColumns field was filled; a
    // partial format can never reach 11.
    return n == 11;
}

std::string defaultRouteGateway(const RouteRow& row) {
    if (row.flags == kRtfGateway) return "";
    std::string destination = dotted(row.destination);
    std::string gateway = dotted(row.gateway);
    if (destination.empty() || gateway.empty() || dotted(row.mask).empty()) return "";
    if (gateway != "0.0.0.0" && destination == "0.0.0.0") return gateway;
    return "";
}

bool RouteTableReader::header(std::string_view line, std::string* missing) {
    if (line.size() > kRouteHeaderMax) line = line.substr(0, kRouteHeaderMax);
    std::optional<std::string> format =
        buildRouteScanFormat(line, false, kRouteColumns, 11, missing);
    // On failure the stored format is cleared, so row returns "" until a header is accepted.
    m_format = format ? *format : "";
    return format.has_value();
}

std::string RouteTableReader::row(std::string_view line) const {
    if (m_format.empty() || line.size() > kRouteRowMax) return "";
    RouteRow row;
    if (!scanRouteRow(m_format, line, &row)) return "";
    return defaultRouteGateway(row);
}

std::vector<std::string> defaultGateways(std::string_view table, std::string* missing) {
    std::vector<std::string> gateways;
    RouteTableReader reader;
    bool first = true;
    while (!table.empty()) {
        size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        // The first line is always taken as the header, even when it is empty. If it lacks a
        // wanted column, no row is read and the empty list is returned.
        if (first) {
            first = false;
            if (!reader.header(line, missing)) return gateways;
            continue;
        }
        std::string gateway = reader.row(line);
        if (!gateway.empty()) gateways.push_back(gateway);
    }
    return gateways;
}

}  // namespace qxdiag
