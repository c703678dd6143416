// qxsvc as it is installed: set-uid root and started by an unprivileged
// user who controls its options, standard input, descriptors, limits,
// signals and environment. Nothing of that may make root do anything but
// what the options ask for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "service/instance_lock.h"
#include "service/tests/command_line_rig.h"
#include "service/tests/qxsvc_rig.h"
#include "service/usage.h"
#include "signin/qxcommon.h"
#include "web/tests/peer_process.h"

namespace qxsvc_test {
namespace {

const std::string kMd5 = "0123456789abcdef0123456789abcdef";
// Past the options the command-line client goes to the gateway "gw",
// which no name server of the sandbox knows: signing in stops at the
// reachability check; with a cookie the tunnel fails to come up.
const std::string kUnreachable = "Unable to connect to gw\n";
const std::string kTooLong =
    "qxsvc> The password is longer than 1024 bytes, the most a line of the prompt or of "
    "standard input may hold; it was not used\n";
const std::string kNoTunnel = "qxsvc> The tunnel could not be set up (reason 6)\n";

class Qxsvc : public QxsvcRig {
protected:
    // `text` with the scratch directory's path left out, for a search for a
    // secret that must not show: the path's random names (mkdtemp's, under
    // TMPDIR) may hold any few letters.
    std::string withoutScratch(std::string text) const {
        for (size_t at = 0; (at = text.find(scratch(), at)) != std::string::npos;)
            text.replace(at, scratch().size(), "SCRATCH");
        return text;
    }

    // What a client whose tunnel never came up prints on standard error.
    std::string noTunnel() const {
        return kNoTunnel + cause("The tunnel failed (no answer from the gateway in time, or a lost "
                                 "connection that could not be restored)");
    }

    // Shell lines that start qxsvc with `args` as kUser, its standard input a
    // pipe that stays open, with a reader of another user (cmdline_watch)
    // polling its command line from before the exec until it has taken
    // root. Its pid is kept in $<var> and printed as "<var>=<pid>"; the
    // reader's report lands in <scratch>/<var>.watch. `launcher`: as for
    // startWaitingService.
    std::string watchedStart(const std::string& var, const std::vector<std::string>& args,
                             const std::string& launcher) const {
        const std::string at = scratch() + "/" + var;
        return "mkfifo " + at + ".fifo " + at + ".go\n/bin/sleep 60 >" + at + ".fifo &\n" +
               "(read go <" + at + ".go; exec " + (launcher.empty() ? "" : launcher + " ") +
               command(args, kUser) + ") <" + at + ".fifo >" + at + ".out 2>&1 &\n" + var +
               "=$!\n" + qxtest::asUser(kOther) + quote(scratch() + "/bin/cmdline_watch") +
               " $" + var + " >" + at + ".watch &\nwatch=$!\n" +
               waitUntil("[ -s " + at + ".watch ]") + "echo >" + at + ".go\n" +
               waitForRoot(var, kUser) + "kill -TERM $watch; wait $watch\necho " + var + "=$" +
               var + "\n";
    }
};

TEST_F(Qxsvc, WithoutTheSetuidBitNothingRuns) {
    RunOptions o;
    o.setuidCopy = false;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v"}, {"-K"}, {"-q"}, {"-h", "gw", "-p", "pw", "-m", kMd5}}) {
        Outcome r = run(args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "qxsvc> Failed to setuid to root. Error 1: Operation not permitted\n"
                  "qxsvc> qxsvc must be installed set-uid root (owner root, mode 4755), as "
                  "\"cmake --install\" installs it at /usr/local/qx/qxsvc\n");
    }
    // Set-uid root, yet kept from taking root (a nosuid mount).
    RunOptions nosuid;
    nosuid.before = "/usr/bin/mount --bind -o nosuid " + scratch() + "/bin " + scratch() + "/bin";
    Outcome r = run({"-v"}, nosuid);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qxsvc> Failed to setuid to root. Error 1: Operation not permitted\n"
              "qxsvc> This qxsvc is set-uid root, yet the system did not let it take root (a "
              "file system mounted nosuid, or a container that forbids it)\n");
}

