// The connections qxsvc opens toward addresses its user named belong to
// that user, so the host's owner-based firewall rules apply to them as to
// the user's own programs. Inside the test's own network namespace a rule
// refuses every socket but root's on 127.0.0.1:9999, where a listener
// records whatever arrives: the user's own connect is refused there, and
// so must be every connection of the user's set-uid qxsvc, with the port
// as its proxy and as its sign-in URL. Root's own run (the same rule, the
// same options) gets through, which shows that the rule and the listener
// work and that the difference is the owner alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/tests/qxsvc_rig.h"

namespace qxsvc_test {
namespace {

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// Listens on 127.0.0.1 at each port given after the record file and
// writes one line per connection: the port and the first bytes received
// within a second (a connect-and-close check sends none).
const char kRecorder[] = R"(import select, socket, sys
record = sys.argv[1]
listeners = []
for port in sys.argv[2:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(port)))
    s.listen(16)
    listeners.append(s)
open(record + ".ready", "w").close()
while True:
    for s in select.select(listeners, [], [])[0]:
        c, _ = s.accept()
        c.settimeout(1)
        try:
            data = c.recv(64)
        except OSError:
            data = b""
        with open(record, "a") as f:
            f.write("%d %r\n" % (s.getsockname()[1], data[:28]))
        c.close()
)";

class QxsvcSocketOwner : public QxsvcRig {
protected:
    std::string record() const { return scratch() + "/arrived"; }

    // Script lines (as root) that refuse all but root's sockets on
    // 127.0.0.1:9999, start the recorder on 9999 and 443, and show that
    // the user's own connect is refused.
    std::string rig() {
        replaceFile(scratch() + "/recorder.py", kRecorder);
        return "/usr/sbin/iptables -I OUTPUT -p tcp -d 127.0.0.1 --dport 9999 -m owner ! "
               "--uid-owner 0 -j REJECT --reject-with tcp-reset || echo NO-IPTABLES\n"
               "/usr/bin/python3 " +
               scratch() + "/recorder.py " + record() + " 9999 443 &\n" +
               waitUntil("[ -e " + record() + ".ready ]") + "echo --own\n" + qxtest::asUser(kUser) +
               "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", "
               "9999), 5)' 2>&1 | /usr/bin/tail -n 1\n";
    }

    // What arrived on port `port`, one line per connection.
    std::vector<std::string> arrivedAt(int port) const {
        std::vector<std::string> lines;
        std::string text = readFile(record());
        const std::string prefix = std::to_string(port) + " ";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.compare(0, prefix.size(), prefix) == 0)
                lines.push_back(line);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
};

struct Road {
    const char* name;
    std::vector<std::string> args;
    // The user's refusal, as the client explains it.
    const char* refusal;
    // Connections of the check to port 443, where no rule applies.
    size_t checksAt443;
};

const Road kRoads[] = {
    // The reachability check, then the proxy's CONNECT.
    {"proxy",
     {"-h", "gw.test", "-u", "alice", "-p", "x", "-m", kMd5, "-y", "127.0.0.1", "-z", "9999"},
     "The connection to the proxy 127.0.0.1 port 9999 was refused",
     0},
    // The check reaches the gateway's name on 443 (no rule there); the
    // sign-in then goes to the URL.
    {"sign-in URL",
     {"-h", "127.0.0.1", "-u", "alice", "-p", "x", "-m", kMd5, "-U", "https://127.0.0.1:9999/"},
     "The connection to 127.0.0.1 port 9999 was refused",
     1},
};

TEST_F(QxsvcSocketOwner, NothingOfTheUsersRunGetsPastARuleByOwner) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        unlink(record().c_str());
        RunOptions o;
        o.before = rig();
        Outcome r = run(road.args, o);
        ASSERT_EQ(r.script.find("NO-IPTABLES"), std::string::npos) << r.script;
        // The user's own connect is refused: the rule holds.
        EXPECT_NE(r.script.find("ConnectionRefusedError"), std::string::npos) << r.script;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(road.refusal), std::string::npos) << r.err;
        EXPECT_EQ(arrivedAt(9999), std::vector<std::string>()) << r.out << r.err;
        EXPECT_EQ(arrivedAt(443).size(), road.checksAt443);
    }
}

TEST_F(QxsvcSocketOwner, RootsOwnRunGetsThrough) {
    // The proxy's CONNECT request reaches the listener, which shows that
    // a socket of root's passes the same rule.
    unlink(record().c_str());
    RunOptions o;
    o.uid = 0;
    o.before = rig();
    Outcome r = run(kRoads[0].args, o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> arrived = arrivedAt(9999);
    ASSERT_EQ(arrived.size(), 2u) << r.out << r.err;
    EXPECT_EQ(arrived[0], "9999 b''");  // the check connects and closes
    EXPECT_EQ(arrived[1], "9999 b'CONNECT gw.test:443 HTTP/1.1'");
}

}  // namespace
}  // namespace qxsvc_test
