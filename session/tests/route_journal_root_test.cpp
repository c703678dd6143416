// The undo of the route journal at a service start, with the kernel's table
// as the peer: a full tunnel's session is killed, then the host changes
// what it left (or the journal itself is damaged), and the undo must touch
// only what is still exactly as the session left it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/route_journal.h"
#include "session/tests/routemon_fixture.h"
#include "tests/support/child_end.h"
#include "tests/support/file_text.h"
#include "tests/support/load_margin.h"

namespace {

using qxtest::HostSandbox;
using qxtest::ip;
using qxtest::kServer;
using qxtest::kTunnel;
using qxtest::writeFile;

const char kDir[] = "/run/quexa";
const char kJournal[] = "/run/quexa/routes";

class JournalRoot : public qxtest::RouteMonitorFixture {
protected:
    // A full tunnel set up by a child that is then killed, each group of
    // routes read back into the journal as the session does.
    void killedFullTunnel() {
        ASSERT_NO_FATAL_FAILURE(killedWhileAdding({}, true));

        // Every added route was read back: its request is followed by a
        // record of what the kernel holds, which reads back in its place,
        // and no bare request is left.
        const std::string journal = qxtest::readFile(kJournal);
        EXPECT_NE(journal.find("\nadded dst=203.0.113.10/32 gw=198.18.0.1 src=0.0.0.0 metric=1 "
                               "dev=phy0 ifindex=" + std::to_string(if_nametoindex("phy0")) +
                               " table=254 proto=3 scope=0 type=1 "),
                  std::string::npos)
            << journal;
        const std::vector<JournalRecord> records = journalRecords(journal);
        for (const JournalRecord& r : records)
            EXPECT_NE(r.kind, JournalRecord::kAdding) << journal;
    }
    // A child sets up a full tunnel and the include routes `includes`
    // (destination/prefix), reads them back into the journal only when
    // `flushed`, and is killed.
    void killedWhileAdding(const std::vector<const char*>& includes, bool flushed) {
        addTunnelDevice();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RouteMonitorBase m(&owner);
            uint32_t ifId = 0;
            if (m.init(ip(kServer)) == 0 && m.addServerRoute(ip(kServer), ifId)) {
                if (flushed)
                    m.flushJournal();
                m.setTunnelAddr(ip(kTunnel));
                m.addRoute(0, 0, ip(kTunnel), 1, 0, nullptr);
                for (const char* net : includes)
                    m.addRoute(ip(net), ip("255.255.255.0"), ip(kTunnel), 1, 0, nullptr);
                if (flushed)
                    m.flushJournal();
            }
            raise(SIGKILL);
        }
        // Its routes are added at once; the margin is for a busy machine.
        ASSERT_NE(qxtest::awaitChild(child, "the monitor killed after its routes",
                                     qxtest::kLoadMarginSeconds),
                  -1);
        ASSERT_TRUE(qxtest::hasRoute("default 198.18.0.1 phy0 10"));
        ASSERT_TRUE(qxtest::hasRoute("203.0.113.10 198.18.0.1 phy0 1"));
    }
    // Undoes the journal: the routes `after` are there, those `gone` not,
    // the line `logged` came once and the journal is gone.
    void expectUndone(const std::vector<std::string>& after, const std::vector<std::string>& gone,
                      const char* logged) {
        RestoreJournaledRoutes();
        for (const std::string& r : after)
            EXPECT_TRUE(present(r)) << r << "\n" << qxtest::join(qxtest::kernelRoutes(true));
        for (const std::string& r : gone)
            EXPECT_FALSE(qxtest::hasRoute(r)) << r << "\n" << qxtest::join(qxtest::kernelRoutes());
        EXPECT_EQ(log.count(logged), 1) << qxtest::join(log.lines());
        EXPECT_FALSE(exists(kJournal));
    }
    // The records of a journal's text, none refused.
    static std::vector<JournalRecord> journalRecords(const std::string& text) {
        std::vector<JournalRecord> records;
        int refused = 0;
        EXPECT_TRUE(ReadJournalText(text, &records, &refused)) << text;
        EXPECT_EQ(refused, 0) << text;
        return records;
    }
    static bool exists(const char* path) { return access(path, F_OK) == 0; }
    // A route as kernelRoutes() shows it, or with its attributes as
    // kernelRoutes(true) does when the line names a protocol.
    static bool present(const std::string& route) {
        const bool full = route.find(" proto ") != std::string::npos;
        const std::vector<std::string> table = qxtest::kernelRoutes(full);
        return std::find(table.begin(), table.end(), route) != table.end();
    }
};