TEST_F(Qxsvc, VersionAndUsageErrors) {
    Outcome r = run({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, qxsvc::versionText());
    EXPECT_EQ(r.err, "");
    for (const char* v : {"-version", "--vers"}) EXPECT_EQ(run({v}).out, qxsvc::versionText());
    // --help: the usage text alone, status 0.
    for (const char* h : {"--help", "-help"}) {
        r = run({h});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, qxsvc::usageText(program().c_str()));
        EXPECT_EQ(r.err, "");
    }

    const std::string usage = qxsvc::usageText(program().c_str());
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"-h", "gw", "-p", "pw"}, usage, ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-z", "70000"}, "Invalid proxy port number\n" + usage,
         ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-P", "70000"},
         "Invalid service port number\n" + usage, ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-P", "80"},
         "Service ports below 1024 are for root only\n" + usage, ""},
        {{"-h", "gw", "-p", "pw", "-m", "zz"},
         "Invalid certificate hash: 32 or 64 hexadecimal digits\n" + usage, ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-L", "9"},
         "Invalid log level: a number from 0 to 5\n" + usage, ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-L", "abc"},
         "Invalid log level: a number from 0 to 5\n" + usage, ""},
        {{"-q"}, usage, program() + ": unrecognized option '-q'\n"},
        // A stray word, a proxy option without -y (no proxy password is
        // asked for), a host or URL that cannot be one: no lookup, no prompt.
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "stray"}, usage,
         program() + ": unexpected argument 'stray': neither an option nor an option's value\n"},
        {{"-h", "gw", "-u", "bob", "-m", kMd5, "-s", "pu"},
         "The proxy option -s needs -y: give the proxy's host with -y\n" + usage, ""},
        {{"-h", "", "-p", "pw", "-m", kMd5}, "Invalid host given with -h: it is empty\n" + usage,
         ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-U", "not a url"},
         "Invalid sign-in URL given with -U: not a URL with a host name or an IP address, such "
         "as https://HOST/PATH\n" + usage,
         ""},
        {{"-h", "gw", "-u"}, usage, program() + ": option requires an argument -- 'u'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Root may use a low control port.
    RunOptions asRoot;
    asRoot.uid = 0;
    r = run({"-h", "gw", "-p", "pw", "-m", kMd5, "-P", "80"}, asRoot);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUnreachable);
    EXPECT_EQ(r.err, noNameServer("gw", 0));
}

// The command lines a watch saw of the program (argv[0] `program`), one
// per run of identical reads, zero bytes as '|'.
std::vector<std::string> programLinesSeen(const std::string& report, const std::string& program) {
    std::vector<std::string> seen;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;  // "ready"
        const std::string text = line.substr(blank + 1);
        if (text.compare(0, program.size() + 1, program + "|") == 0) seen.push_back(text);
    }
    return seen;
}

