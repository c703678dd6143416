// The qxdiag program end to end, inside private namespaces: its options,
// each check's exact report lines, and what it logs.
#include <gtest/gtest.h>
#include <regex>

#include "diag/tests/diag_rig.h"
#include "tests/support/log_lines.h"

namespace qxdiag_test {
namespace {

// Builds the opening of the host-details section, with the host and domain names placed after
// their tab runs. Whole outputs are compared against it, so every space and tab here must match
// the program's output byte for byte.
std::string hostDetailsHead(const std::string& host, const std::string& domain) {
    return "\n       o  Host Details  \t\t\t\n"
           "             Hostname \t\t\t " + host + "\n"
           "             Domainname \t\t " + domain + "\n";
}

// This label has no line end because the ping line of each name server follows it directly on the
// same line.
const char kNameServers[] = "             Nameserver Details \t";
// The label ends in a blank and no newline, so the gateway's pingLine, built from the bare address
// with no leading blank, completes the line.
const char kGatewayPing[] = "             Gateway Ping Test \t\t\t ";
const char kLoopbackPassed[] = "             IP Loopback test \t\t Passed\n";

// The lines of `printed` that the log holds as lines of its own, each
// "<stamp> qxdiag[pP.tT] qxdiag.<word> LINE (report.cpp:N)" (blank ones are
// left out); what is missing, as one text.
std::string missingFromLog(const std::string& log, const std::string& word,
                           const std::string& printed) {
    std::string missing;
    size_t start = 0;
    // Walks `printed` line by line. Each non-empty line must appear in the log framed as "]
    // qxdiag.<word> LINE (report.cpp:". For example, with printed "a\n\nb" and a log holding only
    // a's entry, the blank line is skipped and the result is "b\n".
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        // A last line with no newline is still checked, up to the end of the text.
        if (end == std::string::npos) end = printed.size();
        const std::string line = printed.substr(start, end - start);
        if (!line.empty() && log.find("] qxdiag." + word + " " + line + " (report.cpp:") ==
                                 std::string::npos)
            missing += line + "\n";
        // Steps past the newline. When the line ran to the end, start becomes size + 1 and the
        // loop stops.
        start = end + 1;
    }
    return missing;
}

// ---- options and usage

using Usage = DiagRigWithoutUplink;

TEST_F(Usage, UsageErrorsEndWithStatusOneAfterWhatRanBefore) {
    const std::string usage = usageText(QXDIAG_PATH);
    // The installation check fails here because no tun device exists yet, so a case whose -i runs
    // before the bad word prints this table first.
    const std::string installFailed =
        tableHeader() + "\n       o  QX Installation Check \t Failed\n" + tableFooter();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{"-d"}, ""},                     // listed in the usage, yet an error
        {{"-ih"}, installFailed},         // 'i' runs, then the extra letter is the error
        {{"-i", "foo"}, installFailed},   // a word without '-'
        {{"foo"}, ""},
        {{"-"}, ""},
        {{"-r"}, ""},                     // no host name
        {{"-r", "-x"}, ""},               // the host name may not begin with '-'
        {{"-q"}, ""},
    };
    // The cases share one log file, so the log read after the loop holds the lines of every run.
    for (const Case& c : cases) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        // Labels any failure with the argument list of the case that produced it.
        SCOPED_TRACE("qxdiag " + args);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, usage);
    }
    // The first part of the usage is logged as an error, the rest is not.
    std::string log = readFile(logDir(0) + "/qxdiag.log");
    // Both usage lines must appear as stamped error entries; the lines after them in the usage
    // text are not required in the log.
    EXPECT_EQ(missingFromLog(log, "error",
                             "\tusage: " QXDIAG_PATH " -A [or]\n\tusage: " QXDIAG_PATH
                             " -i -s -d -t -h -a -r <hostname> -k -v\n"),
              "")
        << log;
    // Every line that qxdiag wrote to its log must carry a stamp.
    EXPECT_EQ(qxtest::unstampedLogLines(log), std::vector<std::string>()) << log;
    // None of the cases reached -k's action, even where -k appears only in the usage text.
    EXPECT_EQ(log.find("kill QX gui"), std::string::npos);
}

