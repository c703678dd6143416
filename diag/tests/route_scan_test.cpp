// The route-table parsers over fixture text.
#include "diag/route_scan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qxdiag {
namespace {

// Column names of the route table as the tests feed them, tab-separated with the same spacing.
const char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
// The format expected for kHeader. It has eleven conversions: width-limited strings for the name
// and address columns, hex for Flags and decimal for the counts, each followed by a blank.
const char kFullFormat[] = "%16s %128s %128s %X %d %d %d %128s %d %d %d ";

// Shows the parsed address in dotted form, or "?" if inet_ntop fails.
std::string dottedOf(const struct sockaddr_in& sin) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) ? text : "?";
}

// parseHexAddr reads exactly eight hex digits into the address. On this host "0100A8C0" prints as
// 192.168.0.1. It returns 8 on success and -1 otherwise.
TEST(ParseHexAddr, ReadsEightDigitsAsTheKernelPrintsThem) {
    struct Case {
        const char* text;
        int result;
        const char* dotted;
    } cases[] = {
        {"0100A8C0", 8, "192.168.0.1"},
        {"0101a8c0", 8, "192.168.1.1"},  // either case
        {"00000000", 8, "0.0.0.0"},
        {"FFFFFFFF", 8, "255.255.255.255"},
        {"0100A8C0FF", 8, "192.168.0.1"},  // only eight digits are read
        {"0100A8G0", -1, nullptr},
        {"0100A8", -1, nullptr},  // too short: the terminator is no digit
        {"", -1, nullptr},
        {" 0100A8C0", -1, nullptr},
        {"0x00A8C0", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr_in sin;
        // The port is preset to a nonzero value so the test can see that parseHexAddr clears it,
        // even when parsing fails.
        sin.sin_port = 0xffff;
        EXPECT_EQ(parseHexAddr(c.text, &sin), c.result);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(sin.sin_port, 0);
        // The address is compared only for the cases that parse.
        if (c.dotted) {
            EXPECT_EQ(dottedOf(sin), c.dotted);
        }
    }
}

// Wanted columns are matched in the order of kRouteColumns. Each header word before the next
// wanted one becomes %*s. When a wanted column is absent, the result is nullopt and `missing`
// names it, unless `partial` accepts the columns found so far.
TEST(BuildRouteScanFormat, MapsTheHeaderColumnsToConversions) {
    struct Case {
        const char* header;
        bool partial;
        std::optional<std::string> format;
        const char* missing;
    } cases[] = {
        {kHeader, false, std::string(kFullFormat), ""},
        // Unknown columns are skipped where they stand; '|' and runs of
        // separators split like one blank.
        {"Iface | Extra\t\tDestination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT Tail\n",
         false, std::string("%16s %*s %128s %128s %X %d %d %d %128s %d %d %d %*s "), ""},
        {"Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window", false, std::nullopt,
         "IRTT"},
        {"Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window", true,
         std::string("%16s %128s %128s %X %d %d %d %128s %d %d "), ""},
        // Out of order: Gateway was wanted after Destination.
        {"Iface Gateway Destination Flags RefCnt Use Metric Mask MTU Window IRTT", false,
         std::nullopt, "Gateway"},
        {"", false, std::nullopt, "Iface"},
        {"", true, std::string(""), ""},
        // A column name may not smuggle a conversion in.
        {"%n%n Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT", false,
         std::string("%*s ") + kFullFormat, ""},
    };
    // In the out-of-order case, Destination is matched first, so Gateway is no longer found after
    // it and is reported as missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string missing;
        // 11 is the number of wanted columns, matching the eleven conversions of kFullFormat.
        EXPECT_EQ(buildRouteScanFormat(c.header, c.partial, kRouteColumns, 11, &missing), c.format);
        EXPECT_EQ(missing, c.missing);
    }
}

TEST(ScanRouteRow, ReadsEveryFieldOrNothing) {
    RouteRow row;
    // A full row fills every field, with Flags read as hex and the counts as decimal.
    ASSERT_TRUE(scanRouteRow(kFullFormat, "eth0\t00000000\t0100A8C0\t0003\t1\t2\t100\t00000000\t1400\t3\t4", &row));
    EXPECT_STREQ(row.iface, "eth0");
    EXPECT_STREQ(row.destination, "00000000");
    EXPECT_STREQ(row.gateway, "0100A8C0");
    EXPECT_EQ(row.flags, 3u);
    EXPECT_EQ(row.refCnt, 1);
    EXPECT_EQ(row.use, 2);
    EXPECT_EQ(row.metric, 100);
    EXPECT_STREQ(row.mask, "00000000");
    EXPECT_EQ(row.mtu, 1400);
    EXPECT_EQ(row.window, 3);
    EXPECT_EQ(row.irtt, 4);

    // A row that is short, holds non-hex flags or is empty makes the scan fail.
    EXPECT_FALSE(scanRouteRow(kFullFormat, "eth0\t00000000\t0100A8C0\t0003\t0\t0", &row));
    EXPECT_FALSE(scanRouteRow(kFullFormat, "eth0 00000000 0100A8C0 zz 0 0 0 00000000 0 0 0", &row));
    EXPECT_FALSE(scanRouteRow(kFullFormat, "", &row));
    // Fields longer than their width are cut, never overrun.
    std::string wide(300, 'A');
    // Each string conversion stops at its width, so iface holds sixteen A's and the scan of the
    // remaining fields fails.
    EXPECT_FALSE(scanRouteRow(kFullFormat, wide + " " + wide, &row));
    EXPECT_EQ(std::string(row.iface), std::string(16, 'A'));
}

// A row counts when its Destination is zero, its Flags have bit 1 set and its Gateway parses to a
// nonzero address. That is why eth1 (flags 2), eth2 (zero gateway), eth4 (nonzero destination) and
// eth5 and eth6 (unreadable) give nothing.
TEST(DefaultGateways, PingsTheGatewayOfEachDefaultRoute) {
    std::string table = std::string(kHeader) + "\n" +
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // default via 192.168.0.1
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"   // on-link network
        "eth1\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"     // flags 2: skipped
        "eth2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // no gateway
        "eth3\t00000000\t0102A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // flags 1 with a gateway
        "eth4\t0000000A\t0103A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"     // not a default route
        "eth5\t00000000\tZZZZZZZZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"     // unreadable gateway
        "eth6\t00000000\t0104A8C0\t0003\t0\n"                               // short row
        "eth7\t00000000\t0105A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0" + std::string(1100, ' ') + "\n"
        "eth8\t00000000\t0106A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0";       // no final newline
    std::string missing;
    // The eth7 row, padded with 1100 blanks, yields no gateway, while eth8 is read although no
    // newline ends it.
    EXPECT_EQ(defaultGateways(table, &missing),
              (std::vector<std::string>{"192.168.0.1", "192.168.2.1", "192.168.6.1"}));
    EXPECT_EQ(missing, "");
}

TEST(DefaultGateways, AHeaderWithoutAWantedColumnReadsNoRow) {
    std::string missing;
    // The header lacks RefCnt, so no format is built and even a complete row is ignored.
    EXPECT_TRUE(defaultGateways("Iface\tDestination\tGateway\tFlags\n"
                                "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
                                &missing)
                    .empty());
    EXPECT_EQ(missing, "RefCnt");
    // An empty table yields no gateways.
    EXPECT_TRUE(defaultGateways("", &missing).empty());
}

}  // namespace
}  // namespace qxdiag