// As another user of the machine reads it (ps reads the same): for
// passwords of every length the same words, each value the marker, and
// nothing after them. A reader polling as fast as it can from the exec on,
// over many starts, sees the words as they came (the values show until
// qxsvc has handed the kernel its copy, as the README says) or the copy,
// never a state between them, whose zeros would give the values' lengths.
// Where the kernel refuses to show a copy (here made to by a seccomp
// filter), the wiped area shows, with zeros at its end that give the
// lengths, and the log says so, also at log level 0.
TEST_F(Qxsvc, PasswordsLeaveTheCommandLine) {
    const std::vector<std::string> passwords = {"Q", "Qz", "Qz7-secret-password",
                                                std::string(199, 'Q') + "z"};
    const int kStartsEach = 8;
    const bool kernelCopies = qxsvc_test::kernelShowsCopies();
    const std::string watcher = scratch() + "/bin/cmdline_watch";
    ASSERT_NO_FATAL_FAILURE(replaceFile(watcher, readFile(CMDLINE_WATCH_PATH)));
    ASSERT_EQ(chmod(watcher.c_str(), 0755), 0);
    struct Row {
        std::string password;
        bool refused;
    };
    std::vector<Row> rows;
    for (bool refused : {false, true})
        for (const std::string& password : passwords)
            for (int i = 0; i < (refused ? 1 : kStartsEach); ++i)
                rows.push_back({password, refused});
    auto argsOf = [](const std::string& password) {
        return std::vector<std::string>{"-x", "-L", "0", "-u", "bob", "-p", password, "-y",
                                        "proxy", "-a" + password + "P", "-s", "pu"};
    };
    RunOptions o;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string var = "svc" + std::to_string(i);
        o.before += watchedStart(var, argsOf(rows[i].password),
                                 rows[i].refused ? quote(REFUSE_SET_MM_PATH) : "") +
                    "echo \"cmdline" + std::to_string(i) + ":$(" + qxtest::asUser(kOther) +
                    "/bin/cat /proc/$" + var + "/cmdline | /usr/bin/tr '\\0' '|')\"\n" +
                    qxtest::asUser(kOther) + "/usr/bin/ps -ww -o args= -p $" + var + "\n" +
                    reportEnds({var});
    }
    Outcome r = run({"-v"}, o);
    size_t refusedStarts = 0, valuesSeen = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string& password = rows[i].password;
        SCOPED_TRACE(std::to_string(password.size()) + (rows[i].refused ? " refused" : ""));
        const bool copied = kernelCopies && !rows[i].refused;
        refusedStarts += copied ? 0 : 1;
        // In place, a marker is cut to a shorter value and the freed bytes
        // are zeros at the end, which ps leaves out.
        const size_t length = password.size(), proxyLength = length + 1;
        const size_t marker = copied ? 3 : std::min<size_t>(length, 3);
        const size_t proxyMarker = copied ? 3 : std::min<size_t>(proxyLength, 3);
        const size_t zeros = copied ? 0 : (length - marker) + (proxyLength - proxyMarker);
        auto bars = [](std::string words) {
            for (char& c : words) c = c == ' ' ? '|' : c;
            return words;
        };
        const std::string words = program() + " -x -L 0 -u bob -p " + std::string(marker, 'x') +
                                  " -y proxy -a" + std::string(proxyMarker, 'x') + " -s pu";
        const std::string shown = bars(words + " " + std::string(zeros, ' '));
        EXPECT_NE(r.script.find("cmdline" + std::to_string(i) + ":" + shown + "\n" + words + "\n"),
                  std::string::npos)
            << r.script;
        // What the reader saw, from the exec on.
        const std::string asTheyCame = bars(program() + " -x -L 0 -u bob -p " + password +
                                            " -y proxy -a" + password + "P -s pu ");
        const std::string report = readFile(scratch() + "/svc" + std::to_string(i) + ".watch");
        const std::vector<std::string> seen = programLinesSeen(report, program());
        ASSERT_FALSE(seen.empty()) << report;
        EXPECT_EQ(seen.back(), shown) << report;
        for (const std::string& line : seen) {
            if (copied)
                EXPECT_TRUE(line == asTheyCame || line == shown) << line << "\n" << report;
            else  // the fallback: overwritten in place, the area keeps its size
                EXPECT_EQ(line.size(), asTheyCame.size()) << line << "\n" << report;
        }
        valuesSeen += std::count(seen.begin(), seen.end(), asTheyCame) > 0 ? 1 : 0;
    }
    printf("The reader caught the values as they came in %zu of %zu starts\n", valuesSeen,
           rows.size());
    // No value shows anywhere.
    const std::string script = withoutScratch(r.script);
    EXPECT_EQ(script.find("Qz"), std::string::npos) << script;
    EXPECT_EQ(script.find("QQ"), std::string::npos) << script;
    const std::string log = logOf(kUser);
    size_t refusals = 0;
    for (size_t at = 0;
         (at = log.find("The kernel refused to show a copy of the command line (error 1)", at)) !=
         std::string::npos;
         ++at)
        ++refusals;
    EXPECT_EQ(refusals, refusedStarts) << log;
    EXPECT_EQ(withoutScratch(log).find("Qz"), std::string::npos) << log;
}

