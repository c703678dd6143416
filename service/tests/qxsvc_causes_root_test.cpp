// The command-line client's first connection as a user sees it: each way
// it can fail against a real peer on 127.0.0.1:443 of the test's own
// network namespace (the set-uid copy run by a throw-away user) ends with
// the program's message and then one line that says the cause in words
// and where the log is.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/tests/qxsvc_rig.h"
#include "service/usage.h"
#include "signin/tests/signin_gateway.h"
#include "tests/support/require.h"
#include "web/tests/peer_process.h"

namespace qxsvc_test {
namespace {

using signintest::SigninGateway;

const std::string kConnecting = "Connecting to 127.0.0.1 : 443\n";
const std::string kError2 = "qxsvc> Failed to authenticate with VRX. Error 2\n";

class QxsvcCauses : public QxsvcRig {
protected:
    void SetUp() override {
        QxsvcRig::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(makeLogDirs());
    }

    // A copy of `path` that the user may read, in the user's home.
    std::string usersCopy(const std::string& path, const std::string& name) {
        std::string copy = home(kUser) + "/" + name;
        replaceFile(copy, readFile(path));
        EXPECT_EQ(chown(copy.c_str(), kUser, kUser), 0);
        return copy;
    }

    // The sign-in options with a pin option; -g makes a successful run end
    // after the log upload (status 0) instead of bringing a tunnel up.
    static std::vector<std::string> signIn(const std::string& pinOption, const std::string& pin,
                                           const std::string& password = "s3cret") {
        return {"-h", "127.0.0.1", "-u", "alice", "-p", password, pinOption, pin, "-g"};
    }

    // A peer of tests/tls_server on port 443 in the given mode.
    bool startTlsServer(PeerProcess* peer, const std::string& mode,
                        const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"tls_server/tls_server.py", "--mode", mode, "--port",
                                         "443"};
        args.insert(args.end(), more.begin(), more.end());
        return peer->start(args);
    }
};

TEST_F(QxsvcCauses, ACertificateThatIsNotThePinnedOneShowsItsPin) {
    SigninGateway gw("plain", {}, "127.0.0.1", 443);
    ASSERT_TRUE(gw.started());
    const std::string der = usersCopy(gw.certificateDer(), "gw.der");
    std::string pemPath = gw.certificateDer();
    pemPath.replace(pemPath.size() - 3, 3, "pem");
    const std::string pem = usersCopy(pemPath, "gw.pem");
    const std::string other = home(kUser) + "/other.pem";
    ASSERT_EQ(qxtest::HostSandbox::run(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-days 2 -subj /CN=other -keyout /dev/null -out " +
                  other + " 2>/dev/null"),
              0);
    const std::string mismatch = cause(
        "The certificate of 127.0.0.1 port 443 does not match the pin given with -m or -f; "
        "the certificate it showed has the SHA-256 pin " +
        gw.sha256() + ", compare it with the pin your administrator gave");

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"-m another SHA-256 pin", signIn("-m", std::string(64, 'a')), 1, kError2 + mismatch},
        {"-m another MD5 pin", signIn("-m", std::string(32, 'b')), 1, kError2 + mismatch},
        {"-f another certificate", signIn("-f", other), 1, kError2 + mismatch},
        // The gateway's own certificate, in either form, is its pin.
        {"-f the gateway's PEM", signIn("-f", pem), 0, ""},
        {"-f the gateway's DER", signIn("-f", der), 0, ""},
        {"-m its SHA-256 pin", signIn("-m", gw.sha256()), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logged = logOf(kUser).size();
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kConnecting);
        EXPECT_EQ(r.err, c.err);
        // Only a 32-digit pin given with -m is an MD5 pin: a certificate
        // file is pinned by its SHA-256.
        const bool md5 = c.args[6] == "-m" && c.args[7].size() == 32;
        EXPECT_EQ(logOf(kUser).substr(logged).find("Cert hash is not SHA256. len=32") !=
                      std::string::npos,
                  md5);
    }
}

