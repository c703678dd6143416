// The route journal's records and file, and the rtnetlink route messages
// they carry: what is written reads back equal, and anything else is
// refused.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/tests/dsio_test_util.h"
#include "session/netlink_route.h"
#include "session/route_journal.h"
#include "session/tests/tunnel_test_util.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace {

using qxtest::ip;
using qxtest::readFile;

// An attribute in a byte vector (padded).
void attr(std::vector<unsigned char>& m, unsigned short type, const void* data, size_t len) {
    struct rtattr rta;
    rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    rta.rta_type = type;
    const size_t at = m.size();
    m.resize(at + RTA_ALIGN(rta.rta_len));
    memcpy(&m[at], &rta, sizeof rta);
    memcpy(&m[at + RTA_LENGTH(0)], data, len);
}

void attr32(std::vector<unsigned char>& m, unsigned short type, uint32_t v) { attr(m, type, &v, 4); }

// A connected route with a metrics block and cache information, as a dump
// shows it.
std::vector<unsigned char> connectedRouteMessage() {
    std::vector<unsigned char> m(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(struct rtmsg))));
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 24;
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = RTPROT_KERNEL;
    rtm.rtm_scope = RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
    rtm.rtm_flags = RTNH_F_LINKDOWN;  // reported, never taken back
    memcpy(&m[NLMSG_HDRLEN], &rtm, sizeof rtm);
    attr32(m, RTA_TABLE, RT_TABLE_MAIN);
    attr32(m, RTA_DST, ip("198.18.7.0"));
    attr32(m, RTA_PREFSRC, ip("198.18.7.1"));
    attr32(m, RTA_OIF, 3);
    std::vector<unsigned char> metrics;
    attr32(metrics, RTAX_MTU, 1300);
    attr(m, RTA_METRICS, metrics.data(), metrics.size());
    struct rta_cacheinfo ci = {};
    attr(m, RTA_CACHEINFO, &ci, sizeof ci);
    struct nlmsghdr hdr = {};
    hdr.nlmsg_len = static_cast<uint32_t>(m.size());
    hdr.nlmsg_type = RTM_NEWROUTE;
    memcpy(m.data(), &hdr, sizeof hdr);
    return m;
}

TEST(NetlinkRoute, ReadsAndRewritesEveryAttribute) {
    const std::vector<unsigned char> m = connectedRouteMessage();
    NetlinkRoute r;
    ASSERT_TRUE(ParseNetlinkRoute(m.data(), m.size(), &r));
    EXPECT_EQ(r.dst, ip("198.18.7.0"));
    EXPECT_EQ(r.dstLen, 24);
    EXPECT_EQ(r.prefsrc, ip("198.18.7.1"));
    EXPECT_EQ(r.protocol, RTPROT_KERNEL);
    EXPECT_EQ(r.scope, RT_SCOPE_LINK);
    EXPECT_EQ(r.oif, 3u);
    EXPECT_EQ(r.priority, 0u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.extraLen, RTA_ALIGN(RTA_LENGTH(RTA_LENGTH(4))));  // the metrics, not the cache

    // The request made of it reads back as the same route.
    NetlinkRoute moved = r;
    moved.priority = 10;
    unsigned char buf[1024];
    const size_t n = BuildNetlinkRoute(moved, RTM_NEWROUTE, NLM_F_REQUEST, 7, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    unsigned char small[40];
    EXPECT_EQ(0u, BuildNetlinkRoute(moved, RTM_NEWROUTE, NLM_F_REQUEST, 7, small, sizeof small));
    NetlinkRoute back;
    ASSERT_TRUE(ParseNetlinkRoute(buf, n, &back));
    EXPECT_TRUE(back.sameButMetric(r));
    EXPECT_EQ(back.priority, 10u);
    EXPECT_FALSE(back.sameSlot(r));
}

TEST(NetlinkRoute, RefusesMalformedMessages) {
    const std::vector<unsigned char> good = connectedRouteMessage();
    NetlinkRoute r;
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> spoil;
    } cases[] = {
        {"cut inside the header", [](std::vector<unsigned char>& m) { m.resize(20); }},
        {"longer than received", [](std::vector<unsigned char>& m) { m.resize(m.size() - 4); }},
        {"IPv6", [](std::vector<unsigned char>& m) { m[NLMSG_HDRLEN] = AF_INET6; }},
        {"a prefix beyond 32", [](std::vector<unsigned char>& m) { m[NLMSG_HDRLEN + 1] = 33; }},
        {"another type", [](std::vector<unsigned char>& m) { m[4] = RTM_DELADDR; }},
        {"an address of 3 bytes",
         [](std::vector<unsigned char>& m) { m[NLMSG_ALIGN(NLMSG_LENGTH(sizeof(struct rtmsg))) + 8] = 7; }},
        {"an attribute past the end",
         [](std::vector<unsigned char>& m) { m[NLMSG_ALIGN(NLMSG_LENGTH(sizeof(struct rtmsg)))] = 250; }},
        {"more than the extra attributes hold",
         [](std::vector<unsigned char>& m) {
             std::vector<unsigned char> big(kNetlinkRouteExtraMax, 0);
             attr(m, RTA_FLOW, big.data(), big.size());
             uint32_t len = static_cast<uint32_t>(m.size());
             memcpy(m.data(), &len, 4);
         }},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> m = good;
        c.spoil(m);
        EXPECT_FALSE(ParseNetlinkRoute(m.data(), m.size(), &r)) << c.name;
    }
}

