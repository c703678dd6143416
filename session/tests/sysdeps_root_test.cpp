// The resolver and hosts files of a session, on the sandbox's private copy
// of /etc: what is written, what the backups hold, what restore gives back,
// what a failure or a killed writer leaves, and what the C library's
// resolver makes of the result.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "session/sysdeps.h"
#include "session/tests/session_test_util.h"
#include "tests/support/child_end.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/load_margin.h"
#include "web/tests/peer_process.h"

namespace {

// The hosts block the session adds lies between these two lines. A change drops any old block and
// writes a new one at the top of the file.
const std::string kBegin = "# BEGIN hosts added by Quexa\n";
const std::string kEnd = "# END hosts added by Quexa\n";
const char kResolv[] = "/etc/resolv.conf";
const char kResolvBackup[] = "/etc/crvn-qx-resolv.conf";
const char kHosts[] = "/etc/hosts";
const char kHostsBackup[] = "/etc/crvn-qx-hosts.bak";
// Files written before being renamed into place. None may remain after a finished change, a failed
// one or a restore.
const char* const kUnfinished[] = {"/etc/crvn-qx-hosts.new", "/etc/crvn-qx-hosts.bak.new",
                                   "/etc/crvn-qx-resolv.conf.new"};

// The files as the host had them. The name server is on loopback: nothing
// in these tests may query anything outside the sandbox.
const std::string kHostsOriginal = "127.0.0.1\tlocalhost\n::1\tip6-localhost\n# the user's own\n";
const std::string kResolvOriginal = "nameserver 127.0.0.1\noptions timeout:1\n";
// Modes unlike the usual defaults, so that a rewrite that lost the original mode bits would show.
constexpr int kHostsMode = 0640;
constexpr int kResolvMode = 0604;

// A colon in the text means IPv6, otherwise IPv4. The port stays 0, and text that does not parse
// leaves the address all zero.
sockaddr_storage address(const char* text) {
    sockaddr_storage ss{};
    if (strchr(text, ':')) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
    }
    return ss;
}

const sockaddr* sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

// A DnsConfig whose texts the test owns.
struct Dns {
    Dns(std::vector<std::string> servers, std::vector<std::string> suffixes) {
        for (const std::string& s : servers)
            config.dnsServers.insertTail(&texts.emplace_back(s)[0]);
        for (const std::string& s : suffixes)
            config.dnsSuffixes.insertTail(&texts.emplace_back(s)[0]);
    }
    std::deque<std::string> texts;
    DnsConfig config;
};

// The expected hosts block: the begin line, one line per entry, the end line. block({}) would be
// just the two markers.
std::string block(const std::vector<std::string>& entries) {
    std::string b = kBegin;
    for (const std::string& e : entries) b += e + "\n";
    return b + kEnd;
}

