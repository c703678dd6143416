// qxsvc's command line: argv in, option values and action out.
#include "service/options.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/tests/command_line_rig.h"
#include "service/usage.h"

namespace qxsvc {
namespace {

using qxsvc_test::ArgumentArea;

// The two pins that tests reuse. The normalised form is all lower case, so tests compare parsed
// pins against these strings directly. kSha256 is the 32-digit MD5-length pin written twice,
// giving the 64 digits of a SHA-256 pin.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kSha256 = kMd5 + kMd5;

// Puts "qxsvc" in front as argv[0] and ends the vector with a null pointer, as a real argv is laid
// out. args is taken by value, so the strings the pointers refer to live until parseServiceOptions
// returns. Set root to true to parse as the superuser; LevelsAndPorts uses this to allow port
// 1023.
ParseResult parse(std::vector<std::string> args, bool root = false) {
    args.insert(args.begin(), "qxsvc");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return parseServiceOptions((int)args.size(), argv.data(), root);
}

// Turns a case's words into one line for SCOPED_TRACE, each word after a blank. For example,
// {"-h", "gw"} becomes " -h gw".
std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += " " + a;
    return s;
}

// With no words, the action is to run the service. Client settings stay unset, and both ports keep
// their defaults: 4242 for the service and 80 for the proxy.
TEST(ServiceOptions, WithoutArgumentsItIsTheService) {
    ParseResult r = parse({});
    EXPECT_EQ(r.action, Action::kRun);
    EXPECT_FALSE(r.options.clientMode);
    EXPECT_FALSE(r.options.realm);  // the parser never ran
    EXPECT_FALSE(r.options.logLevel);
    EXPECT_EQ(r.options.servicePort, 4242);
    EXPECT_EQ(r.options.proxyPort, 80);
}

// Complete sign-in options make the command-line client.
TEST(ServiceOptions, CompleteOptionsRunTheClient) {
    // prompt is the expected promptForPassword. password is the expected value, or nullptr when no
    // password should be set.
    struct Case {
        std::vector<std::string> args;
        bool prompt;
        const char* password;
    } cases[] = {
        {{"-u", "bob", "-h", "gw", "-m", kMd5}, true, nullptr},
        {{"-u", "bob", "-h", "gw", "-m", kMd5, "-p", "pw"}, false, "pw"},
        {{"-h", "gw", "-p", "pw", "-m", kSha256}, false, "pw"},
        {{"-host", "gw", "--password=pw", "-md5", kMd5}, false, "pw"},
        {{"-h", "gw", "-p", "pw", "-f", "gw.der"}, false, "pw"},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-g"}, false, "pw"},  // -g takes no value
    };
    // Every row has a host, a pin (-m or -f) and either -u without -p (which prompts) or -p; -u
    // itself may be left out.
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.args));
        ParseResult r = parse(c.args);
        ASSERT_EQ(r.action, Action::kRun) << r.err;
        EXPECT_TRUE(r.options.clientMode);
        EXPECT_EQ(*r.options.host, "gw");
        EXPECT_EQ(r.options.promptForPassword, c.prompt);
        // Both sides fall back to the same "(unset)" text, so an unset optional and a nullptr
        // expectation compare equal.
        EXPECT_EQ(r.options.password.value_or("(unset)"), c.password ? c.password : "(unset)");
        // The realm defaults to "Users" when -r is not given.
        EXPECT_EQ(*r.options.realm, "Users");
        EXPECT_EQ(r.options.logLevel, 3);  // without -L
    }
}

// The complaint shared by every bad -L value: too large, negative, signed, padded, empty or
// followed by other text.
const char kBadLevel[] = "Invalid log level: a number from 0 to 5\n";

