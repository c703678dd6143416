// Reading the table ip6 filter out of nft's listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/ipv6_filter_table.h"

namespace {

// Each case feeds one nft listing to ParseNftFilterTable and compares all four results. Only the
// ip6 family counts: "table ip filter" and "table inet filter" leave present false. A listing cut
// off after "chain INPUT {" still reports INPUT, with complete false.
TEST(Ipv6FilterTable, ListingsAreRead) {
    struct Case {
        const char* name;
        const char* listing;
        // The cases show that empty is also true when no ip6 filter table is present. A line such
        // as "flags dormant" makes the table non-empty even without chains, and so does a stray
        // closing brace.
        bool present, complete, empty;
        // Chain names in listing order. A set whose elements run over several lines adds no entry
        // here.
        std::vector<std::string> chains;
    } cases[] = {
        {"nothing", "", false, false, true, {}},
        {"other tables only", "table ip6 nat {\n\tchain POSTROUTING {\n\t}\n}\n", false, false,
         true, {}},
        {"empty", "table ip6 filter {\n}\n", true, true, true, {}},
        {"empty among others, with nft's warning",
         "table ip6 nat {\n}\n# Warning: table ip6 filter is managed by iptables-nft, do not "
         "touch!\ntable ip6 filter {\n}\ntable ip6 raw {\n\tchain x {\n\t}\n}\n",
         true, true, true, {}},
        {"chains", "table ip6 filter {\n\tchain INPUT {\n\t\ttype filter hook input priority "
         "filter; policy accept;\n\t}\n\n\tchain FORWARD {\n\t\ttype filter hook forward "
         "priority filter; policy accept;\n\t\tcounter packets 0 bytes 0 drop\n\t}\n}\n",
         true, true, false, {"INPUT", "FORWARD"}},
        {"a set whose elements span lines",
         "table ip6 filter {\n\tset s {\n\t\ttype ipv6_addr\n\t\telements = { ::1,\n\t\t\t"
         "::2 }\n\t}\n\n\tchain OUTPUT {\n\t}\n}\n",
         true, true, false, {"OUTPUT"}},
        {"flags only", "table ip6 filter {\n\tflags dormant\n}\n", true, true, false, {}},
        {"cut off", "table ip6 filter {\n\tchain INPUT {\n", true, false, false, {"INPUT"}},
        {"a chain's closing brace missing", "table ip6 filter {\n\tchain INPUT {\n}\n", true,
         false, false, {"INPUT"}},
        {"too many closing braces", "table ip6 filter {\n\t}\n}\n", true, false, false, {}},
        {"another family's filter", "table ip filter {\n}\ntable inet filter {\n}\n", false,
         false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh parse, so no state carries from one listing to the next.
        const NftFilterTable t = ParseNftFilterTable(c.listing);
        EXPECT_EQ(c.present, t.present);
        EXPECT_EQ(c.complete, t.complete);
        EXPECT_EQ(c.empty, t.empty);
        EXPECT_EQ(c.chains, t.chains);
    }
}

}  // namespace
