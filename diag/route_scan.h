// Reading the kernel's IPv4 route table ("/proc/net/route") as text: a
// header line of column names, then one row per route with addresses
// written as 8 hexadecimal digits.
//
// Pure functions over text, safe on any input: every field is bounded by
// its scan width and no text of the table ever becomes part of a format.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxdiag {

// A column of the table and the scan conversion that reads it.
struct RouteColumn {
    const char* name;
    const char* format;
};

// The columns qxdiag reads, in the order of RouteRow's fields.
extern const RouteColumn kRouteColumns[11];

// One row of the table. The text buffers hold their scan width plus NUL.
struct RouteRow {
    char iface[17];
    char destination[129];
    char gateway[129];
    unsigned flags;
    int refCnt;
    int use;
    int metric;
    char mask[129];
    int mtu;
    int window;
    int irtt;
};

// The longest header and row lines that are read; longer lines are not
// table lines.
constexpr size_t kRouteHeaderMax = 511;
constexpr size_t kRouteRowMax = 1023;

// Builds a scan format from the table's header line: the header is split
// into column names at blanks, tabs, newlines and '|'; each name that
// equals the next wanted column contributes that column's format, every
// other name "%*s", each piece followed by a blank. When the header ends
// before every wanted column was found: with `partial` the format built so
// far, otherwise nullopt with the first missing name in *missing.
std::optional<std::string> buildRouteScanFormat(std::string_view header, bool partial,
                                                const RouteColumn* wanted, size_t count,
                                                std::string* missing);

// Reads an IPv4 address written as 8 hexadecimal digits (either case), the
// way the kernel prints an address in network order as a host-order
// number: "0100A8C0" is 192.168.0.1 on this little-endian host. Fills
// `addr` (AF_INET, port 0); returns 8, or -1 at the first character that is
// no hexadecimal digit.
int parseHexAddr(const char* text, struct sockaddr_in* addr);

// Scans one row with a format from buildRouteScanFormat over kRouteColumns.
// True only when every one of the 11 fields was read.
bool scanRouteRow(const std::string& format, std::string_view line, RouteRow* row);

// The gateway (dotted) of a row that is a default route through a gateway,
// "" for any other row: rows whose flags are exactly RTF_GATEWAY (2, a
// route that is not up) are skipped, as are rows whose addresses do not
// parse.
std::string defaultRouteGateway(const RouteRow& row);

// Incremental reading of a table, line by line (the header first).
class RouteTableReader {
public:
    // False when the header lacks a wanted column (its name in *missing);
    // no row can be read then.
    bool header(std::string_view line, std::string* missing);
    // The gateway to ping for one row, "" when none.
    std::string row(std::string_view line) const;

private:
    std::string m_format;
};

// The gateways of the default routes of a whole table, in table order.
// `missing` receives the name of a wanted column the header lacks.
std::vector<std::string> defaultGateways(std::string_view table, std::string* missing);

}  // namespace qxdiag