// A usage error with these complaints, and no prompt before its text.
void expectUsage(const ParseResult& r, const std::string& out, const std::string& err) {
    // out is compared exactly and err is compared separately. In these cases a bad value's
    // complaint is in out and a getopt-style complaint is in err; err never holds both.
    EXPECT_EQ(r.action, Action::kUsage);
    // A usage error exits with status 2; version, help and kill exit with 0.
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    // Rows such as "-u bob -m ..." would otherwise prompt for a password, so this checks that a
    // usage error clears both prompt flags.
    EXPECT_FALSE(r.options.promptForPassword);
    EXPECT_FALSE(r.options.promptForProxyPassword);
}

TEST(ServiceOptions, IncompleteOrWrongOptionsAreAUsageError) {
    struct Case {
        std::vector<std::string> args;
        const char* out;
        const char* err;
    } cases[] = {
        {{"-h", "gw", "-p", "pw"}, "", ""},  // no pin
        {{"-h", "gw", "-m", kMd5}, "", ""},  // no credentials
        {{"-p", "pw", "-m", kMd5}, "", ""},  // no host
        {{"-u", "bob", "-m", kMd5}, "", ""},
        {{"-u", "bob", "-y", "proxy", "-s", "pu", "-m", kMd5}, "", ""},
        {{"-g"}, "", ""},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-z", "70000"}, "Invalid proxy port number\n", ""},
        {{"-z", "-5"}, "Invalid proxy port number\n", ""},
        {{"-z", "0"}, "Invalid proxy port number\n", ""},
        {{"-z", "3128x"}, "Invalid proxy port number\n", ""},
        {{"-z", ""}, "Invalid proxy port number\n", ""},
        {{"-P", "70000"}, "Invalid service port number\n", ""},
        {{"-P", "0"}, "Invalid service port number\n", ""},
        {{"-P", "+4242"}, "Invalid service port number\n", ""},
        {{"-P", "1023"}, "Service ports below 1024 are for root only\n", ""},
        // A log level is a number from 0 to 5, nothing else.
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-L", "9"}, kBadLevel, ""},
        {{"-L", "abc"}, kBadLevel, ""},
        {{"-L", "-1"}, kBadLevel, ""},
        {{"-L", "6"}, kBadLevel, ""},
        {{"-L", "3x"}, kBadLevel, ""},
        {{"-L", "+3"}, kBadLevel, ""},
        {{"-L", " 3"}, kBadLevel, ""},
        {{"-L", ""}, kBadLevel, ""},
        {{"-L", "9", "-K"}, kBadLevel, ""},
        {{"-m", "zz"}, "Invalid certificate hash: 32 or 64 hexadecimal digits\n", ""},
        {{"-m", kMd5.substr(1)}, "Invalid certificate hash: 32 or 64 hexadecimal digits\n", ""},
        {{"-m", kMd5 + "0"}, "Invalid certificate hash: 32 or 64 hexadecimal digits\n", ""},
        {{"-m", kMd5.substr(1) + "g"}, "Invalid certificate hash: 32 or 64 hexadecimal digits\n",
         ""},
        {{"-q"}, "", "qxsvc: unrecognized option '-q'\n"},
        {{"-q", "-v"}, "", "qxsvc: unrecognized option '-q'\n"},
        {{"-h"}, "", "qxsvc: option requires an argument -- 'h'\n"},
        {{"-x=1"}, "", "qxsvc: option '-x' doesn't allow an argument\n"},
        {{"-pr", "p"}, "",
         "qxsvc: option '-pr' is ambiguous; possibilities: '-proxy' '-proxy-port' "
         "'-proxy-user' '-proxy-pass' '-proxy-domain'\n"},
    };
    // Every row is a whole command line that must fail. The first rows lack a host, a pin or a
    // password, and each gets empty out and err.
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.args));
        expectUsage(parse(c.args), c.out, c.err);
    }
}