const char kServerRouteStatic[] =
    "203.0.113.10 198.18.0.1 phy0 1 unicast proto static scope - src - []";

TEST_F(JournalRoot, RoutesChangedMeanwhileAreLeftAlone) {
    struct Case {
        const char* name;
        const char* change;                   // ip commands after the kill
        std::vector<std::string> after;       // routes the undo leaves
        std::vector<std::string> gone;
        const char* logged;
    } cases[] = {
        {"the moved default was replaced by the user",
         "route del default metric 10 && /usr/sbin/ip route add default via 198.18.0.1 metric 5",
         {"default 198.18.0.1 phy0 5"},
         {"default 198.18.0.1 phy0 0", "default 198.18.0.1 phy0 10", "203.0.113.10 198.18.0.1 phy0 1"},
         "is no longer at metric 10; left alone"},
        {"another default took the former metric",
         "route add default via 198.18.0.3 metric 0",
         {"default 198.18.0.3 phy0 0", "default 198.18.0.1 phy0 10"},
         {"default 198.18.0.1 phy0 0", "203.0.113.10 198.18.0.1 phy0 1"},
         "was taken by another route meanwhile; left alone"},
        {"the original came back by itself (DHCP)",
         "route add default via 198.18.0.1 metric 0",
         {"default 198.18.0.1 phy0 0"},
         {"default 198.18.0.1 phy0 10", "203.0.113.10 198.18.0.1 phy0 1"},
         "route journal: restored moved"},
        {"the gateway's host route now goes elsewhere",
         "route replace 203.0.113.10/32 via 198.18.0.7 metric 1",
         {"203.0.113.10 198.18.0.7 phy0 1", "default 198.18.0.1 phy0 0"},
         {"default 198.18.0.1 phy0 10"},
         "was changed meanwhile (now gw=198.18.0.7); left alone"},
        {"the gateway's host route replaced with another protocol",
         "route replace 203.0.113.10/32 via 198.18.0.1 dev phy0 metric 1 proto static",
         {kServerRouteStatic, "default 198.18.0.1 phy0 0"},
         {"default 198.18.0.1 phy0 10"},
         "was changed meanwhile (now proto=4); left alone"},
        {"... and with a preferred source",
         "route replace 203.0.113.10/32 via 198.18.0.1 dev phy0 metric 1 proto static "
         "src 198.18.0.2",
         {"203.0.113.10 198.18.0.1 phy0 1 unicast proto static scope - src 198.18.0.2 []"},
         {"default 198.18.0.1 phy0 10"},
         "was changed meanwhile (now src=198.18.0.2 proto=4); left alone"},
        {"the gateway's host route now leaves by another device",
         "route replace 203.0.113.10/32 dev qxt0 metric 1",
         {"203.0.113.10 - qxt0 1", "default 198.18.0.1 phy0 0"},
         {"203.0.113.10 198.18.0.1 phy0 1", "default 198.18.0.1 phy0 10"},
         "was changed meanwhile (now gw=0.0.0.0 dev=qxt0 ifindex="},
        {"the gateway's host route deleted and added again as it was",
         "route del 203.0.113.10/32 && /usr/sbin/ip route add 203.0.113.10/32 via 198.18.0.1 "
         "dev phy0 metric 1",
         {"default 198.18.0.1 phy0 0"},
         {"203.0.113.10 198.18.0.1 phy0 1", "default 198.18.0.1 phy0 10"},
         "route journal: deleted added dst=203.0.113.10/32"},
        {"the gateway's host route gone",
         "route del 203.0.113.10/32",
         {"default 198.18.0.1 phy0 0"},
         {"203.0.113.10 198.18.0.1 phy0 1", "default 198.18.0.1 phy0 10"},
         "route journal: added dst=203.0.113.10/32 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ENTER_SANDBOX(sandbox);
        log.clear();
        ASSERT_NO_FATAL_FAILURE(killedFullTunnel());
        ASSERT_EQ(HostSandbox::run(std::string("/usr/sbin/ip ") + c.change), 0);
        expectUndone(c.after, c.gone, c.logged);
    }
}

// The kill came after the adds and before their read-back: the journal
// holds every route as requested only, and each goes only while it is
// still what the session asked for; the moved default comes back.
TEST_F(JournalRoot, AKillBeforeTheReadBackUndoesEveryRequest) {
    const std::vector<const char*> includes = {"172.16.5.0", "172.16.6.0", "172.16.7.0"};
    struct Case {
        const char* name;
        const char* change;  // ip commands after the kill, or ""
        std::vector<std::string> after;
        std::vector<std::string> gone;
        const char* logged;
    } cases[] = {
        {"nothing changed", "",
         {"default 198.18.0.1 phy0 0"},
         {"default 198.18.0.1 phy0 10", "default 10.9.0.2 qxt0 1", "203.0.113.10 198.18.0.1 phy0 1",
          "172.16.5.0/24 10.9.0.2 qxt0 1", "172.16.6.0/24 10.9.0.2 qxt0 1",
          "172.16.7.0/24 10.9.0.2 qxt0 1"},
         "route journal: deleted adding dst=172.16.6.0/24"},
        {"an include route replaced with another protocol",
         "route replace 172.16.6.0/24 via 10.9.0.2 dev qxt0 metric 1 proto static",
         {"default 198.18.0.1 phy0 0",
          "172.16.6.0/24 10.9.0.2 qxt0 1 unicast proto static scope - src - ['linkdown']"},
         {"default 198.18.0.1 phy0 10", "default 10.9.0.2 qxt0 1", "203.0.113.10 198.18.0.1 phy0 1",
          "172.16.5.0/24 10.9.0.2 qxt0 1", "172.16.7.0/24 10.9.0.2 qxt0 1"},
         "was changed meanwhile (now proto=4); left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ENTER_SANDBOX(sandbox);
        log.clear();
        ASSERT_NO_FATAL_FAILURE(killedWhileAdding(includes, false));
        const std::string journal = qxtest::readFile(kJournal);
        const std::vector<JournalRecord> records = journalRecords(journal);
        // The gateway's host route, the default route, the includes (and
        // the next hop's host route where the table asks for one): every
        // one a bare request, besides the moved default.
        EXPECT_GE(records.size(), 6u) << journal;
        EXPECT_EQ(journal.find("\nadded "), std::string::npos) << journal;
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const JournalRecord& r) { return r.kind == JournalRecord::kMoved; }),
                  1)
            << journal;
        if (*c.change) {
            ASSERT_EQ(HostSandbox::run(std::string("/usr/sbin/ip ") + c.change), 0);
        }
        expectUndone(c.after, c.gone, c.logged);
    }
}