// What a waiting service shows in /proc after a hostile start: descriptors
// closed or extra, umask 000, a file-size limit of one block, core dumps
// allowed, signals ignored and blocked, an environment of the caller's.
// (The limits are lowered as soft limits only: a hard limit can be raised
// again only with CAP_SYS_RESOURCE, which containers often withhold. The
// environment the program hands on is checked in startup_test: /proc shows
// only the one it was started with.)
TEST_F(Qxsvc, TheStartingStateIsMadeSafe) {
    RunOptions o;
    const std::string hostile =
        "exec 7</etc/hostname 1>&-\numask 000\nulimit -S -f 1\nulimit -S -c unlimited\n"
        "trap '' TERM INT HUP QUIT\n";
    // Blocked signals need a helper: the shell cannot block any.
    const std::string blocker =
        "/usr/bin/python3 -c 'import os,signal,sys; "
        "signal.pthread_sigmask(signal.SIG_BLOCK,{signal.SIGTERM,signal.SIGINT,signal.SIGUSR1}); "
        "os.execv(sys.argv[1], sys.argv[1:])' ";
    const std::string fifo = scratch() + "/svc.fifo";
    const std::string pidFile = scratch() + "/svc.pid";
    o.before = "mkfifo " + fifo + "\n/bin/sleep 60 >" + fifo + " &\n(" + hostile + blocker +
               command({"-x"}, kUser,
                       trapPath() + " HOME=/nonexistent IFS=x LD_LIBRARY_PATH=/x FOO=bar") +
               " <" + fifo + " 2>" + scratch() + "/svc.err &\necho $! >" + pidFile + ")\n" +
               "svc=$(cat " + pidFile + ")\n" + waitForRoot("svc", kUser);
    o.after = "echo '--status'; cat /proc/$svc/status; echo '--limits'; cat /proc/$svc/limits\n"
              "echo '--fds'; for f in /proc/$svc/fd/*; do echo \"${f##*/} $(readlink $f)\"; done\n"
              "echo '--end'\n" + reportEnds({"svc"});
    Outcome r = run({"-v"}, o);
    auto section = [&](const std::string& name) {
        size_t at = r.script.find("--" + name + "\n");
        if (at == std::string::npos) return std::string();
        at += name.size() + 3;
        return r.script.substr(at, r.script.find("\n--", at) - at + 1);
    };
    std::string status = section("status");
    EXPECT_NE(status.find("Umask:\t0022\n"), std::string::npos) << status;
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // Ignored: SIGPIPE and SIGXFSZ alone (besides the C library's two
    // internal signals, which it keeps to itself).
    size_t ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << status;
    unsigned long long ignored = strtoull(status.c_str() + ign + 8, nullptr, 16);
    EXPECT_EQ(ignored & ~((1ULL << 31) | (1ULL << 32)),
              (1ULL << (SIGPIPE - 1)) | (1ULL << (SIGXFSZ - 1)))
        << status;
    EXPECT_NE(status.find("Uid:\t0\t0\t54321\t0\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Gid:\t0\t0\t0\t0\n"), std::string::npos) << status;
    size_t groups = status.find("Groups:");
    ASSERT_NE(groups, std::string::npos);
    EXPECT_EQ(status.substr(groups, status.find('\n', groups) - groups).find_first_of("0123456789"),
              std::string::npos)
        << status;
    std::string limits = section("limits");
    EXPECT_NE(limits.find("Max file size             unlimited            unlimited"),
              std::string::npos)
        << limits;
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
        << limits;
    // 0: the FIFO, 1: /dev/null in place of the closed one, 2: the error
    // file, the log and the stop request's pipe; the caller's descriptor 7
    // is gone.
    std::string fds = section("fds");
    EXPECT_EQ(fds.rfind("0 " + fifo + "\n", 0), 0u) << fds;
    EXPECT_NE(fds.find("\n1 /dev/null\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n2 " + scratch() + "/svc.err\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n3 " + logDir(kUser) + "/qxsvc.log\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n4 pipe:["), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n5 pipe:["), std::string::npos) << fds;
    EXPECT_EQ(fds.find("\n6 "), std::string::npos) << fds;
    EXPECT_EQ(fds.find("/etc/hostname"), std::string::npos) << fds;
    EXPECT_EQ(trapped(), "");

    // With standard output closed, what the program prints never lands in
    // the first file it opens (its log).
    RunOptions closed;
    closed.redirects = "1>&-";
    closed.shellSetup = "umask 000\nulimit -S -f 1";
    r = run({"-v"}, closed);
    EXPECT_EQ(r.status, 0);
    std::string log = logOf(kUser);
    EXPECT_EQ(log.find("Corvane Quexa Server"), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(stat((logDir(kUser) + "/qxsvc.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file-size limit that root cannot lift (no CAP_SYS_RESOURCE, as in a
// container), below the size the user's log has already: every line of the
// log fails. Standard error says so once, and the program goes on to its
// own end (here the gateway that does not resolve) instead of dying of
// SIGXFSZ at its first line without a word.
TEST_F(Qxsvc, AFileSizeLimitThatCannotBeLiftedIsToldOnce) {
    const std::string log = logDir(kUser) + "/qxsvc.log";
    const std::string before(64 * 1024, 'o');
    RunOptions o;
    o.before = qxtest::asUser(kUser) + "/bin/sh -c " +
               quote("umask 077 && mkdir -p " + logDir(kUser) + " && head -c " +
                     std::to_string(before.size()) + " /dev/zero | tr '\\0' o >" + log);
    o.shellSetup = "ulimit -f 8";  // soft and hard: 8 blocks of 512 bytes
    o.launcher = "/usr/bin/setpriv --bounding-set=-sys_resource --";
    Outcome r = run({"-h", "gw", "-p", "pw", "-m", kMd5}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUnreachable);
    EXPECT_EQ(r.err, "dslog: cannot write to " + log +
                         ": File too large; its lines are lost until it can be written again\n" +
                         noNameServer("gw"));
    EXPECT_EQ(readFile(log), before);
}

TEST_F(Qxsvc, ThePasswordPromptAndTheParameterBlock) {
    const std::vector<std::string> noPassword = {"-h", "gw", "-u", "bob", "-m", kMd5};
    RunOptions o;
    Outcome r = run(noPassword, o);  // end of input at once
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Password: \n");
    EXPECT_EQ(r.err, "qxsvc> No password: the input ended before a line came\n");
    // The user ended the input: information, not a critical fault.
    const std::string log = logOf(kUser);
    EXPECT_NE(log.find("qxapp.info Failed to read password from prompt: the input ended before "
                       "a line came"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("qxapp.panic"), std::string::npos) << log;
    o.input = "pw\n";
    r = run(noPassword, o);
    EXPECT_EQ(r.out, "Password: \n" + kUnreachable);
    EXPECT_EQ(r.err, noNameServer("gw"));
    // The longest line taken goes on whole; one byte more is refused before
    // anything is looked up or sent, never cut.
    o.input = std::string(kMaxPromptedPasswordBytes, 'a') + "\n";
    r = run(noPassword, o);
    EXPECT_EQ(r.out, "Password: \n" + kUnreachable);
    o.input = std::string(kMaxPromptedPasswordBytes + 1, 'a') + "\n";
    r = run(noPassword, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Password: \n");
    EXPECT_EQ(r.err, kTooLong);

    const std::string block = "cookie\nDSID=abc\nvrxhost\ngw\ncert_md5\n" + kMd5 + "\n";
    o.input = block;
    r = run({"-x"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, noTunnel());
    EXPECT_EQ(r.out, "");
    // A block the input ends in: which line was missing.
    o.input = "cookie\nDSID=abc\nvrxhost\ngw\n";
    r = run({"-x"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "The parameter block ended early: the input ended after line 4, "
                     "without the \"cert_md5\" line and its value\n");
    o.input = "cookie\n";
    r = run({"-x"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "The parameter block ended early: the input ended after line 1, "
                     "without the value of \"cookie\" (line 2)\n");
    o.input = "cookie\nDSID=abc\nvrxhost\ngw\ncert_md5\nzz\n";
    r = run({"-x"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Invalid certificate hash: 32 or 64 hexadecimal digits\n" +
                         qxsvc::usageText(program().c_str()));
    // A pin given after the block replaces the block's.
    r = run({"-x", "-m", kMd5}, o);
    EXPECT_EQ(r.err, noTunnel());
}

// A proxy user without -a: the proxy password is asked for after the
// user's password (or after the parameter block of -x), one line of
// standard input, and is what the proxy is given; an empty line is an
// empty password, which goes as one given with -a "" goes: not at all.
// The proxy here answers every CONNECT with 407 and records what it was
// sent. (The tunnel of -x cannot reach it in this sandbox: that way is
// the end-to-end test's, through a proxy that checks the password.)
TEST_F(Qxsvc, TheProxyPasswordIsAskedFor) {
    PeerProcess proxy;
    const std::string script = proxy.dir() + "/script.json";
    const std::string requests = proxy.dir() + "/requests";
    replaceFile(script,
                "[[{\"read\": true}, {\"send\": \"HTTP/1.1 407 Proxy Authentication Required"
                "\\r\\nProxy-Authenticate: Basic realm=\\\"qx\\\"\\r\\nContent-Length: "
                "0\\r\\n\\r\\n\"}, {\"close\": true}]]");
    ASSERT_TRUE(proxy.start({"proxy/proxies.py", "scripted", "--script", script, "--log",
                             requests}));
    const std::string port = std::to_string(proxy.port());
    const std::string gateway = "198.18.99.1";  // reached only through the proxy
    const std::vector<std::string> viaProxy = {"-y", "127.0.0.1", "-z", port, "-s", "pu"};
    auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), viaProxy.begin(), viaProxy.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<std::string> signIn = with({"-h", gateway, "-u", "bob", "-m", kMd5}, {});
    const std::vector<std::string> withBlock = with({"-x"}, {});
    const std::string block = "cookie\nDSID=abc\nvrxhost\n" + gateway + "\ncert_md5\n" + kMd5 +
                              "\n";
    const std::string asked = "Password: \nProxy password: \n";
    const std::string signedIn = "Connecting to 127.0.0.1 : " + port + "\n";
    const std::string refused =
        "Incomplete proxy information. Proxy username and password may be required\n";
    struct Case {
        std::vector<std::string> args;
        std::string input, out, err;
        // The proxy's records hold this, and never "Proxy-Authorization"
        // without it ("": never at all).
        std::string sent;
    } cases[] = {
        // "cHU6cHB3" is "pu:ppw" in base64.
        {signIn, "pw\nppw\n", asked + signedIn, refused,
         "Proxy-Authorization: Basic cHU6cHB3\""},
        {signIn, "pw\n\n", asked + signedIn, refused, "CONNECT " + gateway},
        {with({"-h", gateway, "-u", "bob", "-m", kMd5}, {"-a", ""}), "pw\n",
         "Password: \n" + signedIn, refused, "CONNECT " + gateway},
        // The line after the block (then the tunnel is tried).
        {withBlock, block + "ppw\n", "Proxy password: \n", noTunnel(), ""},
        // End of input where the proxy password is asked for, or a line
        // too long: nothing goes.
        {signIn, "pw\n", asked, "qxsvc> No proxy password: the input ended before a line came\n",
         ""},
        {withBlock, block, "Proxy password: \n",
         "qxsvc> No proxy password: the input ended before a line came\n", ""},
        {signIn, "pw\n" + std::string(kMaxPromptedPasswordBytes + 1, 'p') + "\n", asked,
         "qxsvc> The proxy password is longer than 1024 bytes, the most a line of the prompt or "
         "of standard input may hold; it was not used\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        replaceFile(requests, "");
        RunOptions o;
        o.input = c.input;
        Outcome r = run(c.args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        const std::string sent = readFile(requests);
        if (c.sent.empty()) {
            EXPECT_EQ(sent, "");
        } else {
            EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
            EXPECT_EQ(sent.find("Proxy-Authorization") != std::string::npos,
                      c.sent.find("Proxy-Authorization") != std::string::npos)
                << sent;
        }
    }
    const std::string log = logOf(kUser);
    EXPECT_NE(log.find("Failed to read proxy password from prompt"), std::string::npos) << log;
    EXPECT_EQ(withoutScratch(log).find("ppw"), std::string::npos) << log;
}

// Under a terminal: the prompt switches echo off on the user's terminal and
// gives it back.
TEST_F(Qxsvc, ThePromptOnATerminal) {
    const std::string driver = scratch() + "/prompt_driver.py";
    replaceFile(driver,
                "import os, pty, sys, termios, time\n"
                "pid, fd = pty.fork()\n"
                "if pid == 0:\n"
                "    os.execv('/bin/sh', ['sh', '-c', sys.argv[1]])\n"
                "out = b''\n"
                "while b'Password: ' not in out:\n"
                "    out += os.read(fd, 100)\n"
                "time.sleep(0.2)\n"
                "print('echo while asked:', bool(termios.tcgetattr(fd)[3] & termios.ECHO))\n"
                "os.write(fd, b'typed-secret\\n')\n"
                "try:\n"
                "    while True:\n"
                "        b = os.read(fd, 100)\n"
                "        if not b: break\n"
                "        out += b\n"
                "except OSError:\n"
                "    pass\n"
                "_, status = os.waitpid(pid, 0)\n"
                "print('status:', os.waitstatus_to_exitcode(status))\n"
                "print('shown:', out)\n");
    RunOptions o;
    o.before = "/usr/bin/python3 " + driver + " " +
               quote(command({"-h", "gw", "-u", "bob", "-m", kMd5}, kUser) +
                     "; /usr/bin/python3 -c \"import termios; "
                     "print('echo after:', bool(termios.tcgetattr(0)[3] & termios.ECHO))\"") +
               "\n";
    Outcome r = run({"-v"}, o);
    EXPECT_NE(r.script.find("echo while asked: False\n"), std::string::npos) << r.script;
    EXPECT_NE(r.script.find("echo after: True"), std::string::npos) << r.script;
    EXPECT_NE(r.script.find("shown: b'Password: \\r\\nUnable to connect to gw"),
              std::string::npos)
        << r.script;
    EXPECT_EQ(r.script.find("typed-secret"), std::string::npos) << r.script;
}

TEST_F(Qxsvc, TheCertificateFileIsReadWithTheUsersRights) {
    const std::string rootOnly = scratch() + "/root-only";
    replaceFile(rootOnly, "secret\n");
    ASSERT_EQ(chmod(rootOnly.c_str(), 0600), 0);
    const std::string rootDir = scratch() + "/root-dir";
    ASSERT_EQ(mkdir(rootDir.c_str(), 0700), 0);
    replaceFile(rootDir + "/cert.der", "x");
    const std::string fifo = home(kUser) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), kUser, kUser), 0);
    const std::string big = home(kUser) + "/big.der";
    replaceFile(big, std::string(2 << 20, 'b'));
    const std::string notACertificate = home(kUser) + "/gw.der";
    replaceFile(notACertificate, "certificate bytes");
    const std::string mine = home(kUser) + "/gw.pem";
    ASSERT_EQ(qxtest::HostSandbox::run(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-days 2 -subj /CN=gw -keyout /dev/null -out " + mine + " 2>/dev/null"),
              0);

    struct Case {
        std::string path, err, out;
    } cases[] = {
        {rootOnly, rootOnly + ": Permission denied\n", ""},
        // No telling an existing file from a missing one in a closed place.
        {rootDir + "/cert.der", rootDir + "/cert.der: Permission denied\n", ""},
        {rootDir + "/none.der", rootDir + "/none.der: Permission denied\n", ""},
        {home(kUser) + "/none.der", home(kUser) + "/none.der: No such file or directory\n", ""},
        {fifo, fifo + ": not a regular file\n", ""},
        {big, big + ": larger than 1048576 bytes\n", ""},
        {notACertificate, notACertificate + ": not a certificate in PEM or DER form\n", ""},
        {mine, noNameServer("gw"), kUnreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome r = run({"-h", "gw", "-p", "pw", "-f", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Qxsvc, OneInstanceAtATime) {
    const std::vector<std::string> complete = {"-h", "gw", "-p", "pw", "-m", kMd5};
    Outcome r = run(complete);
    EXPECT_EQ(r.err, noNameServer("gw"));
    EXPECT_EQ(r.out, kUnreachable);
    const std::string dir = qxsvc::kInstanceLockDir;
    const std::string path = dir + "/" + qxsvc::kInstanceLockName;
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0700);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0600);

    // A first instance holds the lock: the second says so and goes.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    r = run(complete);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qxsvc> Another qxsvc is running\n");
    EXPECT_EQ(r.out, "");
    // What needs no lock still works.
    EXPECT_EQ(run({"-v"}).status, 0);
    close(fd);

    // A lock directory that others may write is not used.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    r = run(complete);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qxsvc> Cannot take the instance lock: " + dir +
                         " is not a directory that only root can write\n");
    // Nor a link in the lock file's place.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0);
    r = run(complete);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qxsvc> Cannot take the instance lock: open " + path +
                         ": Too many levels of symbolic links\n");
}

}  // namespace
}  // namespace qxsvc_test