class Sysdeps : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox's size comes from upperKiB(), which the full-disk fixture lowers to 1024.
        qxtest::HostSandbox::Options o;
        o.uplink = false;  // only loopback: nothing can leave the namespace
        o.upperKiB = upperKiB();
        QX_ENTER_SANDBOX_WITH(sandbox, o);
        install(kHostsOriginal, kResolvOriginal);
    }
    virtual unsigned upperKiB() const { return 65536; }

    void install(const std::string& hosts, const std::string& resolv) {
        // The resolver file is unlinked first, so a symbolic link left by another case is removed
        // rather than written through.
        unlink(kResolv);
        ASSERT_TRUE(writeFile(kHosts, hosts, kHostsMode));
        ASSERT_TRUE(writeFile(kResolv, resolv, kResolvMode));
    }

    bool change(Dns& dns, const char* gatewayName, const char* gatewayAddr,
                const char* proxy = nullptr, const char* proxyAddr = nullptr) {
        sockaddr_storage gw = address(gatewayAddr), px{};
        if (proxyAddr) px = address(proxyAddr);
        // The first two arguments are null and 0 in every test. A missing proxy address is passed
        // as null rather than as a zeroed address.
        return changeSystemDNSSettings(nullptr, 0, dns.config, sa(gw), gatewayName,
                                       proxyAddr ? sa(px) : nullptr, proxy);
    }

    void expectNoUnfinished() {
        for (const char* f : kUnfinished) EXPECT_FALSE(exists(f)) << f;
    }
    // The state expected after a restore or a failed change: both live files with their contents
    // and modes, no backups and no temporary files.
    void expectFiles(const std::string& hosts, const std::string& resolv) {
        EXPECT_EQ(readFile(kHosts), hosts);
        EXPECT_EQ(fileMode(kHosts), kHostsMode);
        EXPECT_EQ(readFile(kResolv), resolv);
        EXPECT_EQ(fileMode(kResolv), kResolvMode);
        EXPECT_FALSE(exists(kHostsBackup));
        EXPECT_FALSE(exists(kResolvBackup));
        expectNoUnfinished();
    }
    void expectOriginals() { expectFiles(kHostsOriginal, kResolvOriginal); }

    LogCapture log;
    qxtest::HostSandbox sandbox;
};

TEST_F(Sysdeps, ChangesAndRestoresBothFilesByteForByte) {
    // After the change the resolver file holds one search line with the suffixes in order, then
    // one nameserver line per server. The original is kept as the backup. The hosts file gets the
    // block above its old text.
    Dns dns({"10.0.0.1", "10.0.0.2"}, {"corp.test", "lab.test"});
    ASSERT_TRUE(change(dns, "gw.example.test", "198.18.0.7", "proxy.example.test:3128",
                       "198.18.0.8"));
    EXPECT_TRUE(dns.config.applied);
    EXPECT_EQ(readFile(kResolv), "search corp.test lab.test\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n");
    EXPECT_EQ(fileMode(kResolv), kResolvMode);
    EXPECT_EQ(readFile(kResolvBackup), kResolvOriginal);
    EXPECT_EQ(readFile(kHosts), block({"198.18.0.7  gw.example.test",
                                       "198.18.0.8  proxy.example.test"}) +
                                    kHostsOriginal);
    EXPECT_EQ(fileMode(kHosts), kHostsMode);
    EXPECT_EQ(readFile(kHostsBackup), kHostsOriginal);
    EXPECT_EQ(fileMode(kHostsBackup), kHostsMode);
    expectNoUnfinished();

    restoreDNSSettings(nullptr);
    expectOriginals();

    // Nothing to give back: two logged failures, no change.
    log.clear();
    // A second restore finds no backups. Each rename fails with error 2 (no such file), and the
    // files stay as they are.
    restoreDNSSettings(nullptr);
    EXPECT_TRUE(log.contains("rename /etc/crvn-qx-resolv.conf => /etc/resolv.conf failed wirh error 2"));
    EXPECT_TRUE(log.contains("rename /etc/crvn-qx-hosts.bak => /etc/hosts failed wirh error 2"));
    expectOriginals();
}