// Complete sign-in options with one thing wrong: a usage error that says
// what, where the program used to go on (and sign in around it, ask for a
// proxy password nothing used, or look up an empty name).
TEST(ServiceOptions, AStrayWordAnOrphanProxyOptionOrABadHostIsAUsageError) {
    // A complete client command line. With -u and no -p it would prompt, and expectUsage checks
    // that a rejected row does not.
    const std::vector<std::string> base = {"-h", "gw.test", "-u", "bob", "-m", kMd5};
    // The sentence that follows "The proxy option -s" or the list form "The proxy options -s, -d
    // and -z".
    const char kNeedsProxy[] = " needs -y: give the proxy's host with -y\n";
    const char kEmptyHost[] = "Invalid host given with -h: it is empty\n";
    // The message for a host with a blank or a port suffix. An empty host gets kEmptyHost instead.
    const char kBadHost[] =
        "Invalid host given with -h: not a host name (letters, digits, '-' and '.') or an IP "
        "address\n";
    const char kBadUrl[] =
        "Invalid sign-in URL given with -U: not a URL with a host name or an IP address, such as "
        "https://HOST/PATH\n";
    // more is appended to base. out and err are the exact expected texts.
    struct Case {
        std::vector<std::string> more;
        std::string out;
        std::string err;
    } cases[] = {
        {{"stray"}, "", "qxsvc: unexpected argument 'stray': neither an option nor an option's "
                        "value\n"},
        {{"stray", "-g"}, "", "qxsvc: unexpected argument 'stray': neither an option nor an "
                              "option's value\n"},
        {{"--", "-g"}, "", "qxsvc: unexpected argument '-g': neither an option nor an option's "
                           "value\n"},
        {{"\x1b]0;x\x07"}, "", "qxsvc: unexpected argument 7: neither an option nor an "
                               "option's value\n"},
        // Perhaps the rest of an unquoted password: not shown.
        {{"-p", "two", "words"}, "", "qxsvc: unexpected argument 9 (after a password, not "
                                     "shown): neither an option nor an option's value; quote a "
                                     "password that holds blanks\n"},
        {{"-s", "pu"}, std::string("The proxy option -s") + kNeedsProxy, ""},
        {{"-a", "ppw"}, std::string("The proxy option -a") + kNeedsProxy, ""},
        {{"-d", "D"}, std::string("The proxy option -d") + kNeedsProxy, ""},
        {{"-z", "3128"}, std::string("The proxy option -z") + kNeedsProxy, ""},
        {{"-z", "3128", "-s", "pu", "-d", "D"}, std::string("The proxy options -s, -d and -z") +
                                                    " need -y: give the proxy's host with -y\n", ""},
        {{"-h", ""}, kEmptyHost, ""},
        {{"-h", "gw test"}, kBadHost, ""},
        {{"-h", "gw.test:443"}, kBadHost, ""},
        {{"-y", ""}, "Invalid host given with -y: it is empty\n", ""},
        {{"-U", ""}, "Invalid sign-in URL given with -U: it is empty\n", ""},
        {{"-U", "not a url"}, kBadUrl, ""},
        {{"-U", "https://user@gw.test/"}, kBadUrl, ""},
    };
    // Each row starts again from a fresh copy of base, so no row carries over into the next.
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        SCOPED_TRACE(show(args));
        expectUsage(parse(args), c.out, c.err);
    }
    // What is still taken: a name, an address, a URL with a host.
    for (const std::vector<std::string>& more :
         std::vector<std::vector<std::string>>{{"-h", "198.18.10.2"},
                                               {"-h", "::1"},
                                               {"-U", "https://gw.test/realm"},
                                               {"-U", "gw.test"},
                                               {"-y", "10.0.0.1", "-s", "pu", "-a", "x"},
                                               {"-y", "proxy.test", "-z", "3128"}}) {
        // The same base with a value that must be accepted: an IPv4 or IPv6 address, a URL or bare
        // host for -U, and proxy options together with -y.
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        SCOPED_TRACE(show(args));
        // The streamed parse calls run only when the check fails, to show that row's messages.
        EXPECT_EQ(parse(args).action, Action::kRun) << parse(args).out << parse(args).err;
    }
}

