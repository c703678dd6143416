#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "web/url.h"

namespace {

struct UrlCase {
    const char* text;
    int scheme;
    const char* host;  // empty for a refused URL
    unsigned short port;
    const char* path;
    const char* file;
};

const UrlCase kCases[] = {
    {"https://gw/a/b.cgi", 2, "gw", 443, "/a/b.cgi", "b.cgi"},
    {"http://gw:8080", 1, "gw", 8080, "/", "gw:8080"},
    {"https://[fe80::1]:8443/x", 2, "fe80::1", 8443, "/x", "x"},
    {"https://[fe80::1]/x", 2, "fe80::1", 443, "/x", "x"},
    {"https://[fe80::1]", 2, "fe80::1", 443, "/", "[fe80::1]"},
    {"https://[fe80::1]:", 2, "fe80::1", 443, "/", "[fe80::1]:"},
    {"https://[::ffff:10.0.0.1]:444/", 2, "::ffff:10.0.0.1", 444, "/", ""},
    {"gw/abc", 2, "gw", 443, "/abc", "abc"},
    {"HTTP://gw/", 1, "gw", 80, "/", ""},
    {"HtTpS://Gw.Example:9443/p?q=/x", 2, "Gw.Example", 9443, "/p?q=/x", "x"},
    {"ftp://gw/", 2, "gw", 443, "/", ""},
    {"https://gw:/x", 2, "gw", 443, "/x", "x"},
    {"https://10.1.2.3:65535/", 2, "10.1.2.3", 65535, "/", ""},
    {"https://my-gw.corp-1.example/", 2, "my-gw.corp-1.example", 443, "/", ""},
    {"https://gw/tovo-na/auth/url_default/welcome.cgi?p=1", 2, "gw", 443,
     "/tovo-na/auth/url_default/welcome.cgi?p=1", "welcome.cgi?p=1"},
    {"https://gw/a@b", 2, "gw", 443, "/a@b", "a@b"},
    {"", 2, "", 443, "/", ""},
    // Refused: the host stays empty, nothing of it is used.
    {"https://[fe80::1", 2, "", 443, "/", "[fe80::1"},
    {"https://[fe80::1]x/", 2, "", 443, "/", ""},
    {"https://[gw.example]/", 2, "", 443, "/", ""},
    {"http://gw:0/x", 1, "", 80, "/x", "x"},
    {"https://gw:65536/x", 2, "", 443, "/x", "x"},
    {"https://gw:65537/x", 2, "", 443, "/x", "x"},
    {"https://gw:443abc/x", 2, "", 443, "/x", "x"},
    {"https://gw:abc/x", 2, "", 443, "/x", "x"},
    {"https://gw:-1/x", 2, "", 443, "/x", "x"},
    {"https://gw:443:1/x", 2, "", 443, "/x", "x"},
    {"https://evil.example:443@gw.example.com/", 2, "", 443, "/", ""},
    {"https://user@gw.example/", 2, "", 443, "/", ""},
    {"https://gw example/", 2, "", 443, "/", ""},
    {"https://gw\texample/", 2, "", 443, "/", ""},
    {"https://gw.example\\@evil/", 2, "", 443, "/", ""},
    {"https://gw..example/", 2, "", 443, "/", ""},
    {"https://.gw/", 2, "", 443, "/", ""},
    {"https://gw./", 2, "", 443, "/", ""},
    {"https://gw_1.example/", 2, "", 443, "/", ""},
    {"https://127.1/", 2, "", 443, "/", ""},
    {"https://1.2.3.4.5/", 2, "", 443, "/", ""},
    {"https://gw?x=/", 2, "", 443, "/", ""},
    {"https:///path", 2, "", 443, "/path", "path"},
};

TEST(DSUrl, SplitsTable) {
    for (const UrlCase& c : kCases) {
        SCOPED_TRACE(c.text);
        DSUrl url(c.text);
        EXPECT_STREQ(url.getUrl(), c.text);
        EXPECT_STREQ(url.str().c_str(), c.text);
        EXPECT_EQ(url.getScheme(), c.scheme);
        EXPECT_STREQ(url.getHost(), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_STREQ(url.getPath(), c.path);
        EXPECT_STREQ(url.getFile(), c.file);
        EXPECT_EQ(url.empty(), c.text[0] == '\0');
        EXPECT_EQ(url.isValid(), c.host[0] != '\0');
    }
}

// Names of letters, digits, '-' and '.', labels up to 63, 253 in all;
// dotted IPv4; IPv6 without brackets. Nothing else, and nothing is cut.
TEST(DSUrl, ValidHosts) {
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct {
        std::string host;
        bool valid;
    } cases[] = {
        {"gw", true},
        {"GW-1.example.com", true},
        {"10.0.0.1", true},
        {"fe80::1", true},
        {"::ffff:10.0.0.1", true},
        {label63 + ".example", true},
        {name253, true},
        {label64 + ".example", false},
        {name253 + "c", false},
        {std::string(322, 'a'), false},
        {"", false},
        {"gw example", false},
        {"gw\texample", false},
        {"evil@gw", false},
        {"gw:443", false},
        {"[fe80::1]", false},
        {"fe80::1%eth0", false},
        {"gw/x", false},
        {"gw\r\nX: y", false},
        {"10.0.0.256", false},
        {"0x7f.1", false},
        {"g\xc3\xa9w", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DSUrl::validHost(c.host.c_str()), c.valid) << c.host;
    EXPECT_FALSE(DSUrl::validHost(nullptr));
}

TEST(DSUrl, DefaultIsEmptyHttps) {
    DSUrl url;
    EXPECT_TRUE(url.empty());
    EXPECT_EQ(url.getScheme(), 2);
    EXPECT_STREQ(url.getHost(), "");
    EXPECT_EQ(url.getPort(), 443);
    EXPECT_STREQ(url.getPath(), "/");
    EXPECT_STREQ(url.getFile(), "");
    DSUrl null(nullptr);
    EXPECT_TRUE(null.empty());
}

TEST(DSUrl, ReassignmentSplitsAgain) {
    DSUrl url("https://gw:8443/a");
    EXPECT_EQ(url.getPort(), 8443);

    url = "https://other/b";
    EXPECT_EQ(url.getPort(), 443);
    EXPECT_STREQ(url.getHost(), "other");
    EXPECT_STREQ(url.getPath(), "/b");

    url = "http://[::1]:81";
    EXPECT_EQ(url.getScheme(), 1);
    EXPECT_EQ(url.getPort(), 81);
    EXPECT_STREQ(url.getHost(), "::1");

    url = "HTTP://plain";
    EXPECT_EQ(url.getPort(), 80);

    url = nullptr;
    EXPECT_TRUE(url.empty());
    EXPECT_EQ(url.getScheme(), 2);
    EXPECT_EQ(url.getPort(), 443);
    EXPECT_STREQ(url.getHost(), "");
}

TEST(DSUrl, SettersChangeOnePart) {
    DSUrl url("https://gw:8443/a/b");
    url.setHost("h2");
    url.setPort(99);
    url.setScheme(1);
    url.setPath("/p");
    url.setFile("f");
    EXPECT_STREQ(url.getUrl(), "https://gw:8443/a/b");
    EXPECT_STREQ(url.getHost(), "h2");
    EXPECT_EQ(url.getPort(), 99);
    EXPECT_EQ(url.getScheme(), 1);
    EXPECT_STREQ(url.getPath(), "/p");
    EXPECT_STREQ(url.getFile(), "f");
    url.setHost(nullptr);
    url.setPath(nullptr);
    url.setFile(nullptr);
    EXPECT_STREQ(url.getHost(), "");
    EXPECT_STREQ(url.getPath(), "");
    EXPECT_STREQ(url.getFile(), "");
}

static_assert(!std::is_copy_constructible<DSUrl>::value, "DSUrl owns a raw pointer");
static_assert(!std::is_copy_assignable<DSUrl>::value, "DSUrl owns a raw pointer");

}  // namespace