TEST_F(Sysdeps, ResolverFileTexts) {
    // Four labels of 63 characters and three dots make 4 × 63 + 3 = 255 characters, which is
    // refused. Its first 253 characters (63 + 1 + 63 + 1 + 63 + 1 + 61) are accepted.
    const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(63, 'd');  // 255
    struct Case {
        const char* what;
        std::vector<std::string> servers, suffixes;
        std::string expected;
    } cases[] = {
        // No usable suffix: no search line at all, never a bare one.
        {"nothing", {}, {}, ""},
        {"servers only", {"10.0.0.1"}, {}, "nameserver 10.0.0.1\n"},
        {"every suffix refused", {"10.0.0.1"}, {"corp.test\noptions ndots:9", "x..y", ""},
         "nameserver 10.0.0.1\n"},
        {"suffixes only", {}, {"a.test", "b.test"}, "search a.test b.test\n"},
        {"injected and invalid texts are skipped",
         {"10.0.0.1\nnameserver 6.6.6.6", "10.0.0.2", "2001:db8::53", "dns.example.test", ""},
         {"corp.test\noptions ndots:9", "ok.test", "two words", "x..y", ".lead", "trail.",
          longName, longName.substr(0, 253), "my-corp.test"},
         "search ok.test " + longName.substr(0, 253) +
             " my-corp.test\nnameserver 10.0.0.2\nnameserver 2001:db8::53\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dns dns(c.servers, c.suffixes);
        // A gateway given as an address: the hosts file stays as it is.
        ASSERT_TRUE(change(dns, "198.18.0.7", "198.18.0.7"));
        EXPECT_EQ(readFile(kResolv), c.expected);
        EXPECT_EQ(readFile(kHosts), kHostsOriginal);
        EXPECT_FALSE(exists(kHostsBackup));
        restoreDNSSettings(nullptr);
        expectOriginals();
    }
    // In the log, a newline inside a refused text shows as '?'.
    EXPECT_TRUE(log.contains("Skipping search domain (corp.test?options ndots:9)"));
    EXPECT_TRUE(log.contains("Skipping name server (10.0.0.1?nameserver 6.6.6.6)"));
    EXPECT_TRUE(log.contains("Inserting search domain: ok.test"));
    EXPECT_TRUE(log.contains("Inserting name server: 10.0.0.2"));
}

TEST_F(Sysdeps, HostsFileCases) {
    const std::string gwLine = "198.18.0.7  gw.example.test";
    const std::string proxyLine = "198.18.0.8  proxy.example.test";
    const std::string oldBlock = block({"192.0.2.1  old.example.test"});
    struct Case {
        const char* what;
        std::string before;
        const char* gatewayName;
        const char* gatewayAddr;
        const char* proxy;
        const char* proxyAddr;
        std::string after;   // "" = the hosts file stays as it was
        std::string backup;  // the backup, and the file after restore
    } cases[] = {
        {"gateway and proxy names", kHostsOriginal, "gw.example.test", "198.18.0.7",
         "proxy.example.test:3128", "198.18.0.8", block({gwLine, proxyLine}) + kHostsOriginal,
         kHostsOriginal},
        {"proxy without a port", kHostsOriginal, "198.18.0.7", "198.18.0.7", "proxy.example.test",
         "198.18.0.8", block({proxyLine}) + kHostsOriginal, kHostsOriginal},
        {"IP literals", kHostsOriginal, "198.18.0.7", "198.18.0.7", "198.18.0.8:3128",
         "198.18.0.8", "", kHostsOriginal},
        {"IPv6 gateway", kHostsOriginal, "gw.example.test", "2001:db8::7", nullptr, nullptr, "",
         kHostsOriginal},
        {"IPv6 proxy", kHostsOriginal, "gw.example.test", "198.18.0.7", "proxy.example.test:3128",
         "2001:db8::8", "", kHostsOriginal},
        {"unresolved proxy", kHostsOriginal, "198.18.0.7", "198.18.0.7", "proxy.example.test:3128",
         "0.0.0.0", "", kHostsOriginal},
        {"an old block", "a\n" + oldBlock + "b\n", "gw.example.test", "198.18.0.7", nullptr,
         nullptr, block({gwLine}) + "a\nb\n", "a\nb\n"},
        {"two old blocks and a marker with more text",
         oldBlock + "a\n# BEGIN hosts added by Quexa, older\nx\n" + kEnd + "b", "gw.example.test",
         "198.18.0.7", nullptr, nullptr, block({gwLine}) + "a\nb", "a\nb"},
        {"a begin marker without an end marker", "a\n" + kBegin + "user1\nuser2",
         "gw.example.test", "198.18.0.7", nullptr, nullptr, block({gwLine}) + "a\nuser1\nuser2",
         "a\nuser1\nuser2"},
        {"newline in the gateway name", kHostsOriginal, "gw.test\n6.6.6.6 evil.test",
         "198.18.0.7", nullptr, nullptr, "", kHostsOriginal},
        {"newline in the gateway name, valid proxy", kHostsOriginal, "gw.test\n6.6.6.6 evil.test",
         "198.18.0.7", "proxy.example.test:80", "198.18.0.8",
         block({proxyLine}) + kHostsOriginal, kHostsOriginal},
        {"newline after an address", kHostsOriginal, "198.18.0.7\n6.6.6.6 evil.test",
         "198.18.0.7", nullptr, nullptr, "", kHostsOriginal},
        {"blank in the proxy name", kHostsOriginal, "198.18.0.7", "198.18.0.7",
         "proxy.example.test evil.test:80", "198.18.0.8", "", kHostsOriginal},
    };
    // Each case installs its own hosts text. An empty after means the file is left untouched and
    // no backup is made. Where a block is written, the backup holds the old text with every
    // earlier block removed, including one whose begin line has extra text. A begin line with no
    // end line loses only itself. A text without a final newline keeps that form.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.before, kResolvOriginal);
        Dns dns({"10.0.0.1"}, {});
        ASSERT_TRUE(change(dns, c.gatewayName, c.gatewayAddr, c.proxy, c.proxyAddr));
        if (c.after.empty()) {
            EXPECT_EQ(readFile(kHosts), c.before);
            EXPECT_FALSE(exists(kHostsBackup));
        } else {
            EXPECT_EQ(readFile(kHosts), c.after);
            EXPECT_EQ(readFile(kHostsBackup), c.backup);
            EXPECT_EQ(fileMode(kHostsBackup), kHostsMode);
        }
        EXPECT_EQ(fileMode(kHosts), kHostsMode);
        EXPECT_EQ(readFile(kResolv), "nameserver 10.0.0.1\n");
        restoreDNSSettings(nullptr);
        // After restore the hosts file equals the backup, so an old block dropped by the change
        // stays dropped.
        expectFiles(c.after.empty() ? c.before : c.backup, kResolvOriginal);
    }
    EXPECT_TRUE(log.contains("No VRX or Proxy host name to add to static hosts"));
    EXPECT_TRUE(log.contains("Secure Gateway passed from UI is an IP address (198.18.0.7), will "
                             "not add an entry to hosts file"));
    EXPECT_TRUE(log.contains("Proxy passed from UI is an IP address (198.18.0.8), will not add "
                             "an entry to hosts file"));
    EXPECT_TRUE(log.contains("Secure Gateway passed from UI is not a valid host name "
                             "(gw.test?6.6.6.6 evil.test)"));
    EXPECT_TRUE(log.contains("Secure Gateway passed from UI is an IP address "
                             "(198.18.0.7?6.6.6.6 evil.test)"));
}