// A proxy user without a proxy password: the password is asked for (after
// the user's, when that is asked for too), so it never has to be given on
// the command line.
TEST(ServiceOptions, TheProxyPasswordIsAskedForWithoutMinusA) {
    // prompt and proxyPrompt are the expected promptForPassword and promptForProxyPassword. Per
    // the rows, the proxy prompt is set only when -s is given and -a is not, and an empty -a also
    // counts as given.
    struct Case {
        std::vector<std::string> args;
        bool prompt, proxyPrompt;
    } cases[] = {
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-y", "proxy", "-s", "pu"}, false, true},
        {{"-h", "gw", "-u", "bob", "-m", kMd5, "-y", "proxy", "-s", "pu", "-d", "D"}, true, true},
        {{"-x", "-y", "proxy", "-z", "3128", "-s", "pu"}, false, true},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-y", "proxy", "-s", "pu", "-a", "ppw"}, false,
         false},
        {{"-h", "gw", "-p", "pw", "-m", kMd5, "-a", "", "-y", "proxy", "-s", "pu"}, false, false},
        {{"-h", "gw", "-u", "bob", "-m", kMd5, "-y", "proxy"}, true, false},
    };
    // Row three uses -x with no host or password. With -s and no -a, it still asks for the proxy
    // password.
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.args));
        ParseResult r = parse(c.args);
        ASSERT_EQ(r.action, Action::kRun) << r.err;
        EXPECT_EQ(r.options.promptForPassword, c.prompt);
        EXPECT_EQ(r.options.promptForProxyPassword, c.proxyPrompt);
    }
}

// Per the rows, the first of -v, --help or -K ends the parse, and later bad words such as -q are
// never seen. A bad value before it still makes a usage error, as -z 70000 does. --help is matched
// only in full.
TEST(ServiceOptions, VersionHelpAndKillEndTheParseWhereTheyStand) {
    struct Case {
        std::vector<std::string> args;
        Action action;
    } cases[] = {
        {{"-v"}, Action::kVersion},
        {{"-version"}, Action::kVersion},
        {{"--vers"}, Action::kVersion},
        {{"word", "-v"}, Action::kVersion},
        {{"-v", "-q"}, Action::kVersion},
        {{"-K"}, Action::kKill},
        {{"-Kill", "-v"}, Action::kKill},
        {{"-L", "5", "-K"}, Action::kKill},
        {{"-z", "70000", "-v"}, Action::kUsage},
        {{"--help"}, Action::kHelp},
        {{"-help", "-q"}, Action::kHelp},
        {{"-h", "gw", "--help", "-v"}, Action::kHelp},
        // Only in full: "-he" is still -h with the value "e".
        {{"--hel"}, Action::kUsage},
        {{"-p", "--help"}, Action::kUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.args));
        ParseResult r = parse(c.args);
        EXPECT_EQ(r.action, c.action);
        // Version, help and kill exit with 0, and only a usage error exits with 2.
        EXPECT_EQ(r.exitStatus, c.action == Action::kUsage ? 2 : 0);
    }
    // A level given before -K is still set.
    EXPECT_EQ(parse({"-L", "5", "-K"}).options.logLevel, 5);
}