JournalRecord movedConnectedRoute() {
    const std::vector<unsigned char> m = connectedRouteMessage();
    NetlinkRoute r;
    EXPECT_TRUE(ParseNetlinkRoute(m.data(), m.size(), &r));
    return MovedRouteRecord(r, reinterpret_cast<const unsigned char*>("c0"));
}

JournalRecord addedServerRoute() {
    RouteEntry e;
    e.dest = ip("203.0.113.10");
    e.mask = kHostMask;
    e.gateway = ip("198.18.0.1");
    e.metric = 1;
    e.ifId = 2;
    e.setName(reinterpret_cast<const unsigned char*>("phy0"));
    return AddedRouteRecord(e);
}

TEST(RouteJournalRecord, ReadsBackWhatItWrote) {
    const JournalRecord added = addedServerRoute();
    const std::string line = FormatJournalRecord(added);
    EXPECT_EQ(line,
              "added dst=203.0.113.10/32 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=2 "
              "table=254 proto=0 scope=0 type=0 tos=0 flags=0 attrs=");
    JournalRecord back;
    ASSERT_TRUE(ParseJournalRecord(line, &back));
    EXPECT_EQ(FormatJournalRecord(back), line);

    const JournalRecord moved = movedConnectedRoute();
    const std::string movedLine = FormatJournalRecord(moved);
    EXPECT_EQ(movedLine.substr(0, 104),
              "moved dst=198.18.7.0/24 gw=0.0.0.0 src=198.18.7.1 metric=0 dev=c0 ifindex=3 table=254 "
              "proto=2 scope=253 ");
    ASSERT_TRUE(ParseJournalRecord(movedLine, &back));
    EXPECT_EQ(back.kind, JournalRecord::kMoved);
    EXPECT_TRUE(back.route.sameButMetric(moved.route));
    EXPECT_STREQ(back.dev, "c0");

    // A route the kernel chose the interface of names none.
    RouteEntry tunnel;
    tunnel.dest = ip("10.0.0.0");
    tunnel.mask = ip("255.0.0.0");
    tunnel.gateway = ip("10.9.0.2");
    tunnel.metric = 1;
    ASSERT_TRUE(ParseJournalRecord(FormatJournalRecord(AddedRouteRecord(tunnel)), &back));
    EXPECT_EQ(back.route.oif, 0u);
    EXPECT_STREQ(back.dev, "");
}

TEST(RouteJournalRecord, RefusesAnythingElse) {
    const std::string added = FormatJournalRecord(addedServerRoute());
    const std::string moved = FormatJournalRecord(movedConnectedRoute());
    auto replaced = [](std::string line, const std::string& from, const std::string& to) {
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    const std::string bad[] = {
        "",
        "added",
        replaced(added, "added", "deleted"),
        replaced(added, "dst=", "dest="),
        replaced(added, " gw=198.18.0.1 src=0.0.0.0", " src=0.0.0.0 gw=198.18.0.1"),
        replaced(added, "/32", "/33"),
        replaced(added, "203.0.113.10/32", "203.0.113.10/24"),  // host bits set
        replaced(added, "198.18.0.1", "198.18.0.256"),
        replaced(added, "metric=1", "metric=-1"),
        replaced(added, "metric=1", "metric=4294967296"),
        replaced(added, "metric=1", "metric=0x1"),
        replaced(added, "proto=0", "proto=256"),
        replaced(added, "dev=phy0", "dev="),                // an index without a name
        replaced(added, "ifindex=2", "ifindex=0"),          // a name without an index
        replaced(added, "dev=phy0", "dev=ph/y0"),
        replaced(added, "dev=phy0", "dev=abcdefghijklmnop"),
        replaced(added, "attrs=", "attrs=08000b0001000000"),  // extra on an added route
        added + " ",
        added + " more=1",
        replaced(moved, "attrs=", "attrs=0"),
        replaced(moved, "attrs=", "attrs=zz"),
        replaced(moved, "attrs=", "attrs=08000100"),         // a named attribute
        replaced(moved, "attrs=", "attrs=ff00"),             // a length past the end
        std::string(2000, 'a'),
    };
    JournalRecord r;
    for (const std::string& line : bad)
        EXPECT_FALSE(ParseJournalRecord(line, &r)) << line;
}

TEST(RouteJournalFile, WritesWholeLinesAndRemovesItself) {
    qxtest::TempDir tmp;
    const std::string dir = tmp.path() + "/quexa";
    const std::string file = dir + "/routes";
    CapturedLog log;
    {
        RouteJournal j(dir.c_str());
        const JournalRecord a = addedServerRoute(), m = movedConnectedRoute();
        ASSERT_TRUE(j.record(a));
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(j.record(m));
        ASSERT_TRUE(j.record(a));  // once only
        const std::string header = std::string(kRouteJournalHeader) + "\n";
        EXPECT_EQ(readFile(file),
                  header + FormatJournalRecord(a) + "\n" + FormatJournalRecord(m) + "\n");
        j.forget(a);
        EXPECT_EQ(readFile(file), header + FormatJournalRecord(m) + "\n");
        EXPECT_EQ(j.count(), 1);
        EXPECT_EQ(access((dir + "/routes.new").c_str(), F_OK), -1);
        j.clear();
        EXPECT_EQ(access(file.c_str(), F_OK), -1);
    }
    // A directory that others may enter is refused, and the journal is
    // not written.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    RouteJournal open(dir.c_str());
    EXPECT_FALSE(open.record(addedServerRoute()));
    EXPECT_FALSE(open.record(movedConnectedRoute()));
    EXPECT_EQ(log.count("is not a directory of root's alone; refusing to use it"), 1);
    EXPECT_EQ(log.count("route changes of this session are not journaled"), 1);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

}  // namespace