// The kill came between a record and its read-back (or while the read-back
// was written, or the record was written by an earlier version, which read
// nothing back): the route goes only while it is still what the session
// asked for, protocol included. A read-back that made it whole stands in
// its request's place.
TEST_F(JournalRoot, ARequestNotReadBackDeletesOnlyTheRouteRequested) {
    const char request[] =
        "adding dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=%u "
        "table=254 proto=3 scope=0 type=1 tos=0 flags=0 attrs=";
    // The request, then the route as the kernel holds it appended.
    const char readBack[] =
        "adding dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=%u "
        "table=254 proto=3 scope=0 type=1 tos=0 flags=0 attrs=\n"
        "added dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=%u "
        "table=254 proto=3 scope=0 type=1 tos=0 flags=0 attrs=";
    // ... its last line cut short: the kill came while it was written.
    const char torn[] =
        "adding dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=%u "
        "table=254 proto=3 scope=0 type=1 tos=0 flags=0 attrs=\n"
        "added dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=%u "
        "table=254 proto=3 scope=0 type=1 tos=0 flags=0";
    const char earlier[] =
        "added dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 ifindex=%u "
        "table=254 proto=0 scope=0 type=0 tos=0 flags=0 attrs=";
    struct Case {
        const char* name;
        const char* record;  // printf form, the interface index to fill in
        const char* route;   // what the host holds, for "ip route add"
        bool deleted;
        const char* logged;
    } cases[] = {
        {"requested, as the session adds it", request, "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1",
         true, "route journal: deleted adding dst=10.60.0.0/16"},
        {"requested, another protocol", request,
         "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1 proto static", false,
         "was changed meanwhile (now proto=4); left alone"},
        {"requested, a preferred source", request,
         "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1 src 198.18.0.2", false,
         "was changed meanwhile (now src=198.18.0.2); left alone"},
        {"requested, another gateway", request, "10.60.0.0/16 via 198.18.0.7 dev phy0 metric 1",
         false, "was changed meanwhile (now gw=198.18.0.7); left alone"},
        {"requested, then read back", readBack,
         "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1", true,
         "route journal: deleted added dst=10.60.0.0/16"},
        {"requested, the read-back torn by the kill", torn,
         "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1", true,
         "route journal: deleted adding dst=10.60.0.0/16"},
        {"requested, read back, then replaced with another protocol", readBack,
         "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1 proto static", false,
         "route journal: added dst=10.60.0.0/16 gw=198.18.0.1 src=0.0.0.0 metric=1 dev=phy0 "},
        {"an earlier version's record", earlier, "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1",
         true, "route journal: deleted adding dst=10.60.0.0/16"},
        {"an earlier version's record, another protocol", earlier,
         "10.60.0.0/16 via 198.18.0.1 dev phy0 metric 1 proto static", false,
         "was changed meanwhile (now proto=4); left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ENTER_SANDBOX(sandbox);
        log.clear();
        ASSERT_EQ(HostSandbox::run(std::string("/usr/sbin/ip route add ") + c.route), 0);
        ASSERT_EQ(mkdir(kDir, 0700), 0);
        char line[1024];
        const unsigned phy0 = if_nametoindex("phy0");
        snprintf(line, sizeof line, c.record, phy0, phy0);
        const bool whole = c.record != torn;
        writeFile(kJournal, std::string(kRouteJournalHeader) + "\n" + line + (whole ? "\n" : ""));
        EXPECT_EQ(RestoreJournaledRoutes(), c.deleted ? 1 : 0);
        bool left = false;
        for (const std::string& r : qxtest::kernelRoutes())
            left = left || r.compare(0, 12, "10.60.0.0/16") == 0;
        EXPECT_EQ(!c.deleted, left) << qxtest::join(qxtest::kernelRoutes(true));
        EXPECT_EQ(log.count(c.logged), 1) << qxtest::join(log.lines());
        EXPECT_FALSE(exists(kJournal));
    }
}

TEST_F(JournalRoot, ADamagedJournalChangesOnlyWhatItStillSaysWhole) {
    RouteEntry e;
    e.dest = ip("10.60.0.0");
    e.mask = ip("255.255.0.0");
    e.gateway = ip("198.18.0.1");
    e.metric = 1;
    e.setName(reinterpret_cast<const unsigned char*>("phy0"));
    auto line = [&e](const char* dest) {
        RouteEntry r = e;
        r.dest = ip(dest);
        r.ifId = if_nametoindex("phy0");
        return FormatJournalRecord(RequestedRouteRecord(r));
    };
    const std::string header = std::string(kRouteJournalHeader) + "\n";
    struct Case {
        const char* name;
        std::function<std::string()> text;  // the journal's bytes
        bool symlink;
        std::vector<std::string> gone;      // of 10.60/16, 10.61/16, 10.62/16
        const char* logged;
    } cases[] = {
        {"whole", [&] { return header + line("10.60.0.0") + "\n" + line("10.61.0.0") + "\n"; },
         false, {"10.60.0.0/16", "10.61.0.0/16"}, "undid 2 of 2 route changes"},
        {"a torn last record (no end of line) was never acted on",
         [&] { return header + line("10.60.0.0") + "\n" + line("10.61.0.0"); }, false,
         {"10.60.0.0/16"}, "undid 1 of 1 route changes"},
        {"a malformed record is skipped",
         [&] { return header + line("10.60.0.0") + "\nadded dst=10.61.0.0/16 nonsense\n" +
                      line("10.62.0.0") + "\n"; },
         false, {"10.60.0.0/16", "10.62.0.0/16"}, "route journal: 1 malformed records skipped"},
        {"not a journal", [&] { return "something else\n" + line("10.60.0.0") + "\n"; }, false, {},
         "is not a route journal; removed unread"},
        {"a symbolic link is not followed", [&] { return header + line("10.60.0.0") + "\n"; }, true,
         {}, "is not a regular file of root's; removed unread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ENTER_SANDBOX(sandbox);
        log.clear();
        for (const char* net : {"10.60.0.0/16", "10.61.0.0/16", "10.62.0.0/16"})
            ASSERT_EQ(HostSandbox::run(std::string("/usr/sbin/ip route add ") + net +
                                       " via 198.18.0.1 metric 1"),
                      0);
        ASSERT_EQ(mkdir(kDir, 0700), 0);
        if (c.symlink) {
            const std::string target = sandbox.scratch() + "/journal";
            writeFile(target, c.text());
            ASSERT_EQ(symlink(target.c_str(), kJournal), 0);
        } else {
            writeFile(kJournal, c.text());
        }
        RestoreJournaledRoutes();
        for (const char* net : {"10.60.0.0/16", "10.61.0.0/16", "10.62.0.0/16"}) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), net) != c.gone.end();
            EXPECT_EQ(!gone, qxtest::hasRoute(std::string(net) + " 198.18.0.1 phy0 1")) << net;
        }
        EXPECT_EQ(log.count(c.logged), 1);
        struct stat st;
        EXPECT_NE(lstat(kJournal, &st), 0);
    }
}