TEST_F(QxsvcCauses, EachWayToFailSaysItsCause) {
    const std::string anyPin(64, 'a');
    {
        // Nothing listens on the gateway's port.
        Outcome r = run(signIn("-m", anyPin));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kConnecting + "Unable to connect to 127.0.0.1\n");
        EXPECT_EQ(r.err, cause("The connection to 127.0.0.1 port 443 was refused: nothing "
                               "listens there"));
    }
    {
        // A name server that knows no such name.
        PeerProcess dns;
        ASSERT_TRUE(dns.start({"dns_stub/dns_stub.py", "127.0.0.1", dns.dir() + "/queries"}));
        std::vector<std::string> args = signIn("-m", anyPin);
        args[1] = "nonexistent.invalid";
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Unable to connect to nonexistent.invalid\n");
        EXPECT_EQ(r.err, cause("The name nonexistent.invalid does not resolve to an address"));
        // Without a name server: another sentence.
        dns.stop();
        r = run(args);
        EXPECT_EQ(r.err, noNameServer("nonexistent.invalid"));
    }
    {
        // A plain web server on port 443.
        PeerProcess web;
        ASSERT_TRUE(startTlsServer(&web, "http"));
        Outcome r = run(signIn("-m", anyPin));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kConnecting);
        EXPECT_EQ(r.err, kError2 + cause("127.0.0.1 port 443 does not speak TLS: it is not a "
                                         "gateway (a plain web server, perhaps)"));
    }
    {
        // A TLS server with the pinned certificate that serves no sign-in.
        PeerProcess https;
        const std::string page = https.dir() + "/page";
        replaceFile(page, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(
            startTlsServer(&https, "respond", {"--response-file", page, "--after", "close"}));
        Outcome r = run(signIn("-m", https.value("SHA256")));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kConnecting);
        EXPECT_EQ(r.err, kError2 + cause("127.0.0.1 port 443 answered, but its first page led to "
                                         "no sign-in page: it may not be a gateway, or the "
                                         "sign-in URL may be wrong"));
    }
    {
        // The gateway refuses the password: the sign-in code's meaning.
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        Outcome r = run(signIn("-m", gw.sha256(), "wrong"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qxsvc> Failed to authenticate with VRX. Error 104\n" +
                             cause("The gateway refused the user name, password or realm "
                                   "(sign-in code 104)"));
        EXPECT_EQ(r.out, kConnecting);
        EXPECT_EQ(r.err.find("wrong"), std::string::npos);
    }
}

// What the program did not compose itself reaches standard output and
// error escaped as the log escapes it: a name given with -h or -y, a
// certificate file's path, an unknown option's word. Nothing in them can
// set the terminal's title, move its cursor or start a line.
TEST_F(QxsvcCauses, OutsideTextReachesTheScreenEscaped) {
    const std::string anyPin(64, 'a');
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string out;  // standard output ("": checked for raw bytes only)
        std::string err;  // standard error (the same)
    };
    auto host = [&](const std::string& name) {
        std::vector<std::string> args = signIn("-m", anyPin);
        args[1] = name;
        return args;
    };
    auto proxy = [&](const std::string& name) {
        std::vector<std::string> args = signIn("-m", anyPin);
        args.insert(args.end(), {"-y", name, "-z", "3128"});
        return args;
    };
    auto certificate = [&](const std::string& path) {
        return std::vector<std::string>{"-h", "127.0.0.1", "-u", "alice", "-p", "pw", "-f", path};
    };
    // A host or proxy name that is not one is refused before any lookup; the
    // refusal does not repeat the value.
    auto invalidName = [&](const std::string& option) {
        return "Invalid host given with " + option +
               ": not a host name (letters, digits, '-' and '.') or an IP address\n" +
               qxsvc::usageText(program().c_str());
    };
    const Case cases[] = {
        {"ESC and BEL in -h", host("gw\x1b]0;t\x07.example"), invalidName("-h"), ""},
        {"CR and LF in -h", host("gw\r\nforged.example"), invalidName("-h"), ""},
        {"C1 in UTF-8 and raw in -h", host("gw\xc2\x9b" "2J\x9b" "2J.example"), invalidName("-h"),
         ""},
        {"NEL and LS in -h", host("gw\xc2\x85nel\xe2\x80\xa8ls"), invalidName("-h"), ""},
        {"a typed escape in -h", host("gw\\x0a.example"), invalidName("-h"), ""},
        {"ESC and BEL in -y", proxy("px\x1b]0;t\x07"), invalidName("-y"), ""},
        {"ESC and LF in -f", certificate("/nowhere/\x1b[2J\ncert.pem"), "",
         "/nowhere/\\x1b[2J\\x0acert.pem: No such file or directory\n"},
        {"ESC in an unknown option", {"-h", "gw", "--\x1b[2J\x07"}, "",
         program() + ": unrecognized option '--\\x1b[2J\\x07'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(c.args);
        EXPECT_NE(r.status, 0);
        for (const std::string* text : {&r.out, &r.err}) {
            // Printable ASCII and the program's own line ends and tabs only.
            for (unsigned char b : *text)
                EXPECT_TRUE((b >= 0x20 && b < 0x7f) || b == '\n' || b == '\t')
                    << "raw byte " << (int)b << " in: " << *text;
        }
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// A name that has IPv6 addresses only, from a name server's AAAA record or
// from a hosts line: the check before the sign-in looks up IPv4 addresses,
// and the cause says that the name has none (not that it does not resolve,
// nor that no name server answered).
TEST_F(QxsvcCauses, ANameWithOnlyIpv6AddressesSaysSo) {
    const std::string anyPin(64, 'a');
    const std::string sentence = " has no IPv4 address, only IPv6 ones, and this client reaches "
                                 "gateways over IPv4 only";
    std::vector<std::string> args = signIn("-m", anyPin);
    {
        PeerProcess dns;
        const std::string queries = dns.dir() + "/queries";
        ASSERT_TRUE(dns.start({"dns_stub/dns_stub.py", "127.0.0.1", queries,
                               "gw6only.test=2001:db8::7"}));
        args[1] = "gw6only.test";
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Unable to connect to gw6only.test\n");
        EXPECT_EQ(r.err, cause("The name gw6only.test" + sentence));
        // The name server was asked for both: A (1), with no answer, then
        // AAAA (28), answered.
        const std::string asked = readFile(queries);
        EXPECT_NE(asked.find("QUERY 127.0.0.1 gw6only.test 1\n"), std::string::npos) << asked;
        EXPECT_NE(asked.find("QUERY 127.0.0.1 gw6only.test 28\n"), std::string::npos) << asked;
    }
    {
        // No name server at all; the hosts file has an IPv6 line only.
        ASSERT_NO_FATAL_FAILURE(
            replaceFile("/etc/hosts", "127.0.0.1 localhost\n2001:db8::8 gw6hosts.test\n"));
        args[1] = "gw6hosts.test";
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cause("The name gw6hosts.test" + sentence));
        // A name without any address still does not resolve.
        args[1] = "nothing.test";
        r = run(args);
        EXPECT_EQ(r.err, noNameServer("nothing.test"));
    }
}

// Behind a router (the sandbox's uplink, 198.18.0.1, forwarding): a
// destination the router holds an "unreachable" route for is answered with
// an ICMP host unreachable, one it has no route for with a network
// unreachable. The kernel's error is the one this machine's own routing
// gives, and the cause says both.
class QxsvcCausesBehindRouter : public QxsvcCauses {
protected:
    QxsvcCausesBehindRouter() { m_sandboxOptions.uplink = true; }

    // ICMP destination-unreachable messages the router has sent (-1 when
    // its counters cannot be read).
    long routerUnreachables() const {
        // "Icmp: InMsgs ..." with the names, then the same with the values.
        std::istringstream snmp(peerCapture("/usr/bin/cat /proc/net/snmp"));
        std::string line, names;
        while (std::getline(snmp, line)) {
            if (line.rfind("Icmp: ", 0) != 0)
                continue;
            if (names.empty()) {
                names = line;
                continue;
            }
            std::istringstream n(names), v(line);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == "OutDestUnreachs")
                    return std::stol(value);
            return -1;
        }
        return -1;
    }
};

