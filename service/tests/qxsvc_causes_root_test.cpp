// The command-line client's first connection as a user sees it: each way
// it can fail against a real peer on 127.0.0.1:443 of the test's own
// network namespace (the set-uid copy run by a throw-away user) ends with
// the program's message and then one line that says the cause in words
// and where the log is.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/tests/qxsvc_rig.h"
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
