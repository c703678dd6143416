// The control channel of a set-uid qxsvc in service mode, started by one
// user, against other users' clients:
// - clients that are gone before the service takes their connections: such
//   a client leaves only the remnant of a closed socket, which the kernel
//   reports with uid 0. Neither another user nor the user who started the
//   service gets a request served that way; the service's log level,
//   sessions and routes stay as they were;
// - a client of another user's that resets its connection before the
//   service takes it, and whose port a socket of the owner's takes since:
//   the service does not take that connection for the owner's;
// - another user connecting in a loop: the owner's log keeps its earlier
//   lines and grows by a few lines, and the owner is still served.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "service/tests/qxsvc_rig.h"

namespace qxsvc_test {
namespace {

const std::string kRefused = "cannot find the owner of an IPC client, error 2; refused";

class QxsvcControlOwner : public QxsvcRig {
protected:
    // What the run printed between "--<name>" and the next "--" line.
    static std::string section(const std::string& script, const std::string& name) {
        size_t at = script.find("--" + name + "\n");
        if (at == std::string::npos) return "";
        at += name.size() + 3;
        size_t end = script.find("\n--", at);
        return script.substr(at, end == std::string::npos ? end : end - at + 1);
    }
    static size_t numberIn(const std::string& script, const std::string& name) {
        return strtoul(section(script, name).c_str(), nullptr, 10);
    }
    // The lines of `text`.
    static std::vector<std::string> linesOf(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Events that `full` lines report one each and summaries ("refused N
    // more connections ...", matched by `summary` with N as its group)
    // report N each.
    static size_t eventsIn(const std::string& text, const std::string& full,
                           const std::regex& summary) {
        size_t events = 0;
        std::smatch m;
        for (const std::string& line : linesOf(text)) {
            if (line.find(full) != std::string::npos)
                ++events;
            else if (std::regex_search(line, m, summary))
                events += std::stoul(m[1]);
        }
        return events;
    }
    // Script lines: the owner's client, in section `name`, opens a session,
    // sets the log level and closes.
    std::string ownersClient(const std::string& name, int level) {
        // The client runs a copy the user can read.
        const std::string ui = scratch() + "/ui_client.py";
        if (access(ui.c_str(), F_OK) != 0)
            replaceFile(ui, readFile(QX_TESTS_DIR "/e2e/ui_client.py"));
        return "echo --" + name + "\n" + qxtest::asUser(kUser) + "/usr/bin/python3 " + ui +
               " --port 4242 open loglevel:" + std::to_string(level) + " close\n";
    }
    std::string logFile() const { return logDir(kUser) + "/qxsvc.log"; }
    // Script lines: the size of the owner's log in section `name`.
    std::string logSize(const std::string& name) const {
        return "echo --" + name + "\n/usr/bin/wc -c <" + logFile() + "\n";
    }
    // Script lines: the service as the controller starts it (no arguments)
    // in the background as the user, its pid in $svc; the owner's client
    // then sets a level at which refusals are logged (section "before").
    std::string startService() {
        return command({}, kUser) + " </dev/null >" + scratch() + "/svc.out 2>&1 &\nsvc=$!\n" +
               waitUntil("/bin/grep -q ' 0100007F:1092 00000000:0000 0A' /proc/net/tcp") +
               ownersClient("before", 10);
    }
    // Script lines: the owner's client again (section "after").
    std::string servedAfter() { return ownersClient("after", 30) + "echo --end\n"; }
    // Script lines: the service is ended as the controller ends it and its
    // status is printed ("svc:<status>").
    static std::string stopService() { return "kill -TERM $svc\nwait $svc\necho svc:$?\n"; }
    // The owner was served before and after, and the service ran until it
    // was told to end, and then ended well.
    static void expectOwnerServed(const Outcome& r) {
        for (const char* name : {"before", "after"})
            EXPECT_NE(section(r.script, name).find("loglevel status=0\nclose status=0\n"),
                      std::string::npos)
                << name << "\n" << r.script;
        EXPECT_NE(r.script.find("svc:0\n"), std::string::npos) << r.script;
    }
    // What the owner's log gained between the sizes "logsize" and
    // "logsize2"; *from is where it starts.
    std::string logBetweenSizes(const Outcome& r, const std::string& log, size_t* from) {
        *from = numberIn(r.script, "logsize");
        size_t to = numberIn(r.script, "logsize2");
        if (*from > to || to > log.size()) {
            ADD_FAILURE() << "log sizes " << *from << ", " << to << " of " << log.size();
            return "";
        }
        return log.substr(*from, to - *from);
    }
};

TEST_F(QxsvcControlOwner, ClientsGoneBeforeTheyAreTakenChangeNothing) {
    const std::string bursts = "/usr/bin/python3 " QX_TESTS_DIR
                               "/control_peer/closed_burst.py --port 4242 --service-pid $svc"
                               " --host 198.18.0.77 ";
    const std::string routes =
        "{ /usr/sbin/ip -4 route show table all; /usr/sbin/ip -6 route show table all; } >";

    RunOptions o;
    o.before =
        // A default route through a device that leads nowhere, so that a
        // session would have a route to the attacker's gateway to pin.
        "/usr/sbin/ip link add phy0 type dummy\n/usr/sbin/ip addr add 198.18.0.2/24 dev phy0\n"
        "/usr/sbin/ip link set phy0 up\n/usr/sbin/ip route add default via 198.18.0.1\n" +
        startService() + logSize("logsize") + routes + scratch() + "/routes.before\n" +
        "echo --other\n" + bursts + "--uid " + std::to_string(kOther) + " --rounds 50\n" +
        // The trade-off: the user's own client that closes before it is
        // taken is refused as well.
        "echo --own\n" + bursts + "--uid " + std::to_string(kUser) + " --rounds 3\n" + routes +
        scratch() + "/routes.after\n" + logSize("logsize2") +
        // The service still serves its user's connected client.
        servedAfter();
    o.after = stopService();
    Outcome r = run({"-v"}, o);

    expectOwnerServed(r);
    EXPECT_EQ(section(r.script, "other"), "rounds=50 closed-first=50 let-go=50\n") << r.script;
    EXPECT_EQ(section(r.script, "own"), "rounds=3 closed-first=3 let-go=3\n") << r.script;

    // The first burst's refusal was logged and nothing else meanwhile: no
    // frame of any burst was read (its log level would have let every
    // request show). The others were counted, and the count was written
    // when the service ended.
    const std::string log = logOf(kUser);
    size_t from = 0;
    const std::string during = logBetweenSizes(r, log, &from);
    const std::regex summary(
        "refused ([0-9]+) more connections whose owner could not be found, error 2");
    EXPECT_EQ(linesOf(during).size(), 1u) << during.substr(0, 4000);
    EXPECT_EQ(eventsIn(during, kRefused, summary), 1u) << during.substr(0, 4000);
    EXPECT_EQ(eventsIn(log.substr(from), kRefused, summary), 53u) << log.substr(from);
    EXPECT_EQ(readFile(scratch() + "/routes.after"), readFile(scratch() + "/routes.before"));
    // Served requests do show at this level.
    EXPECT_NE(log.substr(from + during.size()).find("log level set to 30"), std::string::npos)
        << log.substr(from + during.size());
}

// Another user's client writes a burst (an open request first) and resets
// its connection while the service is stopped; a socket of the owner's
// then connects from the same port. A lookup by the address pair finds the
// owner's socket, but the reset connection is not its peer: the service
// refuses it unread, and the owner's connection after it is served.
TEST_F(QxsvcControlOwner, AResetClientIsNotTakenForTheOwnerWhoTookItsPort) {
    constexpr int kRounds = 5;
    RunOptions o;
    o.before = startService() + ownersClient("level", 30) + logSize("logsize") +
               "echo --taken\n/usr/bin/python3 " QX_TESTS_DIR
               "/control_peer/closed_burst.py --port 4242 --service-pid $svc"
               " --host 198.18.0.77 --reset --uid " + std::to_string(kOther) +
               " --taker-uid " + std::to_string(kUser) +
               " --rounds " + std::to_string(kRounds) + "\n" + logSize("logsize2") +
               servedAfter();
    o.after = stopService();
    Outcome r = run({"-v"}, o);

    expectOwnerServed(r);
    EXPECT_EQ(section(r.script, "taken"),
              "rounds=5 closed-first=5 let-go=5 taker-served=5\n")
        << r.script;
    // At this level every open shows: the owner's, one a round, and no
    // other. Each reset client was refused, the first one in full.
    const std::string log = logOf(kUser);
    size_t from = 0;
    const std::string during = logBetweenSizes(r, log, &from);
    size_t opens = 0;
    for (const std::string& line : linesOf(during))
        opens += line.find("client opening connection to service") != std::string::npos;
    EXPECT_EQ(opens, static_cast<size_t>(kRounds)) << during.substr(0, 6000);
    EXPECT_EQ(during.find("198.18.0.77"), std::string::npos);
    const std::regex summary(
        "refused ([0-9]+) more connections whose owner could not be found, error 107");
    EXPECT_EQ(eventsIn(log.substr(from),
                       "cannot find the owner of an IPC client, error 107; refused", summary),
              static_cast<size_t>(kRounds))
        << log.substr(from);
}

TEST_F(QxsvcControlOwner, AnotherUsersConnectionLoopLeavesTheOwnersLogAlone) {
    const std::string marker = "a line of the owner from before the flood";
    constexpr unsigned kConnections = 5000;

    RunOptions o;
    o.before = startService() + qxtest::asUser(kUser) + "/bin/sh -c 'echo \"" + marker +
               "\" >>" + logFile() + "'\n" + logSize("logsize") +
               "echo --flood\n/usr/bin/python3 " QX_TESTS_DIR
               "/control_peer/refused_flood.py --port 4242 --uid " +
               std::to_string(kOther) + " --count " + std::to_string(kConnections) + "\n" +
               logSize("logsize2") + servedAfter();
    o.after = stopService();
    Outcome r = run({"-v"}, o);

    // The owner's own client is still served.
    expectOwnerServed(r);
    EXPECT_EQ(section(r.script, "flood"), "connections=5000 refused=5000\n") << r.script;

    // The owner's earlier lines are where they were: nothing rotated.
    const std::string log = logOf(kUser);
    EXPECT_NE(log.find(marker), std::string::npos);
    EXPECT_NE(access((logDir(kUser) + "/qxsvc.old").c_str(), F_OK), 0);

    // A few lines during the flood (one, or a count and a new first line
    // a minute later), each about the refused uid: no frame was read.
    size_t from = 0;
    const std::string during = logBetweenSizes(r, log, &from);
    const std::string full = "refusing an IPC client of uid " + std::to_string(kOther);
    const std::regex summary("refused ([0-9]+) more connections from uid " +
                             std::to_string(kOther) + "( |$)");
    std::vector<std::string> lines = linesOf(during);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 3u) << during.substr(0, 4000);
    for (const std::string& line : lines)
        EXPECT_TRUE(line.find(full) != std::string::npos || std::regex_search(line, summary))
            << line;
    // Every connection was refused and counted: the rest is written when
    // the service ends.
    EXPECT_EQ(eventsIn(log.substr(from), full, summary), kConnections) << log.substr(from);
}

}  // namespace
}  // namespace qxsvc_test
