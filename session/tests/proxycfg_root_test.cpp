// ProxyConfigManager resolving proxy names in the sandbox: names come from
// the sandbox's hosts file with no DNS traffic; a name that is not there is
// asked of the DNS stub (which shows that it would have seen any query)
// and leaves the gateway connection direct.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "session/proxycfg.h"
#include "session/tests/session_test_util.h"
#include "tests/support/host_sandbox.h"
#include "web/tests/peer_process.h"

namespace {

// Text form of the address in ss. For any family but AF_INET or AF_INET6 it returns an empty
// string, because buf starts zeroed and nothing is written into it.
std::string numeric(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

class ProxyNames : public ::testing::Test {
protected:
    void SetUp() override {
        qxtest::HostSandbox::Options o;
        o.uplink = false;
        QX_ENTER_SANDBOX_WITH(sandbox, o);
        // Both names exist only in the sandbox's hosts file, one IPv4 and one IPv6, so the
        // resolutions checked below can be answered without DNS.
        ASSERT_TRUE(writeFile("/etc/hosts",
                              "127.0.0.1 localhost\n203.0.113.10 proxy.test\n"
                              "2001:db8::10 v6proxy.test\n"));
        // The old file is removed first, so writeFile creates a new file in its place. timeout:1
        // keeps the failing lookup in UnknownProxyMeansADirectConnection short.
        unlink("/etc/resolv.conf");
        ASSERT_TRUE(writeFile("/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:1\n"));
        // The stub writes each query it receives to this file. An empty file therefore shows that
        // no DNS query was sent.
        queries = sandbox.scratch() + "/queries.log";
        ASSERT_TRUE(stub.start({"dns_stub/dns_stub.py", "127.0.0.53", queries}));
    }

    LogCapture log;
    qxtest::HostSandbox sandbox;
    PeerProcess stub;
    std::string queries;
    ProxyConfigManager manager;
};

TEST_F(ProxyNames, ResolvedFromTheHostsFileWithoutDns) {
    struct Case {
        const char* proxy;
        int family;
        const char* address;
    } cases[] = {
        {"proxy.test:3128", AF_INET, "203.0.113.10"},
        {"proxy.test", AF_INET, "203.0.113.10"},
        {"v6proxy.test:8080", AF_INET6, "2001:db8::10"},
        {"[2001:db8::10]:8080", AF_INET6, "2001:db8::10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        sockaddr_storage out{};
        // The cases cover a name with a port, a name without one, and a bracketed IPv6 literal
        // with a port; all must resolve to the hosts file's addresses.
        ASSERT_TRUE(manager.getProxyIP(c.proxy, reinterpret_cast<sockaddr*>(&out), sizeof out));
        EXPECT_EQ(out.ss_family, c.family);
        EXPECT_EQ(numeric(out), c.address);
    }

    // The exception "corp.test" is not a suffix of gw.example.test, so the client's proxy is
    // chosen and resolved through the hosts file.
    manager.setExternalConfig("proxy.test:3128", true, "corp.test");
    manager.determineVrxProxy("gw.example.test");
    ASSERT_NE(manager.getVrxProxy(), nullptr);
    EXPECT_STREQ(manager.getVrxProxy(), "proxy.test:3128");
    sockaddr_storage addr{};
    ASSERT_TRUE(manager.getVrxProxyAddr(reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(numeric(addr), "203.0.113.10");
    EXPECT_TRUE(log.contains("proxy proxy.test:3128 resolved to 203.0.113.10"));
    EXPECT_EQ(readFile(queries), "");
}

TEST_F(ProxyNames, UnknownProxyMeansADirectConnection) {
    // No exception matches and the name is not in the hosts file. The lookup therefore reaches the
    // stub and fails, and the gateway stays direct: no proxy, and getVrxProxyAddr still returns
    // true but copies nothing (family 0).
    manager.setExternalConfig("nowhere.test:3128", true, nullptr);
    manager.determineVrxProxy("gw.example.test");
    EXPECT_EQ(manager.getVrxProxy(), nullptr);
    sockaddr_storage addr{};
    ASSERT_TRUE(manager.getVrxProxyAddr(reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(addr.ss_family, 0);
    EXPECT_TRUE(log.contains("getaddrinfo failed to resolve proxyHost nowhere.test"));
    EXPECT_NE(readFile(queries).find("nowhere.test"), std::string::npos);
}

}  // namespace
