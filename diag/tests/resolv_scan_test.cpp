// The name-server extractor and the check of what may be pinged.
#include "diag/resolv_scan.h"

#include <gtest/gtest.h>

namespace qxdiag {
namespace {

using Texts = std::vector<std::string>;

TEST(ExtractNameServers, TakesTheTextAfterTheKeywordOfTheFirstLines) {
    const std::string conf =
        "# nameserver 10.0.0.99\n"
        "search example.net\n"
        "nameserver 10.0.0.1\n"
        "  nameserver 10.0.0.98\n"  // does not begin with the keyword
        "nameserver\t10.0.0.2  # second\n"
        "nameserver 10.0.0.3\n";
    // Only lines that start with the keyword count, at most the given number of them. The text
    // after the keyword keeps its separator and any trailing comment.
    EXPECT_EQ(extractNameServers(conf, 2), (Texts{" 10.0.0.1", "\t10.0.0.2  # second"}));
    EXPECT_EQ(extractNameServers(conf, 3),
              (Texts{" 10.0.0.1", "\t10.0.0.2  # second", " 10.0.0.3"}));
    // A limit of zero yields no entries even when matching lines exist.
    EXPECT_EQ(extractNameServers(conf, 0), Texts{});
}

TEST(ExtractNameServers, EdgesOfTheText) {
    struct Case {
        std::string conf;
        Texts texts;
    } cases[] = {
        {"", {}},
        {"nameserver", {""}},
        // The last line keeps its last character when no newline ends it.
        {"nameserver 10.0.0.9", {" 10.0.0.9"}},
        {"nameserver 10.0.0.1\r\n", {" 10.0.0.1\r"}},
        {"nameservers 10.0.0.1\n", {"s 10.0.0.1"}},
        {"nameserver " + std::string(100, '1') + "\n", {" " + std::string(48, '1')}},
        {std::string("nameserver 1\0 2\n", 16), {std::string(" 1\0 2", 5)}},
    };
    // The keyword needs no blank after it, and carriage returns and NUL bytes are kept. Text past
    // 49 characters after the keyword is dropped, as with the hundred ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        EXPECT_EQ(extractNameServers(c.conf, 2), c.texts);
    }
}

// Leading blanks, a trailing comment and a CR are dropped, and only a numeric IPv4 or IPv6 address
// is returned. IPv6 may carry a scope of letters or digits, but IPv4 may not. A scope that is
// empty, starts with '-', carries extra text or runs sixteen letters, and any NUL byte, all give
// nullopt.
TEST(NameServerAddress, OnlyANumericAddressIsPinged) {
    struct Case {
        std::string text;
        std::optional<std::string> address;
    } cases[] = {
        {" 10.0.0.1", "10.0.0.1"},
        {"\t10.0.0.1  # comment", "10.0.0.1"},
        {" 10.0.0.1\r", "10.0.0.1"},
        {" ::1", "::1"},
        {" 2001:db8::53", "2001:db8::53"},
        {" fe80::1%eth0", "fe80::1%eth0"},
        {" fe80::1%2", "fe80::1%2"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" dns.example.net", std::nullopt},
        {" 10.0.0.1;touch /tmp/x", std::nullopt},
        {" $(touch /tmp/x)", std::nullopt},
        {" `id`", std::nullopt},
        {" 10.0.0.1|id", std::nullopt},
        {" -c5", std::nullopt},
        {" 999.0.0.1", std::nullopt},
        {" 10.0.0.1%eth0", std::nullopt},
        {" fe80::1%", std::nullopt},
        {" fe80::1%-x", std::nullopt},
        {" fe80::1%eth0;id", std::nullopt},
        {" fe80::1%abcdefghijklmnop", std::nullopt},
        {std::string(" 10.0.0.1\0x", 11), std::nullopt},
    };
    // Names, shell text and option-like words never come back as an address.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(nameServerAddress(c.text), c.address);
    }
}

}  // namespace
}  // namespace qxdiag
