// The controller's command line as a table: argv in, options and action
// out; the texts it prints; where the service program is taken from.
#include "controller/qxapp_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/service_process.h"

namespace {

using qxapp::Action;
using qxapp::Parsed;
using qxapp::Source;

// A valid 32-digit lower-case hash; it is both an accepted pin and the lower-cased form the parser
// is expected to produce.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// Prepends a program path as argv[0], so getopt-style complaints begin with "/opt/qx/qxsvc:". argc
// counts the words without the trailing null, and the c_str pointers stay valid because `args`
// lives until parseOptions returns.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/qx/qxsvc");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return qxapp::parseOptions(static_cast<int>(args.size()), argv.data());
}

// "-z 03128" reads as 3128, so a leading zero is taken as decimal, not octal.
TEST(QxappOptions, ValuesAndDefaults) {
    Parsed p = parse({"-h", "gw.test", "-u", "bob", "-p", "pw", "-f", "/c.der", "-l", "5", "-L",
                      "1", "-n", "/s", "-t", "/e", "-U", "https://gw.test/x", "-y", "proxy", "-z",
                      "03128", "-s", "pu", "-a", "ppw", "-d", "DOM"});
    ASSERT_EQ(p.action, Action::kRun) << p.complaint;
    const qxapp::Options& o = p.options;
    EXPECT_EQ(*o.host, "gw.test");
    EXPECT_EQ(*o.user, "bob");
    EXPECT_EQ(*o.password, "pw");
    EXPECT_EQ(*o.realm, "Users") << "the default realm";
    EXPECT_EQ(o.pinSource, Source::kFile);
    EXPECT_EQ(o.certificateFile, "/c.der");
    EXPECT_EQ(o.logLevel, 5);
    EXPECT_TRUE(o.logLevelGiven);
    EXPECT_EQ(o.svcLogLevel, 1);
    EXPECT_EQ(*o.connectScript, "/s");
    EXPECT_EQ(*o.disconnectScript, "/e");
    EXPECT_EQ(*o.signInUrl, "https://gw.test/x");
    EXPECT_EQ(*o.proxy, "proxy");
    EXPECT_EQ(o.proxyPort, 3128);
    EXPECT_EQ(*o.proxyUser, "pu");
    EXPECT_EQ(*o.proxyPassword, "ppw");
    EXPECT_EQ(*o.proxyDomain, "DOM");
    EXPECT_FALSE(o.readStdinBlock);

    // With no arguments both levels default to 3, logLevelGiven stays false, and the port is -1
    // because no proxy was named.
    Parsed bare = parse({});
    EXPECT_EQ(bare.action, Action::kRun);
    EXPECT_EQ(bare.options.logLevel, 3);
    EXPECT_EQ(bare.options.svcLogLevel, 3);
    EXPECT_FALSE(bare.options.logLevelGiven);
    EXPECT_EQ(bare.options.proxyPort, -1);

    // A proxy without a port: 80 for the sign-in and the tunnel alike.
    EXPECT_EQ(parse({"-y", "proxy"}).options.proxyPort, 80);
    EXPECT_EQ(parse({"-y", "proxy", "-z", "3128"}).options.proxyPort, 3128);
    EXPECT_EQ(parse({"-z", "3128"}).options.proxyPort, 3128);
}

// Levels outside 0..5 become 3, but only leading digits are read: "2x" gives 2 and "x" gives 0,
// not 3.
TEST(QxappOptions, LevelsOutsideTheRangeBecomeThree) {
    struct Row {
        const char* value;
        int level;
    } const rows[] = {{"0", 0}, {"5", 5}, {"9", 3}, {"-1", 3}, {"x", 0}, {"2x", 2}};
    for (const Row& r : rows) {
        EXPECT_EQ(parse({"-l", r.value}).options.logLevel, r.level) << r.value;
        EXPECT_EQ(parse({"-L", r.value}).options.svcLogLevel, r.level) << r.value;
    }
}

// "-m" accepts 32 or 64 hex digits in either case and stores them lower-cased.
TEST(QxappOptions, ThePinSourcesAndTheBlockByOrder) {
    Parsed m = parse({"-m", "0123456789ABCDEF0123456789abcdef"});
    EXPECT_EQ(m.options.pinSource, Source::kOption);
    EXPECT_EQ(*m.options.pin, kMd5) << "lower-cased";
    Parsed sha = parse({"-m", std::string(64, 'F')});
    EXPECT_EQ(*sha.options.pin, std::string(64, 'f'));

    // A later "-f" takes over the pin source and clears the earlier "-m" hash.
    Parsed mThenF = parse({"-m", kMd5, "-f", "/c.der"});
    EXPECT_EQ(mThenF.options.pinSource, Source::kFile);
    EXPECT_FALSE(mThenF.options.pin);

    // The block counts for what no later option gives.
    Parsed x = parse({"-h", "early", "-c", "c1", "-x", "-h", "late"});
    EXPECT_TRUE(x.options.readStdinBlock);
    EXPECT_EQ(x.options.hostSource, Source::kOption);
    EXPECT_EQ(*x.options.host, "late");
    EXPECT_EQ(x.options.cookiesSource, Source::kStdinBlock);
    EXPECT_FALSE(x.options.cookies);
    EXPECT_EQ(x.options.pinSource, Source::kStdinBlock);
}

