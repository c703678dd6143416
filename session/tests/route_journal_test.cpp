// The route journal's records and file, and the rtnetlink route messages
// they carry: what is written reads back equal, and anything else is
// refused.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

RouteEntry serverRoute() {
    RouteEntry e;
    e.dest = ip("203.0.113.10");
    e.mask = kHostMask;
    e.gateway = ip("198.18.0.1");
    e.metric = 1;
    e.ifId = 2;
    e.setName(reinterpret_cast<const unsigned char*>("phy0"));
    return e;
}

JournalRecord requestedServerRoute() { return RequestedRouteRecord(serverRoute()); }

// The same request naming no device: the kernel chooses it.
JournalRecord requestedServerRouteAnyDevice() {
    RouteEntry e = serverRoute();
    e.setName(nullptr);
    return RequestedRouteRecord(e);
}

// The server route as the kernel holds it once added.
JournalRecord addedServerRoute() {
    NetlinkRoute r = requestedServerRoute().route;
    r.scope = RT_SCOPE_UNIVERSE;
    return AddedRouteRecord(r, reinterpret_cast<const unsigned char*>("phy0"));
}

// Records as their lines.
std::vector<std::string> lines(const std::vector<JournalRecord>& records) {
    std::vector<std::string> out;
    for (const JournalRecord& r : records)
        out.push_back(FormatJournalRecord(r));
    return out;
}

// The records a journal file reads back as, each as its line.
std::vector<std::string> fileRecords(const std::string& path) {
    std::vector<JournalRecord> records;
    int refused = 0;
    EXPECT_TRUE(ReadJournalText(readFile(path), &records, &refused));
    EXPECT_EQ(refused, 0);
    return lines(records);
}

// The server route's request as the previous version wrote it.
const char kEarlierRequest[] =
    "added dst=203.0.113.10/32 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=2 "
    "table=254 proto=0 scope=0 type=0 tos=0 flags=0 attrs=";

TEST(RouteJournalRecord, ReadsBackWhatItWrote) {
    const JournalRecord requested = requestedServerRoute();
    const std::string line = FormatJournalRecord(requested);
    EXPECT_EQ(line,
              "adding dst=203.0.113.10/32 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=2 "
              "table=254 proto=3 scope=0 type=1 tos=0 flags=0 attrs=");
    JournalRecord back;
    ASSERT_TRUE(ParseJournalRecord(line, &back));
    EXPECT_EQ(back.kind, JournalRecord::kAdding);
    EXPECT_EQ(FormatJournalRecord(back), line);

    // Read back after the add, or before the move: every attribute the
    // kernel gave, extra ones included.
    const NetlinkRoute inKernel = movedConnectedRoute().route;
    const unsigned char* dev = reinterpret_cast<const unsigned char*>("c0");
    for (const JournalRecord& r : {AddedRouteRecord(inKernel, dev), MovedRouteRecord(inKernel, dev)}) {
        const std::string kernelLine = FormatJournalRecord(r);
        const std::string kind = r.kind == JournalRecord::kAdded ? "added" : "moved";
        EXPECT_EQ(kernelLine.substr(0, 104),
                  kind + " dst=198.18.7.0/24 gw=0.0.0.0 src=198.18.7.1 metric=0 dev=c0 ifindex=3 "
                         "table=254 proto=2 scope=253 ");
        ASSERT_TRUE(ParseJournalRecord(kernelLine, &back));
        EXPECT_EQ(back.kind, r.kind);
        EXPECT_TRUE(back.route.sameButMetric(inKernel));
        EXPECT_STREQ(back.dev, "c0");
        EXPECT_EQ(FormatJournalRecord(back), kernelLine);
    }

    // An earlier version wrote its requests as "added" with protocol and
    // type 0: they read as the request they were (its adds were ioctls,
    // which the kernel holds as protocol boot).
    ASSERT_TRUE(ParseJournalRecord(kEarlierRequest, &back));
    EXPECT_EQ(FormatJournalRecord(back), line);

    // A route the kernel chose the interface of names none.
    RouteEntry tunnel;
    tunnel.dest = ip("10.0.0.0");
    tunnel.mask = ip("255.0.0.0");
    tunnel.gateway = ip("10.9.0.2");
    tunnel.metric = 1;
    ASSERT_TRUE(ParseJournalRecord(FormatJournalRecord(RequestedRouteRecord(tunnel)), &back));
    EXPECT_EQ(back.route.oif, 0u);
    EXPECT_STREQ(back.dev, "");
}