TEST_F(Sysdeps, SymlinkedResolverFileComesBackAsTheLink) {
    // The live resolver file becomes a relative symbolic link to a file in /etc.
    ASSERT_TRUE(writeFile("/etc/resolv-target.conf", kResolvOriginal, kResolvMode));
    ASSERT_EQ(unlink(kResolv), 0);
    ASSERT_EQ(symlink("resolv-target.conf", kResolv), 0);
    Dns dns({"10.0.0.1"}, {"corp.test"});
    ASSERT_TRUE(change(dns, "gw.example.test", "198.18.0.7"));
    // The change puts a regular file in place of the link, with the mode of the file the link led
    // to. The link itself becomes the backup, and its target is left unchanged.
    EXPECT_FALSE(isSymlink(kResolv));
    EXPECT_EQ(fileMode(kResolv), kResolvMode);  // the bits of the file the link led to
    EXPECT_EQ(readFile(kResolv), "search corp.test\nnameserver 10.0.0.1\n");
    EXPECT_TRUE(isSymlink(kResolvBackup));
    EXPECT_EQ(readFile("/etc/resolv-target.conf"), kResolvOriginal);

    restoreDNSSettings(nullptr);
    ASSERT_TRUE(isSymlink(kResolv));
    char target[64] = {};
    // readlink adds no terminating NUL. The buffer is zeroed and one byte less is read, so target
    // is always a C string.
    ASSERT_GT(readlink(kResolv, target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "resolv-target.conf");
    EXPECT_EQ(readFile(kResolv), kResolvOriginal);
    EXPECT_FALSE(exists(kResolvBackup));
}

TEST_F(Sysdeps, ExistingBackupsAreKeptBecauseTheyHoldTheOriginals) {
    // What a session that ended without a restore leaves behind.
    const std::string leftHosts = block({"192.0.2.1  old.example.test"}) + kHostsOriginal;
    const std::string leftResolv = "search left.over\nnameserver 10.9.9.9\n";
    install(leftHosts, leftResolv);
    // Backups already exist from an earlier session. The change must leave them as they are, and
    // restore must bring back these originals, not the left-over live files.
    ASSERT_TRUE(writeFile(kHostsBackup, kHostsOriginal, kHostsMode));
    ASSERT_TRUE(writeFile(kResolvBackup, kResolvOriginal, kResolvMode));

    Dns dns({"10.0.0.1"}, {"corp.test"});
    ASSERT_TRUE(change(dns, "gw.example.test", "198.18.0.7"));
    EXPECT_EQ(readFile(kHostsBackup), kHostsOriginal);
    EXPECT_EQ(readFile(kResolvBackup), kResolvOriginal);
    EXPECT_EQ(readFile(kHosts), block({"198.18.0.7  gw.example.test"}) + kHostsOriginal);
    EXPECT_EQ(readFile(kResolv), "search corp.test\nnameserver 10.0.0.1\n");

    restoreDNSSettings(nullptr);
    expectOriginals();
}

TEST_F(Sysdeps, RestoreFinishesAChangeThatStoppedHalfWay) {
    // Stopped after the backups got their names (the live files' second
    // names) and before the new files replaced the live ones.
    ASSERT_EQ(link(kHosts, kHostsBackup), 0);
    ASSERT_EQ(link(kResolv, kResolvBackup), 0);
    for (const char* f : kUnfinished) ASSERT_TRUE(writeFile(f, "half", 0600));
    restoreDNSSettings(nullptr);
    expectOriginals();
}

TEST_F(Sysdeps, FilesMountedOverTheLiveFilesFailAndChangeNothing) {
    const std::string bound = "# a file mounted over the live one\n";
    for (const char* live : {kHosts, kResolv}) {
        SCOPED_TRACE(live);
        install(kHostsOriginal, kResolvOriginal);
        std::string source = sandbox.scratch() + "/bound";
        ASSERT_TRUE(writeFile(source, bound, live == kHosts ? kHostsMode : kResolvMode));
        // A bind mount over a live file makes the rename onto it fail with EBUSY. The change then
        // reports failure, applied stays false, and when the resolver file is the mounted one, the
        // hosts file already replaced is given back.
        ASSERT_EQ(mount(source.c_str(), live, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        Dns dns({"10.0.0.1"}, {"corp.test"});
        EXPECT_FALSE(change(dns, "gw.example.test", "198.18.0.7"));
        EXPECT_FALSE(dns.config.applied);
        expectFiles(live == kHosts ? bound : kHostsOriginal,
                    live == kResolv ? bound : kResolvOriginal);
        ASSERT_EQ(umount(live), 0);
    }
    EXPECT_TRUE(log.contains(
        "Failed to rename /etc/crvn-qx-hosts.new to /etc/hosts: Device or resource busy"));
    EXPECT_TRUE(log.contains("giving the hosts file back"));
}

TEST_F(Sysdeps, ReadOnlyEtcFailsAndChangesNothing) {
    // Remounting the /etc bind read-only makes creating the temporary files fail; error 30 is the
    // read-only filesystem error.
    ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    Dns dns({"10.0.0.1"}, {"corp.test"});
    EXPECT_FALSE(change(dns, "gw.example.test", "198.18.0.7"));
    expectOriginals();
    EXPECT_TRUE(log.contains("Failed to open /etc/crvn-qx-hosts.new for writing"));
    EXPECT_TRUE(log.contains("Failed to create /etc/crvn-qx-resolv.conf.new with error 30"));
}

// The C library's resolver, run in the sandbox against two DNS stubs on
// loopback addresses: the first refuses everything, the second knows one
// name under the second search suffix.
TEST_F(Sysdeps, TheCLibraryUsesTheWrittenSearchListAndServers) {
    std::string logA = sandbox.scratch() + "/a.log", logB = sandbox.scratch() + "/b.log";
    PeerProcess a, b;
    ASSERT_TRUE(a.start({"dns_stub/dns_stub.py", "127.0.0.53", logA, "--refuse"}));
    ASSERT_TRUE(b.start({"dns_stub/dns_stub.py", "127.0.0.54", logB, "www.lab.test=192.0.2.7"}));

    Dns dns({"127.0.0.53", "127.0.0.54"}, {"corp.test", "lab.test"});
    ASSERT_TRUE(change(dns, "gw.example.test", "198.18.0.7"));

    auto lookup = [](const char* name) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string text;
        if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf,
                      sizeof buf);
            text = buf;
            freeaddrinfo(res);
        }
        return text;
    };
    EXPECT_EQ(lookup("www"), "192.0.2.7");
    // Answered from the hosts block: neither log shows a query for this name.
    EXPECT_EQ(lookup("gw.example.test"), "198.18.0.7");  // from the hosts block

    EXPECT_EQ(readFile(logA), "QUERY 127.0.0.53 www.corp.test 1\nQUERY 127.0.0.53 www.lab.test 1\n");
    EXPECT_EQ(readFile(logB), "QUERY 127.0.0.54 www.corp.test 1\nQUERY 127.0.0.54 www.lab.test 1\n");
    restoreDNSSettings(nullptr);
    expectOriginals();
}

