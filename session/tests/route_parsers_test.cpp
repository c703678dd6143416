// The readers of what the kernel reports: "/proc/net/route" lines,
// rtnetlink address messages and the answer to a route lookup.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "session/netlink_addr.h"
#include "session/proc_route.h"
#include "session/route_lookup.h"
#include "session/tests/tunnel_test_util.h"

namespace {

using qxtest::ip;

TEST(ProcRouteLine, ReadsUpRoutes) {
    const char* header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    RouteEntry r;
    EXPECT_FALSE(ParseProcRouteLine(header, &r));
    EXPECT_FALSE(ParseProcRouteLine("", &r));
    EXPECT_FALSE(ParseProcRouteLine("eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\n", &r));
    // Not up.
    EXPECT_FALSE(ParseProcRouteLine("eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", &r));

    ASSERT_TRUE(ParseProcRouteLine("phy0\t00000000\t010012C6\t0003\t0\t0\t5\t00000000\t0\t0\t0\n", &r));
    EXPECT_EQ(r.dest, 0u);
    EXPECT_EQ(r.gateway, ip("198.18.0.1"));
    EXPECT_EQ(r.metric, 5u);
    EXPECT_STREQ(reinterpret_cast<char*>(r.ifName), "phy0");

    // A name that fills its 16-byte field, and a metric above 2^31 as the
    // kernel prints it (unsigned).
    ASSERT_TRUE(ParseProcRouteLine(
        "abcdefghijklmnop\t0000320A\t00000000\t0001\t0\t0\t4294941760\t0000FFFF\t0\t0\t0\n", &r));
    EXPECT_EQ(r.dest, ip("10.50.0.0"));
    EXPECT_EQ(r.mask, ip("255.255.0.0"));
    EXPECT_EQ(r.metric, 4294941760u);
    EXPECT_STREQ(reinterpret_cast<char*>(r.ifName), "abcdefghijklmno");
    // Ten fields are enough (no IRTT).
    EXPECT_TRUE(ParseProcRouteLine("lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\n", &r));
}

// One rtnetlink message: the family header given, then the attributes.
std::vector<unsigned char> rtnlMessage(int type, const void* familyHeader, size_t headerLen,
                                       const std::vector<std::pair<int, std::string>>& attrs) {
    std::vector<unsigned char> buf(NLMSG_LENGTH(headerLen), 0);
    for (const auto& a : attrs) {
        size_t off = buf.size();
        buf.resize(off + RTA_SPACE(a.second.size()), 0);
        rtattr rta;
        rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(a.second.size()));
        rta.rta_type = static_cast<unsigned short>(a.first);
        memcpy(&buf[off], &rta, sizeof rta);
        memcpy(&buf[off + sizeof rta], a.second.data(), a.second.size());
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(buf.size());
    h.nlmsg_type = static_cast<uint16_t>(type);
    memcpy(buf.data(), &h, sizeof h);
    memcpy(&buf[NLMSG_HDRLEN], familyHeader, headerLen);
    return buf;
}

// One RTM_DELADDR datagram with the given attributes.
std::vector<unsigned char> delAddr(int family, const std::vector<std::pair<int, std::string>>& attrs,
                                   int type = RTM_DELADDR) {
    ifaddrmsg ifa{};
    ifa.ifa_family = static_cast<unsigned char>(family);
    return rtnlMessage(type, &ifa, sizeof ifa, attrs);
}

// The kernel's answer to a route lookup.
std::vector<unsigned char> routeReply(int prefixLen,
                                      const std::vector<std::pair<int, std::string>>& attrs,
                                      int family = AF_INET) {
    rtmsg rt{};
    rt.rtm_family = static_cast<unsigned char>(family);
    rt.rtm_dst_len = static_cast<unsigned char>(prefixLen);
    return rtnlMessage(RTM_NEWROUTE, &rt, sizeof rt, attrs);
}

std::string addrBytes(const char* a) {
    uint32_t v = ip(a);
    return std::string(reinterpret_cast<char*>(&v), 4);
}

TEST(NetlinkAddr, ReadsAddressAndLabelOfIpv4Removals) {
    NetlinkAddrChange c;
    auto m = delAddr(AF_INET, {{IFA_ADDRESS, addrBytes("198.18.0.2")}, {IFA_LABEL, std::string("phy0\0", 5)}});
    ASSERT_EQ(ParseNetlinkAddrMsg(m.data(), m.size(), &c), kNlDelAddr);
    EXPECT_EQ(c.addr, ip("198.18.0.2"));
    EXPECT_STREQ(c.label, "phy0");

    // A label without its NUL and longer than a name: cut at 16 characters.
    m = delAddr(AF_INET, {{IFA_LABEL, std::string(40, 'x')}});
    ASSERT_EQ(ParseNetlinkAddrMsg(m.data(), m.size(), &c), kNlDelAddr);
    EXPECT_EQ(strlen(c.label), 16u);
    EXPECT_EQ(c.addr, 0u);

    m = delAddr(AF_INET6, {{IFA_ADDRESS, std::string(16, '\1')}});
    EXPECT_EQ(ParseNetlinkAddrMsg(m.data(), m.size(), &c), kNlNotIpv4);
    m = delAddr(AF_INET, {}, RTM_NEWADDR);
    EXPECT_EQ(ParseNetlinkAddrMsg(m.data(), m.size(), &c), kNlOtherType);
    EXPECT_EQ(c.type, RTM_NEWADDR);
    EXPECT_EQ(ParseNetlinkAddrMsg(m.data(), 15, &c), kNlNoHeader);

    // Cut short: the header promises more than was received, or less than
    // the address header.
    m = delAddr(AF_INET, {{IFA_ADDRESS, addrBytes("198.18.0.2")}});
    EXPECT_EQ(ParseNetlinkAddrMsg(m.data(), 20, &c), kNlTooSmall);
    ASSERT_EQ(ParseNetlinkAddrMsg(m.data(), m.size() - 2, &c), kNlDelAddr);
    EXPECT_EQ(c.addr, 0u);  // the attribute did not fit in what was received
    nlmsghdr h;
    memcpy(&h, m.data(), sizeof h);
    h.nlmsg_len = 23;
    memcpy(m.data(), &h, sizeof h);
    EXPECT_EQ(ParseNetlinkAddrMsg(m.data(), m.size(), &c), kNlTooSmall);

    // An attribute whose length runs past the message ends the walk.
    m = delAddr(AF_INET, {{IFA_LABEL, "eth9"}, {IFA_ADDRESS, addrBytes("10.1.1.1")}});
    rtattr bad;
    memcpy(&bad, &m[24], sizeof bad);
    bad.rta_len = 200;
    memcpy(&m[24], &bad, sizeof bad);
    ASSERT_EQ(ParseNetlinkAddrMsg(m.data(), m.size(), &c), kNlDelAddr);
    EXPECT_STREQ(c.label, "");
    EXPECT_EQ(c.addr, 0u);
}

TEST(KernelRouteReply, ReadsPrefixNextHopAndInterface) {
    int oif = 7;
    const std::string oifBytes(reinterpret_cast<char*>(&oif), sizeof oif);
    KernelRoute r;
    auto m = routeReply(24, {{RTA_DST, addrBytes("198.18.10.0")}, {RTA_GATEWAY, addrBytes("198.18.7.254")},
                             {RTA_OIF, oifBytes}});
    ASSERT_TRUE(ParseKernelRouteReply(m.data(), m.size(), &r));
    EXPECT_EQ(24, r.prefixLen);
    EXPECT_EQ(ip("198.18.7.254"), r.gateway);
    EXPECT_EQ(7, r.oif);

    // On the link: no next hop.
    m = routeReply(32, {{RTA_OIF, oifBytes}});
    ASSERT_TRUE(ParseKernelRouteReply(m.data(), m.size(), &r));
    EXPECT_EQ(32, r.prefixLen);
    EXPECT_EQ(0u, r.gateway);

    // An attribute cut short is not read.
    m = routeReply(0, {{RTA_GATEWAY, addrBytes("198.18.7.254")}});
    ASSERT_TRUE(ParseKernelRouteReply(m.data(), m.size() - 1, &r));
    EXPECT_EQ(0u, r.gateway);

    // Refused: another family, an impossible prefix, another message, too short.
    m = routeReply(24, {}, AF_INET6);
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), m.size(), &r));
    m = routeReply(33, {});
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), m.size(), &r));
    m = delAddr(AF_INET, {});
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), m.size(), &r));
    m = routeReply(24, {});
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), NLMSG_HDRLEN + 4, &r));
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), 10, &r));
}

TEST(KernelRouteReply, AnErrorAnswerCarriesTheKernelsErrno) {
    nlmsgerr e{};
    e.error = -ENETUNREACH;
    auto m = rtnlMessage(NLMSG_ERROR, &e, sizeof e, {});
    KernelRoute r;
    errno = 0;
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), m.size(), &r));
    EXPECT_EQ(ENETUNREACH, errno);
    EXPECT_FALSE(ParseKernelRouteReply(m.data(), NLMSG_HDRLEN + 2, &r));
    EXPECT_EQ(EBADMSG, errno);
}

}  // namespace
