// ProxyConfigManager: the exception list, the choice of the gateway's
// proxy, the resolved address handed out, and the PAC texts it builds,
// evaluated with pacparser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "session/proxycfg.h"
#include "session/tests/session_test_util.h"
#include "tests/pac/pac_eval.h"

namespace {

// Copies each list value, as a C string, in list order.
std::vector<std::string> exceptions(const ProxyConfigManager& m) {
    std::vector<std::string> out;
    const DSList& l = m.getProxyExceptions();
    for (DSListItem* i = l.getHead(); i; i = l.getNext(i))
        out.emplace_back(static_cast<const char*>(i->value));
    return out;
}

// A null proxy becomes "(direct)", so the decision can be compared as a string.
std::string vrxProxy(ProxyConfigManager& m) {
    const char* p = m.getVrxProxy();
    return p ? p : "(direct)";
}

// The length from getMergedPAC is used to build the string, so no terminator is relied on. The
// result is empty when no merged PAC exists.
std::string merged(ProxyConfigManager& m) {
    return m.getMergedPAC() ? std::string(m.getMergedPAC(), m.getMergedPACLength()) : "";
}

class ProxyConfig : public ::testing::Test {
protected:
    LogCapture log;
    ProxyConfigManager manager;
};

TEST_F(ProxyConfig, ExceptionListIsTrimmedAndLocalIsAFlag) {
    // From this list only "corp.test", "example.test" and "last" remain. Spaces and tabs are
    // trimmed, empty entries are dropped, and both "<local>" and "<local>more" are left out of the
    // list.
    manager.setExternalConfig("proxy.corp:3128", true,
                              "  corp.test ;; <local> ;\texample.test\t; ;<local>more;last");
    EXPECT_EQ(exceptions(manager), (std::vector<std::string>{"corp.test", "example.test", "last"}));
    EXPECT_TRUE(manager.hasLocalException());
    EXPECT_TRUE(log.contains("Adding proxy exception for corp.test"));
    EXPECT_TRUE(log.contains("Found <local>"));

    // A null exception list empties the list set by the previous call.
    manager.setExternalConfig("proxy.corp:3128", true, nullptr);
    EXPECT_TRUE(exceptions(manager).empty());
    manager.setExternalConfig(nullptr, false, "a.test");
    // clear empties the exceptions but keeps the <local> flag, as checked below.
    manager.clear();
    EXPECT_TRUE(exceptions(manager).empty());
    EXPECT_TRUE(manager.hasLocalException());  // clear keeps it
}

TEST_F(ProxyConfig, GatewayProxyDecision) {
    struct Case {
        const char* what;
        const char* external;
        bool isProxy;
        const char* exceptionList;
        const char* vrxProxy;  // from the connect request
        const char* host;
        // The expected proxy, or "(direct)". The cases show how the choice is made. An exception
        // that is a suffix of the host makes the connection direct even when the request named a
        // proxy: "example.test" ends "gw.example.test". The match is case-sensitive, and an
        // exception longer than the host never matches. A PAC text, where isProxy is false, is not
        // a proxy.
        std::string expected;
    } cases[] = {
        {"client proxy server", "127.0.0.1:3128", true, nullptr, nullptr, "gw.example.test",
         "127.0.0.1:3128"},
        {"request's gateway proxy wins", "127.0.0.1:3128", true, nullptr, "[::1]:8080",
         "gw.example.test", "[::1]:8080"},
        {"exception ends the host name", "127.0.0.1:3128", true, "other.test;example.test",
         "[::1]:8080", "gw.example.test", "(direct)"},
        {"exception is compared case-sensitively", "127.0.0.1:3128", true, "EXAMPLE.test",
         nullptr, "gw.example.test", "127.0.0.1:3128"},
        {"exception longer than the host", "127.0.0.1:3128", true, "a.gw.example.test", nullptr,
         "gw.example.test", "127.0.0.1:3128"},
        {"client PAC text is no proxy", "function FindProxyForURL(u, h) { return \"DIRECT\"; }",
         false, nullptr, nullptr, "gw.example.test", "(direct)"},
        {"nothing given", nullptr, false, nullptr, nullptr, "gw.example.test", "(direct)"},
        // An empty host part: no name to look up (names are in the sandbox test).
        {"unresolvable proxy", "[]:3128", true, nullptr, nullptr, "gw.example.test", "(direct)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // clear between cases keeps one case's exceptions and choice from reaching the next.
        manager.clear();
        manager.setExternalConfig(c.external, c.isProxy, c.exceptionList);
        manager.setVrxProxy(c.vrxProxy);
        manager.determineVrxProxy(c.host);
        EXPECT_EQ(vrxProxy(manager), c.expected);
    }
    EXPECT_TRUE(log.contains("VRX matches proxy exception \"example.test\""));
}

TEST_F(ProxyConfig, ResolvedAddressHandedOut) {
    sockaddr_storage out{};
    auto* sa = reinterpret_cast<sockaddr*>(&out);
    // Before any proxy is resolved, the call succeeds without writing, so out keeps its zeroed
    // family.
    EXPECT_TRUE(manager.getVrxProxyAddr(sa, sizeof out));  // nothing resolved: nothing copied
    EXPECT_EQ(out.ss_family, 0);

    manager.setVrxProxy("127.0.0.9:3128");
    manager.determineVrxProxy("gw.example.test");
    // The buffer must hold the whole address: one byte short of sockaddr_in fails, and so does a
    // null buffer.
    EXPECT_FALSE(manager.getVrxProxyAddr(sa, sizeof(sockaddr_in) - 1));
    EXPECT_FALSE(manager.getVrxProxyAddr(nullptr, sizeof out));
    ASSERT_TRUE(manager.getVrxProxyAddr(sa, sizeof(sockaddr_in)));
    ASSERT_EQ(out.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(sa)->sin_addr.s_addr, inet_addr("127.0.0.9"));

    manager.setVrxProxy("[::1]:8080");
    manager.determineVrxProxy("gw.example.test");
    // An IPv6 result needs room for a sockaddr_in6; a sockaddr_in-sized buffer is refused.
    EXPECT_FALSE(manager.getVrxProxyAddr(sa, sizeof(sockaddr_in)));
    ASSERT_TRUE(manager.getVrxProxyAddr(sa, sizeof(sockaddr_in6)));
    ASSERT_EQ(out.ss_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr));

    // A null name, a null buffer, a zero size or a too-short buffer each make getProxyIP fail. A
    // plain IPv4 literal without a port succeeds.
    EXPECT_FALSE(manager.getProxyIP(nullptr, sa, sizeof out));
    EXPECT_FALSE(manager.getProxyIP("127.0.0.1", nullptr, sizeof out));
    EXPECT_FALSE(manager.getProxyIP("127.0.0.1", sa, 0));
    EXPECT_FALSE(manager.getProxyIP("127.0.0.1", sa, sizeof(sockaddr_in) - 1));
    EXPECT_TRUE(manager.getProxyIP("127.0.0.1", sa, sizeof(sockaddr_in)));
    EXPECT_TRUE(log.contains("proxy 127.0.0.1 resolved to 127.0.0.1"));

    // Forgets the resolved address and the chosen proxy: afterwards nothing is copied and
    // getVrxProxy is null.
    manager.restoreProxySettings();
    out = {};
    EXPECT_TRUE(manager.getVrxProxyAddr(sa, sizeof out));
    EXPECT_EQ(out.ss_family, 0);
    EXPECT_EQ(manager.getVrxProxy(), nullptr);
}

TEST_F(ProxyConfig, NothingToBuildWithoutEitherSetting) {
    PacNetworks include{{"10.0.0.0", "255.0.0.0"}};
    // Neither an external nor an internal setting exists, so no merged PAC is built even though
    // include networks are given, and the call still succeeds.
    EXPECT_TRUE(manager.applyProxyForVRX("gw.example.test", "", &include.list, nullptr, nullptr));
    EXPECT_EQ(manager.getMergedPAC(), nullptr);
    EXPECT_TRUE(log.contains("No modification of the proxy settings is required"));
}

// The merged script routes: the gateway itself by the gateway's proxy,
// exclude networks and (with include networks) everything outside them by
// the client's logic, include networks by the gateway's.
TEST_F(ProxyConfig, MergedScripts) {
    PacNetworks include{{"10.0.0.0", "255.0.0.0"}};
    PacNetworks exclude{{"10.9.0.0", "255.255.0.0"}};
    // URL and host pairs: the gateway's name, the gateway's address (passed to applyProxyForVRX
    // below), an address inside the include network, one inside the exclude network 10.9/16, one
    // outside both, and a name matched by the "*.local" exception.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"https://gw.example.test/", "gw.example.test"},
        {"https://198.51.100.7/", "198.51.100.7"},
        {"http://10.1.2.3/", "10.1.2.3"},
        {"http://10.9.1.1/", "10.9.1.1"},
        {"http://192.0.2.1/", "192.0.2.1"},
        {"http://app.local/", "app.local"},
    };
    struct Case {
        const char* what;
        const char* external;
        bool externalIsProxy;
        const char* internal;
        bool internalIsProxy;
        const char* vrxProxy;
        // Whether that side's PAC was built because the side had no setting. In these cases, a
        // side given a proxy name or a PAC text reports false.
        bool dummyExternal, dummyInternal;
        std::vector<std::string> expected;
    } cases[] = {
        {"both proxies", "proxy.corp:3128", true, "inner.proxy:8080", true, "proxy.corp:3128",
         false, false,
         {"PROXY proxy.corp:3128", "PROXY proxy.corp:3128", "PROXY inner.proxy:8080",
          "PROXY proxy.corp:3128", "PROXY proxy.corp:3128", "DIRECT"}},
        {"gateway's only", nullptr, false, "inner.proxy:8080", true, nullptr, true, false,
         {"DIRECT", "DIRECT", "PROXY inner.proxy:8080", "DIRECT", "DIRECT", "DIRECT"}},
        {"client's only", "proxy.corp:3128", true, nullptr, false, "proxy.corp:3128", false, true,
         {"PROXY proxy.corp:3128", "PROXY proxy.corp:3128", "DIRECT", "PROXY proxy.corp:3128",
          "PROXY proxy.corp:3128", "DIRECT"}},
        {"PAC texts taken as they are",
         "function FindProxyForURL(url, host) { return \"PROXY client.pac:1\"; }", false,
         "function FindProxyForURL(url, host) { return \"PROXY gateway.pac:2\"; }", false, nullptr,
         false, false,
         {"DIRECT", "DIRECT", "PROXY gateway.pac:2", "PROXY client.pac:1", "PROXY client.pac:1",
          "PROXY client.pac:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager.clear();
        manager.setExternalConfig(c.external, c.externalIsProxy, "*.local");
        // In these cases setInternalConfig returns the flag passed in: true for a proxy name,
        // false for PAC text or null.
        EXPECT_EQ(manager.setInternalConfig(c.internal, c.internalIsProxy), c.internalIsProxy);
        manager.setVrxProxy(c.vrxProxy);
        ASSERT_TRUE(manager.applyProxyForVRX("gw.example.test", "198.51.100.7", &include.list,
                                             &exclude.list, nullptr));
        EXPECT_EQ(manager.builtDummyExternalPAC(), c.dummyExternal);
        EXPECT_EQ(manager.builtDummyInternalPAC(), c.dummyInternal);
        // evaluatePac runs the merged script through pacparser for each URL. The script text is
        // printed when the results differ.
        EXPECT_EQ(evaluatePac(merged(manager), calls), c.expected) << merged(manager);
    }
    EXPECT_TRUE(log.contains("Created the merged PAC file"));
    EXPECT_TRUE(log.contains("Created an dummy external PAC string"));
    EXPECT_TRUE(log.contains("Using the internal PAC file provided by the VRX"));
}

TEST_F(ProxyConfig, BuilderErrorsFailTheConfiguration) {
    // A double quote in the proxy name makes the external PAC build fail with 22 (EINVAL on
    // Linux), and the whole configuration fails.
    manager.setExternalConfig("proxy\".corp:3128", true, nullptr);
    EXPECT_FALSE(manager.applyProxyForVRX("gw.example.test", "", nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("Failed to create an external PAC file: 22"));

    manager.clear();
    // A newline in the internal proxy name fails the internal build the same way.
    manager.setInternalConfig("inner\nproxy:8080", true);
    EXPECT_FALSE(manager.applyProxyForVRX("gw.example.test", "", nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("Failed to create an internal PAC file: 22"));

    manager.clear();
    manager.setInternalConfig("inner.proxy:8080", true);
    // A null gateway host fails the merge step, and no merged PAC is left behind.
    EXPECT_FALSE(manager.applyProxyForVRX(nullptr, "", nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("Failed to create the merged PAC file: 22"));
    EXPECT_EQ(manager.getMergedPAC(), nullptr);
}

}  // namespace