TEST(RouteJournalRecord, RefusesAnythingElse) {
    const std::string added = FormatJournalRecord(requestedServerRoute());
    const std::string moved = FormatJournalRecord(movedConnectedRoute());
    const std::string earlier = kEarlierRequest;
    auto replaced = [](std::string line, const std::string& from, const std::string& to) {
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    const std::string bad[] = {
        "",
        "added",
        replaced(added, "adding", "deleted"),
        replaced(added, "dst=", "dest="),
        replaced(added, " gw=198.18.0.1 src=0.0.0.0", " src=0.0.0.0 gw=198.18.0.1"),
        replaced(added, "/32", "/33"),
        replaced(added, "203.0.113.10/32", "203.0.113.10/24"),  // host bits set
        replaced(added, "198.18.0.1", "198.18.0.256"),
        replaced(added, "metric=1", "metric=-1"),
        replaced(added, "metric=1", "metric=4294967296"),
        replaced(added, "metric=1", "metric=0x1"),
        replaced(added, "proto=3", "proto=256"),
        // A request is what the session asks for, nothing else.
        replaced(added, "proto=3", "proto=4"),
        replaced(added, "type=1", "type=2"),
        replaced(added, "scope=0", "scope=253"),
        replaced(added, "table=254", "table=255"),
        replaced(added, "src=0.0.0.0", "src=198.18.0.2"),
        replaced(added, "flags=0", "flags=4"),
        // An earlier version's request, exactly as it wrote it.
        replaced(earlier, "proto=0", "proto=4"),
        replaced(earlier, "scope=0", "scope=253"),
        replaced(earlier, "attrs=", "attrs=08000b0001000000"),
        replaced(added, "dev=phy0", "dev="),                // an index without a name
        replaced(added, "ifindex=2", "ifindex=0"),          // a name without an index
        replaced(added, "dev=phy0", "dev=ph/y0"),
        replaced(added, "dev=phy0", "dev=abcdefghijklmnop"),
        replaced(added, "attrs=", "attrs=08000b0001000000"),  // extra on a request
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

// Which kernel route a record of an added route stands for, and what the
// undo names as changed when it is not.
TEST(RouteJournalRecord, MatchesTheRouteItDescribesAndNamesWhatDiffers) {
    const JournalRecord request = requestedServerRoute();
    const JournalRecord added = addedServerRoute();
    const JournalRecord requestAnyDevice = requestedServerRouteAnyDevice();
    struct Case {
        const char* name;
        std::function<void(NetlinkRoute&)> change;  // of the route as added
        bool matchesRequest, matchesAnyDevice, matchesAdded;
        const char* changes;  // against the added record
    } cases[] = {
        {"as added", [](NetlinkRoute&) {}, true, true, true, ""},
        {"another scope", [](NetlinkRoute& r) { r.scope = RT_SCOPE_LINK; }, true, true, false,
         "scope=253"},
        {"another protocol", [](NetlinkRoute& r) { r.protocol = RTPROT_STATIC; }, false, false,
         false, "proto=4"},
        {"another interface", [](NetlinkRoute& r) { r.oif = 5; }, false, true, false,
         "ifindex=5"},
        {"a preferred source", [](NetlinkRoute& r) { r.prefsrc = ip("198.18.0.2"); }, false,
         false, false, "src=198.18.0.2"},
        {"another gateway", [](NetlinkRoute& r) { r.gateway = ip("198.18.0.7"); }, false, false,
         false, "gw=198.18.0.7"},
        {"another metric", [](NetlinkRoute& r) { r.priority = 2; }, false, false, false,
         "metric=2"},
        {"another table", [](NetlinkRoute& r) { r.table = 100; }, false, false, false,
         "table=100"},
        {"an mtu", [](NetlinkRoute& r) {
             std::vector<unsigned char> metrics, m;
             attr32(metrics, RTAX_MTU, 1300);
             attr(m, RTA_METRICS, metrics.data(), metrics.size());
             memcpy(r.extra, m.data(), m.size());
             r.extraLen = static_cast<uint16_t>(m.size());
         }, false, false, false, "attrs=0c0008000800020014050000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkRoute r = added.route;
        c.change(r);
        EXPECT_EQ(JournalRecordMatches(request, r), c.matchesRequest);
        EXPECT_EQ(JournalRecordMatches(requestAnyDevice, r), c.matchesAnyDevice);
        EXPECT_EQ(JournalRecordMatches(added, r), c.matchesAdded);
        const JournalRecord now = AddedRouteRecord(r, reinterpret_cast<const unsigned char*>("phy0"));
        EXPECT_EQ(JournalRecordChanges(added, now).substr(0, strlen(c.changes)), c.changes);
        EXPECT_EQ(JournalRecordChanges(added, now).empty(), !*c.changes);
    }
    // A moved record is undone otherwise, never by deleting a match.
    EXPECT_FALSE(JournalRecordMatches(movedConnectedRoute(), movedConnectedRoute().route));
}

// An "added" line takes the place of the latest earlier request it reads
// back; anything else stands as a record of its own.
TEST(RouteJournalRecord, AnAddedLineSupersedesTheRequestItReadsBack) {
    const JournalRecord request = requestedServerRoute();
    const JournalRecord added = addedServerRoute();
    const JournalRecord requestAnyDevice = requestedServerRouteAnyDevice();
    RouteEntry second = serverRoute();
    second.dest = ip("203.0.113.11");
    const JournalRecord request2 = RequestedRouteRecord(second);
    JournalRecord added2 = AddedRouteRecord(request2.route, reinterpret_cast<const unsigned char*>("phy0"));
    JournalRecord addedStatic = added;
    addedStatic.route.protocol = RTPROT_STATIC;
    JournalRecord addedOtherDevice = added;
    addedOtherDevice.route.oif = 5;
    const JournalRecord moved = movedConnectedRoute();
    struct Case {
        const char* name;
        std::vector<JournalRecord> file;
        std::vector<JournalRecord> reads;
    } cases[] = {
        {"a request alone (killed before the read-back)", {request}, {request}},
        {"a request and its read-back", {request, added}, {added}},
        {"the kernel chose the device", {requestAnyDevice, added}, {added}},
        {"a moved route between them", {request, moved, added}, {added, moved}},
        {"two requests, the first read back last", {request, request2, added2, added},
         {added, added2}},
        {"a read-back of another protocol is no read-back", {request, addedStatic},
         {request, addedStatic}},
        {"nor one by another device than the one named", {request, addedOtherDevice},
         {request, addedOtherDevice}},
        {"a request read back once only", {request, added, added}, {added, added}},
        {"a read-back alone", {added}, {added}},
        {"a read-back before its request", {added, request}, {added, request}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<JournalRecord> records;
        for (const JournalRecord& r : c.file)
            ASSERT_TRUE(ReadJournalLine(FormatJournalRecord(r), &records));
        EXPECT_EQ(lines(records), lines(c.reads));
    }
    // A malformed line changes nothing.
    std::vector<JournalRecord> records = {request};
    EXPECT_FALSE(ReadJournalLine(FormatJournalRecord(added) + " ", &records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, JournalRecord::kAdding);
}

// Whatever the session does, its file reads back as the records it keeps:
// a read-back is one line appended where it reads back in place, and the
// file is rewritten where it would not.
TEST(RouteJournalFile, ReadsBackAsTheSessionKeepsIt) {
    qxtest::TempDir tmp;
    const std::string dir = tmp.path() + "/quexa";
    const std::string file = dir + "/routes";
    RouteJournal j(dir.c_str());
    const JournalRecord a = requestedServerRoute(), m = movedConnectedRoute();
    RouteEntry second = serverRoute();
    second.dest = ip("203.0.113.11");
    const JournalRecord b = RequestedRouteRecord(second);
    const JournalRecord addedA = addedServerRoute();
    const JournalRecord addedB =
        AddedRouteRecord(b.route, reinterpret_cast<const unsigned char*>("phy0"));
    JournalRecord addedAAgain = addedA;  // added again after a delete: another scope
    addedAAgain.route.scope = RT_SCOPE_LINK;
    auto lineCount = [&file] {
        const std::string text = readFile(file);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(j.record(a));
    ASSERT_TRUE(j.record(b));
    ASSERT_TRUE(j.replace(b, addedB));  // just after its request: appended
    EXPECT_EQ(lineCount(), 4);
    EXPECT_EQ(fileRecords(file), lines({a, addedB}));
    ASSERT_TRUE(j.record(m));
    ASSERT_TRUE(j.replace(a, addedA));  // an earlier request, the latest it reads back
    EXPECT_EQ(lineCount(), 6);
    EXPECT_EQ(fileRecords(file), lines({addedA, addedB, m}));
    ASSERT_TRUE(j.replace(a, addedA));  // the same read-back again: nothing to write
    EXPECT_EQ(lineCount(), 6);
    ASSERT_TRUE(j.replace(a, addedAAgain));  // read back once more: rewritten
    EXPECT_EQ(fileRecords(file), lines({addedAAgain, addedB, m}));
    j.forget(b);
    EXPECT_EQ(fileRecords(file), lines({addedAAgain, m}));
    EXPECT_EQ(readFile(file), std::string(kRouteJournalHeader) + "\n" + FormatJournalRecord(a) +
                                  "\n" + FormatJournalRecord(addedAAgain) + "\n" +
                                  FormatJournalRecord(m) + "\n");
    ASSERT_TRUE(j.record(b));  // forgotten, so written again
    ASSERT_TRUE(j.replace(b, addedB));
    EXPECT_EQ(fileRecords(file), lines({addedAAgain, m, addedB}));
    EXPECT_EQ(j.count(), 3);
    j.forget(a);
    j.forget(b);
    j.forget(m);
    EXPECT_EQ(fileRecords(file), lines({}));
    j.clear();
}

// A batch of read-backs staged together: their lines are appended at the
// commit in one go, each in its request's place whatever the order it was
// staged in; one that would not read back in place makes the commit a
// rewrite of the whole file; a request written meanwhile comes after the
// staged lines.
TEST(RouteJournalFile, ABatchOfReadBacksIsWrittenAtTheCommit) {
    qxtest::TempDir tmp;
    const std::string dir = tmp.path() + "/quexa";
    const std::string file = dir + "/routes";
    std::vector<JournalRecord> requests, readBacks;
    for (const char* dest : {"203.0.113.10", "203.0.113.11", "203.0.113.12"}) {
        RouteEntry e = serverRoute();
        e.dest = ip(dest);
        requests.push_back(RequestedRouteRecord(e));
        readBacks.push_back(AddedRouteRecord(requests.back().route,
                                             reinterpret_cast<const unsigned char*>("phy0")));
    }
    const JournalRecord m = movedConnectedRoute();
    auto lineCount = [&file] {
        const std::string text = readFile(file);
        return std::count(text.begin(), text.end(), '\n');
    };
    {
        RouteJournal j(dir.c_str());
        for (const JournalRecord& r : requests)
            ASSERT_TRUE(j.record(r));
        ASSERT_TRUE(j.stageReadBack(requests[2], readBacks[2]));
        ASSERT_TRUE(j.stageReadBack(requests[0], readBacks[0]));
        EXPECT_FALSE(j.stageReadBack(requests[1], readBacks[0]));  // not its read-back
        EXPECT_EQ(fileRecords(file), lines(requests));              // nothing written yet
        ASSERT_TRUE(j.commitReadBacks());
        EXPECT_EQ(lineCount(), 6);
        EXPECT_EQ(fileRecords(file), lines({readBacks[0], requests[1], readBacks[2]}));
        // Staged, then a record written: the staged lines go first.
        ASSERT_TRUE(j.stageReadBack(requests[1], readBacks[1]));
        ASSERT_TRUE(j.record(m));
        EXPECT_EQ(lineCount(), 8);
        EXPECT_EQ(fileRecords(file), lines({readBacks[0], readBacks[1], readBacks[2], m}));
        EXPECT_TRUE(j.commitReadBacks());  // nothing left to write
        EXPECT_EQ(lineCount(), 8);
        j.clear();
    }
    {
        RouteJournal j(dir.c_str());
        for (const JournalRecord& r : requests)
            ASSERT_TRUE(j.record(r));
        ASSERT_TRUE(j.replace(requests[0], readBacks[0]));
        JournalRecord again = readBacks[0];  // read back once more: another scope
        again.route.scope = RT_SCOPE_LINK;
        ASSERT_TRUE(j.stageReadBack(requests[1], readBacks[1]));
        ASSERT_TRUE(j.stageReadBack(requests[0], again));
        ASSERT_TRUE(j.commitReadBacks());
        EXPECT_EQ(fileRecords(file), lines({again, readBacks[1], requests[2]}));
        // Rewritten: each read-back right after its request.
        EXPECT_EQ(lineCount(), 6);
        // Staged, then the journal goes: nothing is written.
        ASSERT_TRUE(j.stageReadBack(requests[2], readBacks[2]));
        j.clear();
        EXPECT_TRUE(j.commitReadBacks());
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

TEST(RouteJournalFile, WritesWholeLinesAndRemovesItself) {
    qxtest::TempDir tmp;
    const std::string dir = tmp.path() + "/quexa";
    const std::string file = dir + "/routes";
    CapturedLog log;
    {
        RouteJournal j(dir.c_str());
        const JournalRecord a = requestedServerRoute(), m = movedConnectedRoute();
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
        // Read back, the route as added is appended; it reads back in the
        // request's place, and the session still knows it by its request.
        ASSERT_TRUE(j.replace(a, addedServerRoute()));
        EXPECT_EQ(readFile(file), header + FormatJournalRecord(a) + "\n" +
                                      FormatJournalRecord(m) + "\n" +
                                      FormatJournalRecord(addedServerRoute()) + "\n");
        EXPECT_EQ(fileRecords(file), lines({addedServerRoute(), m}));
        ASSERT_TRUE(j.record(a));  // still once only
        EXPECT_EQ(j.count(), 2);
        JournalRecord unknown = a;
        unknown.route.priority = 7;
        EXPECT_FALSE(j.replace(unknown, addedServerRoute()));
        // A read-back that is not the route requested is refused.
        JournalRecord other = addedServerRoute();
        other.route.protocol = RTPROT_STATIC;
        EXPECT_FALSE(j.replace(a, other));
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
    EXPECT_FALSE(open.record(requestedServerRoute()));
    EXPECT_FALSE(open.replace(requestedServerRoute(), addedServerRoute()));
    EXPECT_FALSE(open.record(movedConnectedRoute()));
    EXPECT_EQ(log.count("is not a directory of root's alone; refusing to use it"), 1);
    EXPECT_EQ(log.count("route changes of this session are not journaled"), 1);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

}  // namespace
