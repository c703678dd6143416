// The service object's pure parts: the command-line client's connect
// request and the removal of firewall rules an earlier run left.
#include "service/qxsvc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "service/host_restore.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace qxsvc {
namespace {

struct Attrs {
    std::string host, cookie, proxy, user, password, domain, pin;
    bool flag = false;
};

// Attributes 1, 2, 4 and 7 to 10 are read as strings from kUiGroupConnect, and attribute 3 as one
// byte.
Attrs read(const TLVMessage& m) {
    Attrs a;
    auto text = [&](unsigned short attr) {
        const char* s = m.getString(kUiGroupConnect, attr);
        return std::string(s ? s : "<none>");
    };
    a.host = text(1);
    a.cookie = text(2);
    unsigned char flag = 0;
    // The flag is true only when attribute 3 is present and equals 1, so a missing attribute and
    // any other value both read as false.
    a.flag = m.getInt8(kUiGroupConnect, 3, flag) && flag == 1;
    a.proxy = text(4);
    a.user = text(7);
    a.password = text(8);
    a.domain = text(9);
    a.pin = text(10);
    return a;
}

TEST(ConnectRequest, TheProxyGoesWithItsHostAndThePortAsTypedOr80) {
    ServiceOptions o;
    o.host = "gw.test";
    o.pin = std::string(32, 'a');
    // Without a proxy host, the flag stays false and attribute 4 is not sent at all.
    Attrs a = read(buildConnectRequest(o, "DSID=1"));
    EXPECT_EQ(a.host, "gw.test");
    EXPECT_EQ(a.cookie, "DSID=1");
    EXPECT_EQ(a.pin, std::string(32, 'a'));
    EXPECT_FALSE(a.flag);
    EXPECT_EQ(a.proxy, "<none>");

    // -y alone: the tunnel goes through the proxy the sign-in went
    // through, at port 80.
    o.proxyHost = "proxy.test";
    o.proxyUser = "pu";
    // With no proxy port set, the proxy attribute gets ":80".
    a = read(buildConnectRequest(o, "DSID=1"));
    EXPECT_TRUE(a.flag);
    EXPECT_EQ(a.proxy, "proxy.test:80");
    EXPECT_EQ(a.user, "pu");

    o.proxyPort = 3128;
    // The port goes out as typed: the expectation "proxy.test:03128" shows that the port text, not
    // the number 3128, is what is sent.
    o.proxyPortText = "03128";
    o.proxyPassword = "pp";
    o.proxyDomain = "DOM";
    a = read(buildConnectRequest(o, "DSID=1"));
    EXPECT_TRUE(a.flag);
    EXPECT_EQ(a.proxy, "proxy.test:03128");
    EXPECT_EQ(a.user, "pu");
    EXPECT_EQ(a.password, "pp");
    EXPECT_EQ(a.domain, "DOM");
}

// A stand-in for ip6tables that holds `rules` rules per chain in a file:
// -C succeeds while any is left, -D removes one.
class FakeTool : public ::testing::Test {
protected:
    // The script sees "-w -C CHAIN ..." or "-w -D CHAIN ...", so $2 is the action and $3 the
    // chain. A missing count file counts as 0 and fails with "Bad rule", and every call is
    // appended to calls.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        qxtest::writeFile(dir / "ip6tables",
                          "#!/bin/sh\n"
                          "f=" + dir.path() + "/rules.$3\n"
                          "echo \"$*\" >>" + dir.path() + "/calls\n"
                          "n=$(cat $f 2>/dev/null || echo 0)\n"
                          "[ \"$n\" -gt 0 ] || { echo 'Bad rule' >&2; exit 1; }\n"
                          "[ \"$2\" = -D ] && echo $((n-1)) >$f\n"
                          "exit 0\n");
        // The script is run as a program, so it must be executable.
        ASSERT_EQ(chmod((dir / "ip6tables").c_str(), 0755), 0);
    }
    void rules(const char* chain, int n) {
        qxtest::writeFile(dir / (std::string("rules.") + chain), std::to_string(n));
    }
    std::string calls() { return qxtest::readFile(dir / "calls"); }
    qxtest::TempDir dir{"qxsvc_rules"};
};

TEST_F(FakeTool, EveryLeftoverRuleGoesAndNothingIsTouchedWithoutOne) {
    // With no count files, each chain's single -C check fails, so the result is 0 and no -D is
    // ever issued.
    EXPECT_EQ(removeLeftoverIpv6Rules((dir / "ip6tables").c_str()), 0);
    EXPECT_EQ(calls(),
              "-w -C INPUT -j DROP -m comment --comment qx_client\n"
              "-w -C OUTPUT -j DROP -m comment --comment qx_client\n"
              "-w -C FORWARD -j DROP -m comment --comment qx_client\n");
    rules("INPUT", 2);
    rules("FORWARD", 1);
    // INPUT gives 2 and FORWARD gives 1, so 3 rules are removed in all.
    EXPECT_EQ(removeLeftoverIpv6Rules((dir / "ip6tables").c_str()), 3);
    // INPUT and FORWARD are back at 0 after the last call, so only OUTPUT's 100 remain; the result
    // stops at kMaxLeftoverRules.
    rules("OUTPUT", 100);  // bounded
    EXPECT_EQ(removeLeftoverIpv6Rules((dir / "ip6tables").c_str()), kMaxLeftoverRules);
}

}  // namespace
}  // namespace qxsvc