// For a repeated option, the last value wins. For -x, words after it replace what it would read.
TEST(ServiceOptions, LaterOptionsOverrideEarlierOnes) {
    const std::vector<std::string> base = {"-p", "pw", "-m", kMd5};
    // Puts base after the given words, so base's -p and -m come last. The host and realm come only
    // from the given words.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.end(), base.begin(), base.end());
        return parse(more);
    };
    ParseResult r = with({"-h", "a", "-h", "b", "-r", "R1", "-realm", "R2"});
    EXPECT_EQ(*r.options.host, "b");
    EXPECT_EQ(*r.options.realm, "R2");
    // -x: host and pin come from the block unless given after it.
    r = parse({"-h", "a", "-x"});
    // "-h a" comes before -x, so the block's host replaces it: host is cleared and hostFromBlock
    // is set.
    ASSERT_EQ(r.action, Action::kRun);
    EXPECT_TRUE(r.options.readStdinBlock);
    EXPECT_TRUE(r.options.hostFromBlock);
    EXPECT_FALSE(r.options.host);
    EXPECT_EQ(r.options.pinSource, PinSource::kStdinBlock);
    // With -x and no -u, nothing asks for a password.
    EXPECT_FALSE(r.options.promptForPassword);
    // -h and -m after -x take back the host and the pin from the block.
    r = parse({"-x", "-h", "b", "-m", kMd5});
    EXPECT_FALSE(r.options.hostFromBlock);
    EXPECT_EQ(*r.options.host, "b");
    EXPECT_EQ(r.options.pinSource, PinSource::kArgument);
    // A cookie from the block replaces user and password: no prompt.
    r = parse({"-x", "-u", "bob"});
    // -u after -x still runs, and no prompt follows even without -p.
    EXPECT_EQ(r.action, Action::kRun);
    EXPECT_FALSE(r.options.promptForPassword);
    // The pin's source is the last that gave one.
    r = parse({"-h", "gw", "-p", "pw", "-m", kMd5, "-f", "cert.der"});
    // -f comes after -m, so the file becomes the pin's source and the earlier -m pin is cleared.
    EXPECT_EQ(r.options.pinSource, PinSource::kFile);
    EXPECT_EQ(r.options.certificateFile, "cert.der");
    EXPECT_FALSE(r.options.pin);
    r = parse({"-h", "gw", "-p", "pw", "-f", "cert.der", "-m", kMd5.substr(0, 31) + "F"});
    // -m comes after -f, so the pin comes from the argument again. Its trailing "F" is stored
    // lower-cased, as 31 digits plus "f".
    EXPECT_EQ(r.options.pinSource, PinSource::kArgument);
    EXPECT_EQ(*r.options.pin, kMd5.substr(0, 31) + "f");  // lower-cased
}

// Per the rows, a level may have a leading zero ("05" is 5) or be attached to the option ("-L5").
// It is 3 without -L, and the last -L wins.
TEST(ServiceOptions, LevelsAndPorts) {
    struct Case {
        std::vector<std::string> more;
        int level;
    } levels[] = {
        {{"-L", "4"}, 4}, {{"-L", "0"}, 0},           {{"-L", "05"}, 5},
        {{"-L5"}, 5},     {{}, 3},                    {{"-L", "2", "-L", "1"}, 1},
    };
    // Each level row is appended to a complete command line, so only the level differs.
    for (const Case& c : levels) {
        std::vector<std::string> args = {"-h", "gw", "-p", "pw", "-m", kMd5};
        args.insert(args.end(), c.more.begin(), c.more.end());
        SCOPED_TRACE(show(args));
        EXPECT_EQ(parse(args).options.logLevel, c.level);
    }
    // The same complete command line as above, followed by the port and proxy words in each run.
    const std::vector<std::string> base = {"-h", "gw", "-p", "pw", "-m", kMd5};
    // Appends more to base and passes root on to parse.
    auto run = [&](std::vector<std::string> more, bool root = false) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return parse(args, root);
    };
    // 4464 is at least 1024, so a non-root parse accepts it.
    ParseResult r = run({"-P", "4464"});
    EXPECT_EQ(r.options.servicePort, 4464);
    // Port 1023 is refused without root (see the usage-error test) but accepted with root set.
    r = run({"-P", "1023"}, true);
    EXPECT_EQ(r.action, Action::kRun);
    EXPECT_EQ(r.options.servicePort, 1023);
    // "03128" parses to 3128, while proxyPortText keeps the typed text.
    r = run({"-y", "10.77.0.1", "-z", "03128", "-s", "pu"});
    EXPECT_EQ(r.options.proxyPort, 3128);
    EXPECT_EQ(*r.options.proxyPortText, "03128");  // as typed
    EXPECT_EQ(*r.options.proxyUser, "pu");
    r = run({"-y", "px", "-s", "pu", "-z", "80", "-d", "D", "-a", "ppw", "-U", "https://gw/x"});
    EXPECT_EQ(*r.options.proxyUser, "pu");
    EXPECT_EQ(*r.options.proxyDomain, "D");
    EXPECT_EQ(*r.options.proxyPassword, "ppw");
    EXPECT_EQ(*r.options.signInUrl, "https://gw/x");
    // -y without -z keeps port 80 and leaves proxyPortText unset.
    r = run({"-y", "proxy"});
    EXPECT_EQ(r.options.proxyPort, 80);
    EXPECT_FALSE(r.options.proxyPortText);
}

