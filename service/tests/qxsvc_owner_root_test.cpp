// The control channel of a set-uid qxsvc in service mode, started by one
// user, against clients that are gone before the service takes their
// connections: such a client leaves only the remnant of a closed socket,
// which the kernel reports with uid 0. Neither another user nor the user
// who started the service gets a request served that way; the service's
// log level, sessions and routes stay as they were.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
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
};

TEST_F(QxsvcControlOwner, ClientsGoneBeforeTheyAreTakenChangeNothing) {
    // The user's client runs a copy the user can read.
    const std::string ui = scratch() + "/ui_client.py";
    ASSERT_NO_FATAL_FAILURE(replaceFile(ui, readFile(QX_TESTS_DIR "/e2e/ui_client.py")));
    const std::string uiRun = qxtest::asUser(kUser) + "/usr/bin/python3 " + ui + " --port 4242 ";
    const std::string bursts = "/usr/bin/python3 " QX_TESTS_DIR
                               "/control_peer/closed_burst.py --port 4242 --service-pid $svc"
                               " --host 198.18.0.77 ";
    const std::string logFile = logDir(kUser) + "/qxsvc.log";
    const std::string routes =
        "{ /usr/sbin/ip -4 route show table all; /usr/sbin/ip -6 route show table all; } >";

    RunOptions o;
    o.before =
        // A default route through a device that leads nowhere, so that a
        // session would have a route to the attacker's gateway to pin.
        "/usr/sbin/ip link add phy0 type dummy\n/usr/sbin/ip addr add 198.18.0.2/24 dev phy0\n"
        "/usr/sbin/ip link set phy0 up\n/usr/sbin/ip route add default via 198.18.0.1\n" +
        // The service as the controller starts it: no arguments.
        command({}, kUser) + " </dev/null >" + scratch() + "/svc.out 2>&1 &\nsvc=$!\n" +
        waitUntil("/bin/grep -q ' 0100007F:1092 00000000:0000 0A' /proc/net/tcp") +
        // The user's own client sets a level at which refusals are logged.
        "echo --before\n" + uiRun + "open loglevel:10 close\n" +
        "echo --logsize\n/usr/bin/wc -c <" + logFile + "\n" +
        routes + scratch() + "/routes.before\n" +
        "echo --other\n" + bursts + "--uid " + std::to_string(kOther) + " --rounds 50\n" +
        // The trade-off: the user's own client that closes before it is
        // taken is refused as well.
        "echo --own\n" + bursts + "--uid " + std::to_string(kUser) + " --rounds 3\n" +
        routes + scratch() + "/routes.after\n" +
        "echo --logsize2\n/usr/bin/wc -c <" + logFile + "\n" +
        // The service still serves its user's connected client.
        "echo --after\n" + uiRun + "open loglevel:30 close\necho --end\n";
    o.after = reportEnds({"svc"});
    Outcome r = run({"-v"}, o);

    EXPECT_NE(section(r.script, "before").find("loglevel status=0\nclose status=0\n"),
              std::string::npos)
        << r.script;
    EXPECT_EQ(section(r.script, "other"), "rounds=50 closed-first=50 let-go=50\n") << r.script;
    EXPECT_EQ(section(r.script, "own"), "rounds=3 closed-first=3 let-go=3\n") << r.script;
    EXPECT_NE(section(r.script, "after").find("loglevel status=0\nclose status=0\n"),
              std::string::npos)
        << r.script;
    EXPECT_NE(r.script.find("svc:137\n"), std::string::npos) << r.script;  // still running

    // Each burst was refused, and nothing else was logged meanwhile: no
    // frame of it was read (its log level would have let every request
    // show).
    const std::string log = logOf(kUser);
    size_t from = numberIn(r.script, "logsize"), to = numberIn(r.script, "logsize2");
    ASSERT_LE(from, to);
    ASSERT_LE(to, log.size());
    size_t lines = 0, refused = 0;
    std::istringstream in(log.substr(from, to - from));
    for (std::string line; std::getline(in, line); ++lines)
        refused += line.find(kRefused) != std::string::npos;
    EXPECT_EQ(lines, 53u) << log.substr(from, std::min<size_t>(to - from, 4000));
    EXPECT_EQ(refused, 53u);
    EXPECT_EQ(readFile(scratch() + "/routes.after"), readFile(scratch() + "/routes.before"));
    // Served requests do show at this level.
    EXPECT_NE(log.substr(to).find("log level set to 30"), std::string::npos) << log.substr(to);
}

}  // namespace
}  // namespace qxsvc_test