// Each refused row yields Action::kUsage with the exact complaint text. A hash of 33 digits is
// refused, and the port must be a whole number from 1 to 65535, so "80a" fails even though "-l 2x"
// passes.
TEST(QxappOptions, WhatIsRefused) {
    struct Row {
        std::vector<std::string> args;
        std::string complaint;
    } const rows[] = {
        {{"-m", "zz"}, "qxapp> Invalid certificate hash: 32 or 64 hexadecimal digits\n"},
        {{"-m", kMd5 + "0"}, "qxapp> Invalid certificate hash: 32 or 64 hexadecimal digits\n"},
        {{"-z", "0"}, "qxapp> Invalid proxy port number\n"},
        {{"-z", "70000"}, "qxapp> Invalid proxy port number\n"},
        {{"-z", "-1"}, "qxapp> Invalid proxy port number\n"},
        {{"-z", "80a"}, "qxapp> Invalid proxy port number\n"},
        {{"-q"}, "/opt/qx/qxsvc: unrecognized option '-q'\n"},
        {{"-h"}, "/opt/qx/qxsvc: option requires an argument -- 'h'\n"},
    };
    for (const Row& r : rows) {
        Parsed p = parse(r.args);
        EXPECT_EQ(p.action, Action::kUsage) << r.args[0];
        EXPECT_EQ(p.complaint, r.complaint) << r.args[0];
    }
    EXPECT_EQ(parse({"-v"}).action, Action::kVersion);
    // getopt also accepts a value joined to its option letter, as in "-hgw.test".
    EXPECT_EQ(parse({"-hgw.test"}).options.host.value_or(""), "gw.test")
        << "a value in the same word";
}

// The usage text starts with the three synopsis lines; the 319 characters after them are the
// log-level text, so editing that text changes this count.
TEST(QxappOptions, UsageAndVersionTexts) {
    std::string usage = qxapp::usageText();
    const std::string head =
        "usage: qxui -h host -u user -p passwd -r realm -f cert_file [-l log_level] "
        "[-L log_level]\n       qxui -h host -c cookies -f cert_file [-l log_level] "
        "[-L log_level] [-U sign_in_url]\n       qxui -v";
    ASSERT_EQ(usage.compare(0, head.size(), head), 0) << usage;
    EXPECT_EQ(usage.size() - head.size(), 319u) << "the level text";
    EXPECT_EQ(qxapp::shortUsageText(),
              "usage: qxui -h host -u user -p passwd -r realm -f cert_file\n"
              "    or qxui -h host -c cookies");
    EXPECT_EQ(qxapp::versionText().compare(0, 25, "Corvane Quexa for Linux.\n"), 0);
}

// The service program is always the file "qxsvc" in the directory of the given path, whatever that
// path's own file name is. A bare name or null gives "", so PATH is never searched.
TEST(QxappService, TheProgramIsTakenOnlyFromADirectory) {
    EXPECT_EQ(qxapp::serviceProgramFor("/opt/qx/qxsvc"), "/opt/qx/qxsvc");
    EXPECT_EQ(qxapp::serviceProgramFor("/home/u/.corvane_networks/quexa/anything"),
              "/home/u/.corvane_networks/quexa/qxsvc");
    EXPECT_EQ(qxapp::serviceProgramFor("qxsvc"), "") << "never through PATH";
    EXPECT_EQ(qxapp::serviceProgramFor(nullptr), "");
}

// A regular file without the set-uid bit and a missing file both return -1 with kUntrusted. Only
// the missing file is checked for its errno, which is ENOENT.
TEST(QxappService, AProgramThatIsNotTrustedIsNotStarted) {
    qxapp::StartFailure failure;
    int err = 0;
    // A regular file without the set-uid bit, and a missing one.
    EXPECT_EQ(qxapp::startService("/bin/true", &failure, &err), -1);
    EXPECT_EQ(failure, qxapp::StartFailure::kUntrusted);
    EXPECT_EQ(qxapp::startService("/nonexistent/qxsvc", &failure, &err), -1);
    EXPECT_EQ(failure, qxapp::StartFailure::kUntrusted);
    EXPECT_EQ(err, ENOENT);
}

}  // namespace