TEST_F(QxsvcCausesBehindRouter, ARouterThatAnswersUnreachableIsNotCalledNoRoute) {
    ASSERT_EQ(peerRun("/usr/sbin/sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(peerRun("/usr/sbin/ip route add unreachable 203.0.113.0/24"), 0);
    const std::string host = " failed: the host is unreachable (a router on the way answered "
                             "so, or this machine found no way to it)";
    const std::string net = " failed: there is no route to its network (this machine has none, "
                            "or a router on the way answered that the network is unreachable)";
    struct Case {
        std::string name;
        std::string address;
        std::string sentence;
        bool routerAnswers;
    } cases[] = {
        {"the router's unreachable route", "203.0.113.7", host, true},
        {"no route on the router", "192.0.2.9", net, true},
        {"no route on this machine", "192.0.2.9", net, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.routerAnswers) {
            ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip route del default"), 0);
        }
        const long before = routerUnreachables();
        ASSERT_GE(before, 0);
        std::vector<std::string> args = signIn("-m", std::string(64, 'a'));
        args[1] = c.address;
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Connecting to " + c.address + " : 443\nUnable to connect to " +
                             c.address + "\n");
        EXPECT_EQ(r.err, cause("The connection to " + c.address + " port 443" + c.sentence));
        EXPECT_EQ(routerUnreachables() > before, c.routerAnswers);
    }
}

// A name with two addresses, ::1 first (as glibc orders "localhost" when
// /etc/hosts names both): the reachability check connects to the name's
// first IPv4 address, the sign-in to its first address of any family, and
// each cause line names the address it tried.
TEST_F(QxsvcCauses, AConnectionFailureNamesTheAddressTried) {
    ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/hosts", "::1 localhost\n127.0.0.1 localhost\n"));
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "443", &hints, &found), 0);
    const bool v6First = found->ai_family == AF_INET6 && found->ai_next &&
                         found->ai_next->ai_family == AF_INET && !found->ai_next->ai_next;
    freeaddrinfo(found);
    QX_SKIP_UNLESS(v6First,
                   "localhost does not resolve to ::1, then 127.0.0.1 (no IPv6 loopback?)");
    std::vector<std::string> args = signIn("-m", std::string(64, 'a'));
    args[1] = "localhost";
    {
        // Nothing listens on either address.
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Connecting to localhost : 443\nUnable to connect to localhost\n");
        EXPECT_EQ(r.err, cause("The connection to localhost (127.0.0.1) port 443 was refused: "
                               "nothing listens there"));
    }
    {
        // A server on 127.0.0.1 only: the check gets through, the sign-in
        // goes to ::1, where nothing listens.
        PeerProcess server;
        ASSERT_TRUE(startTlsServer(&server, "echo"));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Connecting to localhost : 443\n");
        EXPECT_EQ(r.err, kError2 + cause("The connection to localhost (::1, the first of its 2 "
                                         "addresses) port 443 was refused: nothing listens "
                                         "there"));
    }
}

}  // namespace
}  // namespace qxsvc_test
