// The test gateway's configuration files, read back by the client's own
// reader of the configuration, so that what the harness means is what the
// client gets.
#include "tests/tunnel_gateway/config_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "session/gateway_config.h"

namespace {

// Returns the address in network order, the form in which the expectations below compare against
// the config's fields. Text that does not parse leaves 0.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Each harness file goes through the harness's writer and then the client's reader, and only the
// fields asserted here are checked.
TEST(GatewayConfigFile, TheHarnessConfigurationsReadAsMeant) {
    TLVMessage msg;
    std::string why;
    ASSERT_TRUE(qxgw::LoadGatewayConfig(std::string(QX_TESTS_DIR) + "/e2e/configs/split_esp.conf",
                                        &msg, &why))
        << why;
    GatewayConfig c;
    ASSERT_TRUE(ParseGatewayConfig(msg, &c, &why)) << why;
    EXPECT_EQ(ip("10.77.0.2"), c.clientAddr);
    EXPECT_EQ(ip("255.255.255.255"), c.netmask);
    EXPECT_EQ(std::vector<uint32_t>{ip("10.77.1.10")}, c.dnsServers);
    EXPECT_EQ(std::vector<std::string>{"intra.test"}, c.dnsSuffixes);
    ASSERT_EQ(1u, c.includes.size());
    EXPECT_EQ(ip("255.255.0.0"), c.includes[0].mask);
    ASSERT_EQ(1u, c.excludes.size());
    EXPECT_EQ(ip("10.77.9.0"), c.excludes[0].dest);
    EXPECT_TRUE(c.hasMtu);
    EXPECT_EQ(1400u, c.mtu);
    unsigned char v8 = 0;
    unsigned short v16 = 0;
    unsigned int v32 = 0;
    // Group 8 is read straight from the message: attribute 1 (cipher) is one byte, 4 (port) two
    // bytes and 9 (retries) four bytes, the same widths as the writer's key table.
    EXPECT_TRUE(msg.getInt8(8, 1, v8));
    EXPECT_EQ(2, v8);
    EXPECT_TRUE(msg.getInt16(8, 4, v16));
    EXPECT_EQ(4500, v16);
    EXPECT_TRUE(msg.getInt32(8, 9, v32));
    EXPECT_EQ(5u, v32);

    // msg is reused; LoadGatewayConfig clears it before filling it with the second file.
    ASSERT_TRUE(qxgw::LoadGatewayConfig(std::string(QX_TESTS_DIR) + "/e2e/configs/full_strict.conf",
                                        &msg, &why))
        << why;
    ASSERT_TRUE(ParseGatewayConfig(msg, &c, &why)) << why;
    EXPECT_TRUE(c.fullTunnelStrict());
}

TEST(GatewayConfigFile, RawValuesAndRefusedLines) {
    TLVMessage msg;
    std::string why;
    // "raw 3 3 0a4d0000" gives an include only four bytes long, and "raw 5 3 -" an empty
    // attribute. The suffixes text loses its trailing blanks but keeps its inner spacing and
    // comma. The client's reader is expected to refuse this message.
    ASSERT_TRUE(qxgw::ParseGatewayConfigText(
        "client 10.77.0.2 255.255.255.255\nraw 3 3 0a4d0000  # a short route\n"
        "raw 5 3 -\nsuffixes a.test b.test,c.test  \n", &msg, &why)) << why;
    const TLVAttr* a = msg.firstValue(3, 3);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(4u, msg.getLength(a));
    EXPECT_STREQ("a.test b.test,c.test", msg.getString(2, 2));
    GatewayConfig c;
    EXPECT_FALSE(ParseGatewayConfig(msg, &c, &why));

    for (const char* bad : {"client 10.77.0.2", "include 10.77.0.0/33", "esp cipher=x",
                            "esp speed=1", "raw 3 3 0g", "nonsense 1"}) {
        why.clear();
        EXPECT_FALSE(qxgw::ParseGatewayConfigText(bad, &msg, &why)) << bad;
        EXPECT_NE(std::string::npos, why.find("line 1")) << why;
    }
}

}  // namespace