// Secrets are given in four spellings: a separate value, a value attached to -a, a value inside
// the cluster -gp, and --proxy-pass=. -p and -a are given twice, so the last of each is kept.
TEST(ServiceOptions, PasswordsAreOverwrittenInTheArgumentVector) {
    // The password ends as P3 (after password1) and the proxy password as a-much-longer-one (after
    // PP2 and P4).
    const std::vector<std::string> args = {
        "qxsvc",           "-h", "gw", "-p", "password1",        "-aPP2", "-m", kMd5, "-gpP3",
        "--proxy-pass=P4", "-u", "pu", "-a", "a-much-longer-one", "-y", "px"};
    // In these rows each secret becomes at most three x's. password1 (9 characters) and PP2 become
    // "xxx", while P3 and P4 (2 characters) become "xx".
    const std::vector<std::string> wiped = {"qxsvc", "-h", "gw", "-p",    "xxx",
                                            "-axxx", "-m", kMd5, "-gpxx", "--proxy-pass=xx",
                                            "-u",    "pu", "-a", "xxx", "-y", "px"};
    // The words for the kernel's copy: each value the whole marker, before
    // the wipe as after it.
    std::string withMarkers;
    for (const char* w : {"qxsvc", "-h", "gw", "-p", "xxx", "-axxx", "-m", kMd5.c_str(),
                                 "-gpxxx", "--proxy-pass=xxx", "-u", "pu", "-a", "xxx", "-y", "px"})
        withMarkers += std::string(w) + '\0';
    // As the kernel lays the words out: the later words move up, the freed
    // bytes are zeros at the end (ps leaves them out; /proc/<pid>/cmdline
    // shows them, as long as the kernel shows this area).
    ArgumentArea area(args);
    // The argv points into one contiguous area, as the kernel lays it out.
    ParseResult r = parseServiceOptions((int)args.size(), area.argv.data(), false);
    ASSERT_EQ(r.action, Action::kRun);
    EXPECT_EQ(*r.options.password, "P3");
    EXPECT_EQ(*r.options.proxyPassword, "a-much-longer-one");
    // The area's length before the wipe. After the wipe, the shorter words plus trailing zeros
    // must still fill exactly this length.
    const size_t size = area.bytes.size();
    // The kernel's copy gets each secret as the full three-x marker, whatever its length. The text
    // is the same before and after the wipe.
    EXPECT_EQ(wordsWithMarkers(area.argc(), area.argv.data(), r.secrets), withMarkers);
    wipeSecrets((int)args.size(), area.argv.data(), r.secrets);
    EXPECT_EQ(wordsWithMarkers(area.argc(), area.argv.data(), r.secrets), withMarkers);
    std::string expected;
    for (const std::string& w : wiped)
        expected += w + "0";
    // The bytes freed by the shortened words become zeros at the end of the area, shown as '0' by
    // shown().
    expected += std::string(size - expected.size(), '0');
    EXPECT_EQ(area.shown(), expected);
    // argv is read back after the wipe, so its pointers must follow the words that moved up.
    std::vector<std::string> after(area.argv.begin(), area.argv.end() - 1);
    EXPECT_EQ(after, wiped);

    // Words apart (a vector someone made): each value in place.
    std::vector<std::vector<char>> storage;
    // Each word has its own buffer here, so words cannot move. A wiped value is overwritten in
    // place instead.
    for (const std::string& a : args)
        storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (std::vector<char>& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    r = parseServiceOptions((int)args.size(), argv.data(), false);
    wipeSecrets((int)args.size(), argv.data(), r.secrets);
    after.assign(argv.begin(), argv.end() - 1);
    EXPECT_EQ(after, wiped);
    // Word 4 was "password1" plus its ending zero, 10 bytes. It becomes "xxx" followed by seven
    // zeros, still 10 bytes.
    EXPECT_EQ(std::string(storage[4].begin(), storage[4].end()),
              std::string("xxx\0\0\0\0\0\0\0", 10));

    // The options keep their copies until they are wiped.
    EXPECT_EQ(*r.options.password, "P3");
    // ParseResult's option copies of the secrets outlive the argv wipe and are cleared only by
    // this call.
    r.options.wipeSecrets();
    EXPECT_FALSE(r.options.password);
    EXPECT_FALSE(r.options.proxyPassword);
}

// normalizePin takes 32 or 64 hexadecimal digits of either case and writes them lower-cased.
TEST(ServiceOptions, PinsOfEitherCase) {
    std::string pin;
    // The upper-case half of this pin comes back lower-cased, equal to kMd5.
    EXPECT_TRUE(normalizePin("0123456789ABCDEF0123456789abcdef", &pin));
    EXPECT_EQ(pin, kMd5);
    EXPECT_TRUE(normalizePin(kSha256, &pin));
    EXPECT_EQ(pin, kSha256);
    // Each of these fails: an empty string, a wrong length, a blank at either end, non-hex
    // letters, or zero bytes.
    for (const std::string& bad :
         {std::string(""), kMd5.substr(2), kMd5 + "00", kMd5 + " ", " " + kMd5.substr(1),
          kSha256 + "0", std::string(32, 'g'), std::string(32, '\0')})
        EXPECT_FALSE(normalizePin(bad, &pin)) << bad;
}

TEST(ServiceTexts, UsageAndVersionAreTheProgramsOwn) {
    // The given program path appears in each usage example.
    std::string usage = usageText("/opt/qxsvc");
    // rfind from position 0 returning 0 means the text starts with this block.
    EXPECT_EQ(usage.rfind("\nUsage examples:\n\t/opt/qxsvc -h host -u user -p passwd -f cert_file "
                          "[-r realm] [-L log_level] [-g] [-U sign_in_url] [-y proxy] "
                          "[-z proxy_port] [-s proxy_user] [-a proxy_password] [-d proxy_domain]"
                          "\n\t/opt/qxsvc -v\n\t/opt/qxsvc -K\n\nSignin Options:\n",
                          0),
              0u);
    // -K stops only the caller's own; -x is listed.
    EXPECT_NE(usage.find("\t-K, -Kill: \t\tStop your own qxsvc services and Java user interface "
                         "(root: every qxsvc)\n\n"),
              std::string::npos);
    // The old "Kill all" wording is gone, because -K stops only the caller's own services.
    EXPECT_EQ(usage.find("Kill all"), std::string::npos);
    EXPECT_NE(usage.find("\n\t-x: \t\t\tRead the VRX host, session cookie and certificate hash "
                         "from standard input\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\t-a, -proxy-pass: \tProxy server password (asked for when -s is given "
                         "without it)\n"),
              std::string::npos);
    // The usage text ends with an empty line.
    EXPECT_EQ(usage.substr(usage.size() - 2), "\n\n");
    std::string version = versionText();
    // The version text must start with this line.
    EXPECT_EQ(version.rfind("Corvane Quexa Server for Linux.\nVersion         : ", 0), 0u);
    EXPECT_NE(version.find("\nRelease Version : "), std::string::npos);
    EXPECT_NE(version.find("\nBuild Date/time : "), std::string::npos);
    // The last line of the version text ends with a blank and then a newline.
    EXPECT_EQ(version.substr(version.size() - 2), " \n");
}

}  // namespace
}  // namespace qxsvc