// An added route is read back by the kernel's lookup of its destination,
// and from the table where another route is what that lookup finds: either
// way its record is the route as the kernel holds it.
TEST_F(JournalRoot, AnAddedRouteIsReadBackWhateverShadowsIt) {
    struct Case {
        const char* name;
        const char* before;  // ip commands first, or ""
        const char* dest;
        const char* mask;
        uint32_t metric;
        bool shadowed;  // the lookup finds another route
    } cases[] = {
        {"alone", "", "172.16.5.0", "255.255.255.0", 1, false},
        {"a host route", "", "172.16.5.9", "255.255.255.255", 1, false},
        {"a more specific route", "route add 172.16.5.0/25 via 198.18.0.1", "172.16.5.0",
         "255.255.255.0", 1, true},
        {"a lower metric", "route add 172.16.5.0/24 via 198.18.0.1 metric 0", "172.16.5.0",
         "255.255.255.0", 1, true},
        {"another table the rules ask first",
         "route add 172.16.5.0/24 via 198.18.0.1 table 100 && /usr/sbin/ip rule add to "
         "172.16.5.0/24 table 100 pref 100",
         "172.16.5.0", "255.255.255.0", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ENTER_SANDBOX(sandbox);
        addTunnelDevice();
        if (*c.before) {
            ASSERT_EQ(HostSandbox::run(std::string("/usr/sbin/ip ") + c.before), 0);
        }
        monitor.reset(new RouteMonitorBase(&owner));
        ASSERT_EQ(monitor->init(ip(kServer)), 0);
        monitor->setTunnelAddr(ip(kTunnel));
        ASSERT_EQ(monitor->addRoute(ip(c.dest), ip(c.mask), ip(kTunnel), c.metric, 0, nullptr), 0);
        monitor->flushJournal();  // as the session does once its routes are in
        const std::string journal = qxtest::readFile(kJournal);
        const std::vector<JournalRecord> records = journalRecords(journal);
        ASSERT_EQ(records.size(), 1u) << journal;
        const NetlinkRoute& added = records[0].route;
        EXPECT_EQ(records[0].kind, JournalRecord::kAdded) << journal;
        EXPECT_EQ(added.dst, ip(c.dest));
        EXPECT_EQ(added.priority, c.metric);
        EXPECT_STREQ(records[0].dev, "qxt0");
        RouteNetlink nl;
        std::vector<NetlinkRoute> table;
        ASSERT_TRUE(nl.dumpMain(&table));
        EXPECT_EQ(std::count_if(table.begin(), table.end(),
                                [&](const NetlinkRoute& r) {
                                    return r.sameButMetric(added) && r.priority == added.priority;
                                }),
                  1)
            << journal;
        // The lookup finds this very route unless another shadows it.
        NetlinkRoute found;
        ASSERT_TRUE(nl.lookup(ip(c.dest), &found));
        EXPECT_EQ(!c.shadowed, found.sameButMetric(added) && found.priority == added.priority);
        monitor->restoreRoutes();
        EXPECT_FALSE(exists(kJournal));
    }
}

// More routes than are looked up one by one: they are read back from one
// read of the table, each matched to its request, shadowed or not, and
// written at once.
TEST_F(JournalRoot, ABatchOfAddsIsReadBackFromTheTable) {
    QX_ENTER_SANDBOX(sandbox);
    addTunnelDevice();
    ASSERT_EQ(HostSandbox::run("/usr/sbin/ip route add 172.16.3.0/25 via 198.18.0.1"), 0);
    monitor.reset(new RouteMonitorBase(&owner));
    ASSERT_EQ(monitor->init(ip(kServer)), 0);
    monitor->setTunnelAddr(ip(kTunnel));
    const char* const nets[] = {"172.16.1.0", "172.16.2.0", "172.16.3.0", "172.16.4.0",
                                "172.16.5.0", "172.16.6.0", "172.16.7.0"};
    for (const char* net : nets)
        ASSERT_EQ(monitor->addRoute(ip(net), ip("255.255.255.0"), ip(kTunnel), 1, 0, nullptr), 0);
    const std::vector<JournalRecord> requests = journalRecords(qxtest::readFile(kJournal));
    ASSERT_EQ(requests.size(), 7u);
    for (const JournalRecord& r : requests)
        EXPECT_EQ(r.kind, JournalRecord::kAdding);  // nothing read back before the flush
    monitor->flushJournal();
    const std::string journal = qxtest::readFile(kJournal);
    const std::vector<JournalRecord> records = journalRecords(journal);
    ASSERT_EQ(records.size(), 7u) << journal;
    RouteNetlink nl;
    std::vector<NetlinkRoute> table;
    ASSERT_TRUE(nl.dumpMain(&table));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(nets[i]);
        EXPECT_EQ(records[i].kind, JournalRecord::kAdded) << journal;
        EXPECT_EQ(records[i].route.dst, ip(nets[i]));
        EXPECT_STREQ(records[i].dev, "qxt0");
        EXPECT_EQ(std::count_if(table.begin(), table.end(),
                                [&](const NetlinkRoute& r) {
                                    return r.sameButMetric(records[i].route) &&
                                           r.priority == records[i].route.priority;
                                }),
                  1);
    }
    // The request lines, then the seven read-backs.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 15) << journal;
    monitor->restoreRoutes();
    EXPECT_FALSE(exists(kJournal));
}

TEST_F(JournalRoot, NoJournalNoChange) {
    const std::vector<std::string> before = qxtest::kernelRoutes(true);
    EXPECT_EQ(RestoreJournaledRoutes(), 0);
    EXPECT_FALSE(exists(kDir));  // not made when there is nothing to undo
    // A directory that others may write is not trusted.
    ASSERT_EQ(mkdir(kDir, 0777), 0);
    ASSERT_EQ(chmod(kDir, 0777), 0);
    writeFile(kJournal, std::string(kRouteJournalHeader) + "\n");
    EXPECT_EQ(RestoreJournaledRoutes(), 0);
    EXPECT_EQ(log.count("is not a directory of root's alone; refusing to use it"), 1);
    EXPECT_TRUE(exists(kJournal));
    EXPECT_EQ(qxtest::join(qxtest::kernelRoutes(true)), qxtest::join(before));
}

}  // namespace
