/*
 * Tests the generators of proxy auto-config scripts. create_internal_pac returns a fixed proxy or
 * DIRECT. create_external_pac adds direct exceptions by network and host pattern, or one branch
 * per URL scheme. create_qx_pac merges a client script and a gateway script: it renames each one's
 * FindProxyForURL and routes between them by gateway host, gateway address, excluded networks and
 * included networks. Scripts are compared as text and also run through evaluatePac. Success is 0,
 * refused input is 22 with no script returned, and the caller frees the script.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/list.h"
#include "tests/pac/pac_eval.h"
#include "web/pac.h"

namespace {

// Every generated script starts with this line, and all scripts use CRLF line ends.
const std::string H = "function FindProxyForURL(url, host) {\r\n";

struct Patterns {
    DSList list;
    // The list holds pointers to the given strings, not copies, so those strings must outlive it.
    // const_cast is needed only because the list stores char*.
    Patterns(std::initializer_list<const char*> p) {
        for (const char* s : p) list.insertTail(const_cast<char*>(s));
    }
};

// Copies the script and releases it with free, turning null into an empty string.
std::string take(char* text) {
    std::string s = text ? text : "";
    free(text);
    return s;
}

TEST(Pac, InternalScripts) {
    char* out = nullptr;
    ASSERT_EQ(create_internal_pac("p:8080", &out), 0);
    EXPECT_EQ(take(out), H + "\treturn \"PROXY p:8080\";\r\n}\r\n");
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(create_internal_pac(none, &out), 0);
        EXPECT_EQ(take(out), H + "\treturn \"DIRECT\";\r\n}\r\n");
    }
    // A missing output pointer is refused with 22.
    EXPECT_EQ(create_internal_pac("p:1", nullptr), 22);
}

TEST(Pac, ExternalSingleProxyWithExceptions) {
    PacNetworks nets{{"10.0.0.0", "255.0.0.0"}};
    Patterns hosts{"*.corp"};
    char* out = nullptr;
    ASSERT_EQ(create_external_pac("p:3128", &hosts.list, &nets.list, &out), 0);
    std::string script = take(out);
    EXPECT_EQ(script, H +
                          "\tif (isInNet(host, \"10.0.0.0\", \"255.0.0.0\")) {\r\n"
                          "\t\treturn \"DIRECT\";\r\n\t}\r\n"
                          "\tif (shExpMatch(host, \"*.corp\")) {\r\n"
                          "\t\treturn \"DIRECT\";\r\n\t}\r\n"
                          "\treturn \"PROXY p:3128\";\r\n}\r\n");
    EXPECT_EQ(evaluatePac(script, {{"http://a/", "10.1.2.3"},
                                {"http://a/", "11.0.0.1"},
                                {"http://a/", "app.corp"},
                                {"http://a/", "app.org"}}),
              (std::vector<std::string>{"DIRECT", "PROXY p:3128", "DIRECT", "PROXY p:3128"}));
}

TEST(Pac, ExternalPerScheme) {
    char* out = nullptr;
    // "scheme=host:port" entries are separated by ';', and each becomes a match on the URL's
    // prefix. Anything unmatched, such as ftp here, goes DIRECT.
    ASSERT_EQ(create_external_pac("http=a:80;https=b:443", nullptr, nullptr, &out), 0);
    std::string script = take(out);
    EXPECT_EQ(script, H +
                          "\tif (shExpMatch(url, \"http://*\")) {\r\n"
                          "\t\treturn \"PROXY a:80\";\r\n\t}\r\n"
                          "\tif (shExpMatch(url, \"https://*\")) {\r\n"
                          "\t\treturn \"PROXY b:443\";\r\n\t}\r\n"
                          "\treturn \"DIRECT\";\r\n}\r\n");
    EXPECT_EQ(evaluatePac(script, {{"http://x/", "x"}, {"https://x/", "x"}, {"ftp://x/", "x"}}),
              (std::vector<std::string>{"PROXY a:80", "PROXY b:443", "DIRECT"}));

    // out starts non-null to show that a refusal writes null to it. A trailing ';' leaves an empty
    // entry, which is refused.
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(create_external_pac("http=a:80;", nullptr, nullptr, &out), 22);
    EXPECT_EQ(out, nullptr);
}

TEST(Pac, ExternalWithoutSpecIsDirect) {
    PacNetworks nets{{"10.0.0.0", "255.0.0.0"}};
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        char* out = nullptr;
        // With no proxy spec, the networks are ignored and the script is plain DIRECT.
        ASSERT_EQ(create_external_pac(none, nullptr, &nets.list, &out), 0);
        EXPECT_EQ(take(out), H + "\treturn \"DIRECT\";\r\n}\r\n");
    }
    EXPECT_EQ(create_external_pac("p:1", nullptr, nullptr, nullptr), 22);
}

TEST(Pac, MergedScriptGoldenAndEvaluated) {
    char* client = nullptr;
    char* gateway = nullptr;
    ASSERT_EQ(create_external_pac("p:3128", nullptr, nullptr, &client), 0);
    ASSERT_EQ(create_internal_pac("g:8080", &gateway), 0);
    std::string c = take(client), g = take(gateway);
    PacNetworks include{{"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}};
    PacNetworks exclude{{"10.1.0.0", "255.255.0.0"}};

    char* out = nullptr;
    unsigned len = 0;
    // Each text is followed by its length: client, gateway, route, gateway host, gateway address.
    // Then come the include and exclude lists, and the outputs.
    ASSERT_EQ(create_qx_pac(c.data(), c.size(), g.data(), g.size(), "DIRECT", 6, "gw.example",
                            10, "192.0.2.1", 9, &include.list, &exclude.list, &out, &len),
              0);
    std::string merged = take(out);
    std::string clientRenamed = "function FindClientProxy(url, host) {\r\n"
                                "\treturn \"PROXY p:3128\";\r\n}\r\n";
    std::string serverRenamed = "function FindServerProxy(url, host) {\r\n"
                                "\treturn \"PROXY g:8080\";\r\n}\r\n";
    // The branch order is gateway host, then address, then exclude networks (to the client), then
    // include networks (to the gateway), then the client. Both renamed functions come first.
    EXPECT_EQ(merged, clientRenamed + "\r\n" + serverRenamed + "\r\n" + H +
                          "\tif (shExpMatch(host, \"gw.example\")) {\r\n"
                          "\t\treturn \"DIRECT\";\r\n\t}\r\n"
                          "\telse \tif (shExpMatch(host, \"192.0.2.1\")) {\r\n"
                          "\t\treturn \"DIRECT\";\r\n\t}\r\n"
                          "\telse if (isInNet(host, \"10.1.0.0\", \"255.255.0.0\")){\r\n"
                          "\t\treturn FindClientProxy(url, host);\r\n\t}\r\n"
                          "\telse if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\")\r\n"
                          "\t\t|| isInNet(host, \"172.16.0.0\", \"255.240.0.0\"))\r\n\t{\r\n"
                          "\t\treturn FindServerProxy(url, host);\r\n\t}\r\n"
                          "\telse {\r\n\t\treturn FindClientProxy(url, host);\r\n\t}\r\n}");
    EXPECT_EQ(len, merged.size());

    EXPECT_EQ(evaluatePac(merged, {{"https://gw.example/", "gw.example"},
                                {"https://192.0.2.1/", "192.0.2.1"},
                                {"http://x/", "10.1.2.3"},
                                {"http://x/", "10.2.3.4"},
                                {"http://x/", "172.20.0.1"},
                                {"http://x/", "172.32.0.1"},
                                {"http://x/", "www.elsewhere"}}),
              (std::vector<std::string>{"DIRECT", "DIRECT", "PROXY p:3128", "PROXY g:8080",
                                        "PROXY g:8080", "PROXY p:3128", "PROXY p:3128"}));
}

TEST(Pac, MergedWithoutIncludeNetworks) {
    char* out = nullptr;
    unsigned len = 0;
    // Empty client and gateway texts leave only their CRLF separators. A route other than DIRECT
    // becomes "PROXY route". With no address there is no address block, and with no include
    // networks the final else goes to the gateway function.
    ASSERT_EQ(create_qx_pac("", 0, "", 0, "p:8080", 6, "gw", 2, nullptr, 0, nullptr, nullptr,
                            &out, &len),
              0);
    std::string merged = take(out);
    EXPECT_EQ(merged, "\r\n\r\n" + H +
                          "\tif (shExpMatch(host, \"gw\")) {\r\n"
                          "\t\treturn \"PROXY p:8080\";\r\n\t}\r\n"
                          "\telse {\r\n\t\treturn FindServerProxy(url, host);\r\n\t}\r\n}\r\n");
    EXPECT_EQ(len, merged.size());
}

TEST(Pac, MergedDefaultRouteEntry) {
    // An all-zero network entry is written when it is the only include entry, and dropped when
    // other entries come with it.
    PacNetworks alone{{"0.0.0.0", "0.0.0.0"}};
    PacNetworks withMore{{"0.0.0.0", "0.0.0.0"}, {"10.0.0.0", "255.0.0.0"}};
    char* out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, "", 0, &alone.list, nullptr,
                            &out, &len),
              0);
    std::string a = take(out);
    EXPECT_NE(a.find("\telse if (isInNet(host, \"0.0.0.0\", \"0.0.0.0\"))\r\n\t{"),
              std::string::npos);
    // An address of length 0 adds no address branch.
    EXPECT_EQ(a.find("else \tif"), std::string::npos);  // empty address: no address block
    ASSERT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, "", 0, &withMore.list, nullptr,
                            &out, &len),
              0);
    std::string b = take(out);
    EXPECT_EQ(b.find("\"0.0.0.0\""), std::string::npos) << b;
    EXPECT_NE(b.find("\telse if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\"))\r\n\t{"),
              std::string::npos);
}

// Calls to FindProxyForURL inside the client text are renamed as well, so the client function
// calls itself and not the new top-level function.
TEST(Pac, RecursiveClientScriptCallsRenamedFunction) {
    std::string client =
        "function FindProxyForURL(url, host) {\r\n"
        "\tif (host == \"a\") return FindProxyForURL(url, \"b\");\r\n"
        "\treturn \"PROXY c:1\";\r\n}\r\n";
    char* out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(create_qx_pac(client.data(), client.size(), "", 0, "DIRECT", 6, "gw", 2, nullptr, 0,
                            nullptr, nullptr, &out, &len),
              0);
    std::string merged = take(out);
    EXPECT_EQ(merged.find("FindProxyForURL(url, \"b\")"), std::string::npos);
    EXPECT_NE(merged.find("return FindClientProxy(url, \"b\");"), std::string::npos);
    // Only the new top-level function keeps the standard name.
    EXPECT_EQ(merged.find("FindProxyForURL"), merged.rfind("FindProxyForURL"));
}

TEST(Pac, MergedUsesOnlyTheGivenLengths) {
    std::string client = "function FindProxyForURL(url, host) { return \"DIRECT\"; }GARBAGE";
    char* out = nullptr;
    unsigned len = 0;
    // Only the stated number of bytes is read from each text, so the trailing "GARBAGE" and the X
    // characters never appear.
    ASSERT_EQ(create_qx_pac(client.data(), client.size() - 7, "", 0, "DIRECTX", 6, "gwX", 2,
                            "1.2.3.4X", 7, nullptr, nullptr, &out, &len),
              0);
    std::string merged = take(out);
    EXPECT_EQ(merged.find("GARBAGE"), std::string::npos);
    EXPECT_NE(merged.find("shExpMatch(host, \"gw\")"), std::string::npos);
    EXPECT_NE(merged.find("shExpMatch(host, \"1.2.3.4\")"), std::string::npos);
    EXPECT_NE(merged.find("\t\treturn \"DIRECT\";"), std::string::npos);
}

TEST(Pac, MissingArgumentsAreRefused) {
    char* out = nullptr;
    unsigned len = 0;
    // A null text for client, gateway, route or gateway host, or a null out or len, is refused
    // with 22. A null address is allowed.
    EXPECT_EQ(create_qx_pac(nullptr, 0, "", 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr,
                            nullptr, &out, &len),
              22);
    EXPECT_EQ(create_qx_pac("", 0, nullptr, 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr,
                            nullptr, &out, &len),
              22);
    EXPECT_EQ(create_qx_pac("", 0, "", 0, nullptr, 0, "gw", 2, nullptr, 0, nullptr, nullptr,
                            &out, &len),
              22);
    EXPECT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, nullptr, 0, nullptr, 0, nullptr, nullptr,
                            &out, &len),
              22);
    EXPECT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, nullptr,
                            nullptr, &len),
              22);
    EXPECT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, nullptr,
                            &out, nullptr),
              22);
    // No refusal writes a script to out.
    EXPECT_EQ(out, nullptr);
}

// Texts that end up inside script strings must not be able to end the
// string or the line.
TEST(Pac, InjectionIsRefused) {
    char* out = nullptr;
    unsigned len = 0;
    // Each entry either closes the quote, breaks the line, escapes a quote, carries a control
    // byte, or is a multi-byte sequence. Each is refused in every place where a text reaches a
    // script string.
    const char* bad[] = {"p:1\"; return \"DIRECT", "p:1\r\n}", "p\\\":1", "p:1\x01", "p:\xe2\x80\xa8"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(create_internal_pac(b, &out), 22);
        EXPECT_EQ(create_external_pac(b, nullptr, nullptr, &out), 22);
        Patterns hosts{b};
        EXPECT_EQ(create_external_pac("p:1", &hosts.list, nullptr, &out), 22);
        unsigned n = static_cast<unsigned>(strlen(b));
        EXPECT_EQ(create_qx_pac("", 0, "", 0, b, n, "gw", 2, nullptr, 0, nullptr, nullptr, &out,
                                &len),
                  22);
        EXPECT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, b, n, nullptr, 0, nullptr, nullptr,
                                &out, &len),
                  22);
        EXPECT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, b, n, nullptr, nullptr, &out,
                                &len),
                  22);
        EXPECT_EQ(out, nullptr);
    }
    // A network entry without its bytes is refused as well.
    DSList broken;
    // A null entry in a network list is refused by both create_external_pac and create_qx_pac.
    broken.insertTail(nullptr);
    EXPECT_EQ(create_external_pac("p:1", nullptr, &broken, &out), 22);
    EXPECT_EQ(create_qx_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, nullptr, 0, &broken, nullptr,
                            &out, &len),
              22);
}

}  // namespace