// A writer killed at several points of a change of a large hosts file:
// restore always gives both files back byte for byte, modes included.
TEST_F(Sysdeps, RestoreAfterTheWriterWasKilledGivesBothFilesBack) {
    std::string big;
    // About 16 MiB of lines. The three bytes of the counter i make the address, so i = 65793 gives
    // 10.1.1.1.
    for (int i = 0; big.size() < (16u << 20); ++i)
        big += "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
               std::to_string(i & 255) + "\thost" + std::to_string(i) + ".example.test\n";
    // Kill points: the next hosts file being written, the hosts backup named,
    // the next resolver file being written; and no kill at all. A kill that
    // came too late (a loaded machine) is tried again; the writer runs at
    // the lowest priority so that the watcher sees it at work.
    const char* const killWhen[] = {"/etc/crvn-qx-hosts.new", kHostsBackup,
                                    "/etc/crvn-qx-resolv.conf.new", nullptr};
    bool killedWritingHosts = false;
    for (const char* trigger : killWhen) {
        SCOPED_TRACE(trigger ? trigger : "no kill");
        // Up to 10 tries for a kill point, one try when there is none.
        for (int attempt = 0; attempt < (trigger ? 10 : 1); ++attempt) {
            install(big, kResolvOriginal);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (nice(19) < 0) _exit(2);
                Dns dns({"10.0.0.1"}, {"corp.test"});
                // The child reports the change's result as exit 0 or 1; exit 2 means nice failed.
                _exit(change(dns, "gw.example.test", "198.18.0.7") ? 0 : 1);
            }
            // The writer's own time for 16 MiB at the lowest priority, plus
            // the margin.
            const int writerSeconds = 10 + qxtest::kLoadMarginSeconds;
            const long long deadline = qxtest::deadlineAfterMs(writerSeconds * 1000LL);
            int status = 0;
            pid_t done = 0;
            // Polls without sleeping while the writer is still running and the deadline has not
            // passed. A SIGKILL follows as soon as the trigger file appears. With no trigger the
            // loop is skipped entirely.
            while (trigger && (done = waitpid(pid, &status, WNOHANG)) == 0 &&
                   qxtest::monotonicMs() < deadline) {
                if (exists(trigger)) {
                    kill(pid, SIGKILL);
                    break;
                }
            }
            // A writer that the loop did not reap (killed, timed out, or never polled) is waited
            // for here; a -1 from awaitChild fails the test.
            if (done != pid) {
                status = qxtest::awaitChild(pid, "the writer of the hosts and resolver files",
                                            writerSeconds);
                ASSERT_NE(status, -1);
            }
            if (!trigger) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }

            restoreDNSSettings(nullptr);
            // Compared with == first, so that a mismatch of 16 MiB texts is reported in one line
            // instead of printing both.
            ASSERT_TRUE(readFile(kHosts) == big) << "hosts differs after restore";
            expectFiles(big, kResolvOriginal);
            // A kill that landed ends the tries for this point. A writer that finished before the
            // kill goes round again. killedWritingHosts records that the first point really was
            // hit at least once.
            if (WIFSIGNALED(status)) {
                killedWritingHosts |= trigger == killWhen[0];
                break;
            }
        }
    }
    EXPECT_TRUE(killedWritingHosts);
}