TEST_F(Usage, VersionBannerAndSeveralOptionsInOrder) {
    Outcome r = run({"-v", "-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // Matches the banner at the very start of stdout: a three-letter month, a day padded to two
    // places, a four-digit year and a time.
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("^QX Diagnostics for Linux\\. \nVersion 1\\.0\\.\n"
                                             "Release Date/Time: [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} "
                                             "[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << r.out;
    // Everything after the banner is -i's table, so -v is handled before -i, in argument order.
    EXPECT_EQ(r.out.substr(m.length()),
              tableHeader() + "\n       o  QX Installation Check \t Failed\n" + tableFooter());
}

// The printed text of -i must also reach the log as stamped info lines, and the log file must be
// private to its owner.
TEST_F(Usage, EveryPrintedTextIsLogged) {
    Outcome r = run({"-i"});
    ASSERT_EQ(r.status, 0);
    std::string log = readFile(logDir(0) + "/qxdiag.log");
    // Each printed text is a line of the log, stamped (a check's label and
    // its result are printed one after the other).
    EXPECT_EQ(missingFromLog(log, "info",
                             tableHeader() + "\n       o  QX Installation Check \t \nFailed\n" +
                                 tableFooter()),
              "")
        << log;
    EXPECT_EQ(qxtest::unstampedLogLines(log), std::vector<std::string>()) << log;
    // The log is created with mode 0600, and only the permission bits are compared.
    struct stat st;
    ASSERT_EQ(stat((logDir(0) + "/qxdiag.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the tun device and the service

TEST_F(Usage, InstallationAndTunnelFollowTheTunDevice) {
    // With no tun device, the installation check and the tunnel test both fail.
    const std::string expectedWithout = tableHeader() + "\n       o  QX Installation Check \t Failed\n" +
                                        tableFooter() + tableHeader() + markerLine() +
                                        "             QX Tunnel Test \t\t Not established\n" +
                                        tableFooter();
    Outcome r = run({"-i", "-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expectedWithout);
    EXPECT_EQ(r.err, "");

    // Adding tun0 inside the host sandbox turns both results into Passed and Established on the
    // next run.
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip tuntap add tun0 mode tun"), 0);
    r = run({"-i", "-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tableHeader() + "\n       o  QX Installation Check \t Passed\n" + tableFooter() +
                         tableHeader() + markerLine() + "             QX Tunnel Test \t\t Established\n" +
                         tableFooter());
}

TEST_F(Usage, ServiceIsFoundByItsProcessName) {
    const std::string running = tableHeader() + markerLine() + "             QX Service \t\t Running\n" +
                                tableFooter();
    const std::string notRunning = tableHeader() + markerLine() +
                                   "             QX Service \t\t Not Running\n" + tableFooter();
    // With no qxsvc process started, the service is reported as Not Running.
    EXPECT_EQ(run({"-s"}).out, notRunning);

    // A program whose file is named qxsvc; one that only calls itself so in
    // its arguments is not the service.
    ASSERT_EQ(qxtest::HostSandbox::run("/bin/cp /bin/sleep " + scratch() + "/qxsvc"), 0);
    RunOptions o;
    // exec -a makes argv[0] read qxsvc while the program stays sleep. The loop waits until /proc
    // shows that argument, so the check cannot run before the process exists.
    const std::string namedInArgs =
        "/bin/bash -c 'exec -a qxsvc /bin/sleep 60' &\n"
        "while ! /usr/bin/tr '\\0' ' ' </proc/$!/cmdline | grep -q '^qxsvc '; do sleep 0.05; done\n";
    // A copy of sleep whose file is named qxsvc, so the kernel's comm for it reads qxsvc. The
    // second loop waits for that before qxdiag runs.
    o.before = namedInArgs + scratch() + "/qxsvc 60 &\n"
               "while ! grep -q qxsvc /proc/$!/comm; do sleep 0.05; done";
    Outcome r = run({"-s"}, o);
    EXPECT_EQ(r.status, 0) << r.script;
    EXPECT_EQ(r.out, running);

    // With only the process named in its arguments, the service is not found, so the check goes by
    // comm rather than by argv[0].
    o.before = namedInArgs;
    r = run({"-s"}, o);
    EXPECT_EQ(r.out, notRunning) << r.script;
}

// ---- host details

class HostDetails : public DiagRig {
protected:
    void SetUp() override {
        DiagRig::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Three name servers: one answers (the uplink's peer), one cannot be
        // reached, the third is never pinged (only the first two are).
        ASSERT_EQ(sandbox().peerRun("/usr/sbin/ip addr add 198.18.0.3/24 dev phy0p"), 0);
        // The unreachable route makes the ping of the second name server fail without waiting on a
        // peer.
        ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip route add unreachable 203.0.113.9/32"), 0);
        // The second entry uses a tab after the keyword, and that tab shows in its ping line
        // because the text after the keyword is printed as it stands.
        replaceFile("/etc/resolv.conf",
                    "# test resolver\nnameserver 198.18.0.1\nnameserver\t203.0.113.9\n"
                    "nameserver 198.18.0.3\n");
    }

    // Sets fixed host and domain names and writes `forwarding` into ip_forward before qxdiag runs.
    // If the write fails, the script stops with status 98 instead of running qxdiag.
    RunOptions named(const std::string& forwarding) const {
        RunOptions o;
        o.hostName = "diaghost";
        o.domainName = "diagdom";
        o.before = "echo " + forwarding + " >/proc/sys/net/ipv4/ip_forward || exit 98";
        return o;
    }
};

TEST_F(HostDetails, NamesForwardingLoopbackNameServersAndGateway) {
    Outcome r = run({"-h"}, named("1"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Name-server labels keep their leading blank or tab from resolv.conf, while the gateway is
    // shown as a bare address. Only two name servers appear.
    EXPECT_EQ(r.out, tableHeader() + hostDetailsHead("diaghost", "diagdom") +
                         "             IP Routing Enabled \t Yes\n" + kLoopbackPassed + kNameServers +
                         pingLine(" 198.18.0.1", true) + pingLine("\t203.0.113.9", false) +
                         kGatewayPing + pingLine("198.18.0.1", true) + tableFooter());
    // One echo for the first name server, one for the gateway; the third
    // name server was never pinged.
    EXPECT_EQ(peerEchoRequests(), 2);
    std::string log = readFile(logDir(0) + "/qxdiag.log");
    // The host name and the first ping label must both be logged as info lines.
    EXPECT_EQ(missingFromLog(log, "info", "diaghost\n" + pingLabel(" 198.18.0.1")), "") << log;

    // Forwarding switched off is reported as No.
    r = run({"-h"}, named("0"));
    EXPECT_NE(r.out.find("             IP Routing Enabled \t No\n"), std::string::npos) << r.out;
}

TEST_F(HostDetails, AnUnreadableForwardingSettingEndsTheHostDetails) {
    RunOptions o = named("1");
    // A file with mode 0 is bind-mounted over ip_forward. The run uses kUser, because root would
    // read the file despite its mode.
    replaceFile(scratch() + "/unreadable", "1\n");
    ASSERT_EQ(chmod((scratch() + "/unreadable").c_str(), 0), 0);
    o.uid = kUser;
    o.before += "\n/bin/mount --bind " + scratch() + "/unreadable /proc/sys/net/ipv4/ip_forward || exit 97";
    Outcome r = run({"-h"}, o);
    EXPECT_EQ(r.status, 0) << r.script;
    // After the failed read the section ends at the routing line: no loopback, name-server or
    // gateway lines follow, and no echo reaches the peer.
    EXPECT_EQ(r.out, tableHeader() + hostDetailsHead("diaghost", "diagdom") +
                         "             IP Routing Enabled \t  Retrieval Failure \n" + tableFooter());
    // The failed open is reported on stderr with the system's error text.
    EXPECT_EQ(r.err, "fopen: Permission denied\n");
    EXPECT_EQ(peerEchoRequests(), 0);
    // The log is the caller's.
    EXPECT_NE(readFile(logDir(kUser) + "/qxdiag.log").find("Retrieval Failure"), std::string::npos);
}

TEST_F(HostDetails, AForeignListenerDoesNotMakeTheLoopbackTestPass) {
    replaceFile("/etc/resolv.conf", "");
    // Port 3000 is the only one the kernel may hand out here, and another
    // program listens on it: the test's own listener cannot be made.
    RunOptions o = named("1");
    // The kernel may only hand out port 3000, and a Python listener binds that port first. It
    // creates scratch/listening once listening, and the loop waits for that file, so qxdiag's own
    // listener fails with EADDRINUSE rather than connecting to the foreign one.
    o.before +=
        "\necho '3000 3000' >/proc/sys/net/ipv4/ip_local_port_range || exit 96\n"
        "/usr/bin/python3 -c 'import socket,time,sys\n"
        "s=socket.socket(); s.bind((\"127.0.0.1\",3000)); s.listen(5)\n"
        "open(sys.argv[1],\"w\").close(); time.sleep(60)' " + scratch() + "/listening &\n"
        "while [ ! -e " + scratch() + "/listening ]; do sleep 0.05; done";
    Outcome r = run({"-h"}, o);
    EXPECT_EQ(r.status, 0) << r.script;
    EXPECT_NE(r.out.find("             IP Loopback test \t\t Failed\n"), std::string::npos) << r.out;
    // qxdiag reports the bind failure on stderr, and the loopback test shows Failed.
    EXPECT_EQ(r.err, "Error 2: Address already in use\n");
}

TEST_F(HostDetails, ResolverTextNeverReachesAShell) {
    const std::string marker = scratch() + "/ran";
    // Both name-server texts carry shell syntax that would create a marker file if any shell ran
    // them.
    replaceFile("/etc/resolv.conf", "nameserver 198.18.0.1;touch " + marker + "1\n" +
                                        "nameserver $(touch " + marker + "2)\n");
    Outcome r = run({"-h"}, named("1"));
    EXPECT_EQ(r.status, 0);
    std::string first = " 198.18.0.1;touch " + marker + "1";
    std::string second = " $(touch " + marker + "2)";
    // Each text is shown cut to 49 characters, which is the extractor's limit on the text after
    // the keyword, and is listed as a failed ping.
    EXPECT_NE(r.out.find(std::string(kNameServers) + pingLine(first.substr(0, 49), false) +
                         pingLine(second.substr(0, 49), false) + kGatewayPing),
              std::string::npos)
        << r.out;
    EXPECT_NE(access((marker + "1").c_str(), F_OK), 0);
    EXPECT_NE(access((marker + "2").c_str(), F_OK), 0);
    // Neither text is a numeric address, so neither is pinged.
    EXPECT_EQ(peerEchoRequests(), 1);  // the gateway only
}

TEST_F(HostDetails, AllChecksInOrder) {
    replaceFile("/etc/resolv.conf", "nameserver 198.18.0.1\n");
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip tuntap add tun0 mode tun"), 0);
    // The route table is captured the same way qxdiag prints it. It must hold the uplink gateway
    // so the gateway ping has a default route.
    std::string routes = qxtest::HostSandbox::capture("/sbin/route -n");
    ASSERT_NE(routes.find("198.18.0.1"), std::string::npos);
    Outcome r = run({"-A"}, named("0"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The banner text comes before the first frame line. From that line on, -A prints all checks
    // inside one table.
    size_t banner = r.out.find(frameLine());
    ASSERT_NE(banner, std::string::npos);
    EXPECT_EQ(r.out.rfind("QX Diagnostics for Linux. \nVersion 1.0.\nRelease Date/Time: ", 0), 0u);
    // The order is installation, service, tunnel, host details, interfaces and finally the route
    // table, which is printed verbatim.
    EXPECT_EQ(r.out.substr(banner),
              tableHeader() + "\n       o  QX Installation Check \t Passed\n" + markerLine() +
                  "             QX Service \t\t Not Running\n"
                  "             QX Tunnel Test \t\t Established\n" +
                  hostDetailsHead("diaghost", "diagdom") + "             IP Routing Enabled \t No\n" +
                  kLoopbackPassed + kNameServers + pingLine(" 198.18.0.1", true) + kGatewayPing +
                  pingLine("198.18.0.1", true) +
                  "\n       o  Zoruvovu Diagnostics  \t\t\t\n"
                  "\n\t   Interface:   \t\t lo\n\t     IP Address:  \t\t 127.0.0.1\n"
                  "\t     Netmask:     \t\t 255.0.0.0\n\t     MTU:         \t\t 65536\n"
                  "\n\t   Interface:   \t\t phy0\n\t     IP Address:  \t\t 198.18.0.2\n"
                  "\t     Netmask:     \t\t 255.255.255.0\n\t     MTU:         \t\t 1500\n"
                  "      o  Route Info \n" +
                  routes + tableFooter());
}

// ---- interfaces and routes

using Adaptors = DiagRigWithoutUplink;

TEST_F(Adaptors, LoopbackVethAndPointToPointTun) {
    // A veth with an explicit broadcast address and MTU 1400, and a tun device with a
    // point-to-point peer address.
    for (const char* cmd :
         {"/usr/sbin/ip link add vd0 type veth peer name vd0p",
          "/usr/sbin/ip addr add 10.9.0.1/24 brd 10.9.0.255 dev vd0",
          "/usr/sbin/ip link set vd0 mtu 1400 up", "/usr/sbin/ip tuntap add tun0 mode tun",
          "/usr/sbin/ip addr add 10.200.0.2 peer 10.200.0.1 dev tun0",
          "/usr/sbin/ip link set tun0 up"}) {
        ASSERT_EQ(qxtest::HostSandbox::run(cmd), 0) << cmd;
    }
    std::string routes = qxtest::HostSandbox::capture("/sbin/route -n");
    // Makes sure the captured table mentions tun0 before it is compared against qxdiag's output.
    ASSERT_NE(routes.find("tun0"), std::string::npos) << routes;
    Outcome r = run({"-a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // tun0: no netmask line (255.255.255.255), no broadcast (point to point).
    EXPECT_EQ(r.out, tableHeader() + "\n       o  Zoruvovu Diagnostics  \t\t\t\n"
                     "\n\t   Interface:   \t\t lo\n\t     IP Address:  \t\t 127.0.0.1\n"
                     "\t     Netmask:     \t\t 255.0.0.0\n\t     MTU:         \t\t 65536\n"
                     "\n\t   Interface:   \t\t vd0\n\t     IP Address:  \t\t 10.9.0.1\n"
                     "\t     Netmask:     \t\t 255.255.255.0\n"
                     "\t     Broadcast:   \t\t 10.9.0.255\n\t     MTU:         \t\t 1400\n"
                     "\n\t   Interface:   \t\t tun0\n\t     IP Address:  \t\t 10.200.0.2\n"
                     "\t     MTU:         \t\t 1500\n"
                     "      o  Route Info \n" +
                         routes + tableFooter());
    // The route table is printed, not logged.
    std::string log = readFile(logDir(0) + "/qxdiag.log");
    // Interface lines such as the broadcast address are logged, while the route table's heading
    // never reaches the log.
    EXPECT_EQ(missingFromLog(log, "info", "\t     Broadcast:   \t\t 10.9.0.255\n"), "") << log;
    EXPECT_EQ(log.find("Kernel IP routing table"), std::string::npos);
}

TEST_F(Adaptors, ALongInterfaceListIsReadWhole) {
    ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip link add vd0 type veth peer name vd0p"), 0);
    // Far more records than the first buffer holds.
    std::vector<std::string> expected;
    // Adds forty /32 addresses, each under its own label. Each label shows as a separate interface
    // block with no netmask line and the default MTU.
    for (int i = 1; i <= 40; ++i) {
        std::string n = std::to_string(i);
        ASSERT_EQ(qxtest::HostSandbox::run("/usr/sbin/ip addr add 10.9.1." + n +
                                           "/32 dev vd0 label vd0:" + n),
                  0);
        expected.push_back("\n\t   Interface:   \t\t vd0:" + n + "\n\t     IP Address:  \t\t 10.9.1." +
                           n + "\n\t     MTU:         \t\t 1500\n");
    }
    Outcome r = run({"-a"});
    EXPECT_EQ(r.status, 0);
    // Each block only has to appear somewhere; the order of the blocks is not checked.
    for (const std::string& block : expected) EXPECT_NE(r.out.find(block), std::string::npos) << block;
}

// ---- name resolution

using Resolve = DiagRigWithoutUplink;

TEST_F(Resolve, FromTheHostsFileAndReportsAFailure) {
    // The first name resolves from the hosts file alone.
    replaceFile("/etc/hosts", "127.0.0.1 localhost\n10.9.0.5 diag-test.example\n");
    // Only loopback to ask, and nothing answers there.
    replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // Each -r prints its own table: one resolved, one failed with the name shown.
    Outcome r = run({"-r", "diag-test.example", "-r", "nope.example"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, tableHeader() + "\n             DNS Test \t\t\t Resolved\n" + tableFooter() +
                         tableHeader() +
                         "\n             DNS Test \t\t\t Failed to resolve nope.example\n" +
                         tableFooter());
}

// What the report shows from outside, the host name, a name server's text
// in /etc/resolv.conf and the name given with -r, is printed escaped: no
// terminal sequence nor line end of theirs reaches standard output.
TEST_F(Resolve, OutsideTextIsPrintedEscaped) {
    // The name-server text carries control bytes and bytes above 0x7f after a valid address.
    replaceFile("/etc/resolv.conf", "nameserver 192.0.2.1\x1b]0;t\x07\xc2\x85x\n");
    RunOptions o;
    // /bin/hostname takes only a valid name; the kernel takes any bytes.
    o.before = "/usr/bin/python3 -c "
               "'import os,socket,sys; socket.sethostname(os.fsencode(sys.argv[1]))' " +
               quote("diag\x1b]0;t\x07\x9b"
                     "2J\r\nhost") +
               " || exit 99";
    Outcome r = run({"-h", "-r", "gw\x1b[2J\n.example"}, o);
    EXPECT_EQ(r.status, 0) << r.script;
    // Every byte of stdout and stderr must be printable ASCII, a newline or a tab.
    for (unsigned char b : r.out + r.err)
        EXPECT_TRUE((b >= 0x20 && b < 0x7f) || b == '\n' || b == '\t') << "raw byte " << (int)b;
    // Each outside byte outside that set is shown as \x with two lowercase hex digits, one byte at
    // a time. For example, CR LF becomes \x0d\x0a and the pair 0xc2 0x85 becomes \xc2\x85.
    for (const std::string& shown :
         {std::string("Hostname \t\t\t diag\\x1b]0;t\\x07\\x9b2J\\x0d\\x0ahost\n"),
          pingLine(" 192.0.2.1\\x1b]0;t\\x07\\xc2\\x85x", false),
          std::string("Failed to resolve gw\\x1b[2J\\x0a.example\n")})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " in:\n" << r.out;
}

}  // namespace
}  // namespace qxdiag_test