// A disk that fills up while the new files are written: the change fails,
// the live files stay as they were, no temporary file is left.
class SysdepsFullDisk : public Sysdeps {
protected:
    unsigned upperKiB() const override { return 1024; }

    // Fills the sandbox's tmpfs until at most `leftKiB` stay free.
    void fillLeaving(unsigned leftKiB) {
        std::string filler = sandbox.scratch() + "/filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string chunk(4096, 'x');
        for (;;) {
            struct statvfs vfs;
            ASSERT_EQ(statvfs(sandbox.scratch().c_str(), &vfs), 0);
            if (vfs.f_bavail * vfs.f_bsize <= leftKiB * 1024ull) break;
            ASSERT_EQ(write(fd, chunk.data(), chunk.size()), 4096);
        }
        close(fd);
    }
};

TEST_F(SysdepsFullDisk, HostsFileThatNoLongerFits) {
    std::string hosts;
    while (hosts.size() < 200 * 1024) hosts += "192.0.2.1\tfiller.example.test\n";
    install(hosts, kResolvOriginal);
    fillLeaving(16);
    Dns dns({"10.0.0.1"}, {"corp.test"});
    EXPECT_FALSE(change(dns, "gw.example.test", "198.18.0.7"));
    expectFiles(hosts, kResolvOriginal);
    EXPECT_TRUE(log.contains("Failed to write a line to new hosts file"));
}

TEST_F(SysdepsFullDisk, ResolverFileThatNoLongerFits) {
    std::vector<std::string> suffixes;
    // Each suffix is 126 or 127 characters, so the search line is over 12 KB, more than the 8 KiB
    // left. The gateway is an address, so only the resolver file is written, and error 28 means no
    // space left.
    for (int i = 0; i < 100; ++i)
        suffixes.push_back(std::string(60, 'a' + i % 26) + std::to_string(i) + "." +
                           std::string(60, 'b') + ".test");
    fillLeaving(8);
    Dns dns({"10.0.0.1"}, suffixes);
    EXPECT_FALSE(change(dns, "198.18.0.7", "198.18.0.7"));
    expectOriginals();
    EXPECT_TRUE(log.contains("Failed to write /etc/crvn-qx-resolv.conf.new with error 28"));
}

}  // namespace
