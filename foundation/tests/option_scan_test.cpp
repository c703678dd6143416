// The option scanner against the C library's own getopt_long_only: for
// every command line of the table both must find the same options with the
// same values, and the same first complaint.
#include "foundation/option_scan.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A table with what makes getopt_long_only subtle: long names that share
// prefixes, a one-letter long name, letters that also start long names.
constexpr DsOptionSpec kSpecs[] = {
    {"host", 'h', true},         {"username", 'u', true},  {"password", 'p', true},
    {"Port", 'P', true},         {"x", 'x', false},        {"version", 'v', false},
    {"log-level", 'L', true},    {"Kill", 'K', false},     {"proxy", 'y', true},
    {"proxy-port", 'z', true},   {"proxy-user", 's', true}, {"proxy-pass", 'a', true},
    {"upload-log", 'g', false},  {"Url", 'U', true},
};
constexpr size_t kSpecCount = sizeof kSpecs / sizeof kSpecs[0];

// One found option as "h=value", "x", or "?" followed by the complaint.
std::vector<std::string> scanWithOurs(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    DsOptionScanner scanner((int)args.size(), argv.data(), kSpecs, kSpecCount);
    std::vector<std::string> found;
    DsOptionEvent e;
    while (scanner.next(&e)) {
        if (e.letter == 0) {
            found.push_back("?" + e.error);
            continue;
        }
        std::string item(1, e.letter);
        if (e.value) {
            item += "=" + std::string(e.value);
            // The value's place is where it lies in the vector.
            EXPECT_EQ(e.value, argv[e.valueArg] + e.valueOffset) << item;
        }
        found.push_back(item);
    }
    return found;
}

// The same through getopt_long_only on a copy of the vector, up to its
// first complaint (captured from standard error).
std::vector<std::string> scanWithLibc(const std::vector<std::string>& args) {
    std::vector<std::vector<char>> storage;
    for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (std::vector<char>& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<struct option> longs;
    std::string optstring;
    for (const DsOptionSpec& s : kSpecs) {
        longs.push_back({s.name, s.takesValue ? required_argument : no_argument, nullptr,
                         s.letter});
        optstring += s.letter;
        if (s.takesValue) optstring += ':';
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    fflush(stderr);
    FILE* capture = tmpfile();
    int savedErr = dup(2);
    dup2(fileno(capture), 2);
    std::vector<std::string> found;
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt_long_only((int)args.size(), argv.data(), optstring.c_str(), longs.data(),
                                 nullptr)) != -1) {
        if (c == '?') {
            found.push_back("?");
            break;
        }
        std::string item(1, (char)c);
        if (optarg) item += "=" + std::string(optarg);
        found.push_back(item);
    }
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    if (!found.empty() && found.back() == "?") {
        rewind(capture);
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf, capture);
        found.back() += std::string(buf, n);
    }
    fclose(capture);
    return found;
}

TEST(DsOptionScanner, ReadsEveryCommandLineAsGetoptLongOnlyDoes) {
    unsetenv("POSIXLY_CORRECT");
    const std::vector<std::vector<std::string>> cases = {
        {"qxsvc"},
        {"qxsvc", "-h", "gw", "-u", "bob", "-p", "pw", "-m", "abc"},
        {"qxsvc", "-host", "gw", "--username=bob", "-password=pw"},
        {"qxsvc", "-hgw", "-ubob"},           // values glued to letters
        {"qxsvc", "-ho", "gw"},               // a prefix of "host"
        {"qxsvc", "-hx", "gw"},               // no long name: -h with "x"
        {"qxsvc", "-h=gw"},                   // "h" as a prefix of "host"
        {"qxsvc", "-vers"},                   // unique prefix
        {"qxsvc", "--vers"},
        {"qxsvc", "-v"},
        {"qxsvc", "-xv"},                     // two flags in one word
        {"qxsvc", "-gx", "-K"},
        {"qxsvc", "-gpsecret"},               // flag, then a letter taking the rest
        {"qxsvc", "-pr", "x"},                // ambiguous: proxy*
        {"qxsvc", "--pr", "x"},
        {"qxsvc", "-proxy", "p", "-proxy-port", "03128"},
        {"qxsvc", "-po"},                     // no long name: -p with "o"
        {"qxsvc", "-q"},                      // unknown letter
        {"qxsvc", "-gq"},                     // unknown letter after a flag
        {"qxsvc", "--q"},
        {"qxsvc", "-:"},
        {"qxsvc", "-x=1"},                    // a flag given a value
        {"qxsvc", "--Kill=now"},
        {"qxsvc", "-h"},                      // values missing
        {"qxsvc", "-host"},
        {"qxsvc", "--host"},
        {"qxsvc", "-g", "-L"},
        {"qxsvc", "word", "-h", "gw", "other", "-v"},  // words that are no options
        {"qxsvc", "-", "-h", "gw"},
        {"qxsvc", "-h", "gw", "--", "-v"},    // "--" ends the options
        {"qxsvc", "-h", "-v"},                // a value that looks like an option
        {"qxsvc", "-p", ""},                  // an empty value
        {"qxsvc", "--=x"},                    // an empty name
        {"qxsvc", "-=x"},
        {"qxsvc", "---h"},
        {"qxsvc", "-Url", "https://gw/", "-U", "u"},
        {"qxsvc", "-Port=70000", "-P80", "-L9", "-log-level", "-1"},
        {"qxsvc", "-upload-log", "-upload"},
        {"qxsvc", "-u"},                      // "u" is both a letter and a prefix
        {"qxsvc", "-usr"},                    // no long name: -u with "sr"
    };
    for (const std::vector<std::string>& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        EXPECT_EQ(scanWithOurs(args), scanWithLibc(args));
    }
}

TEST(DsOptionScanner, ReportsValuesAndComplaintsAsGetoptPrintsThem) {
    using V = std::vector<std::string>;
    EXPECT_EQ(scanWithOurs({"qxsvc", "-hgw", "-vers"}), (V{"h=gw", "v"}));
    EXPECT_EQ(scanWithOurs({"qxsvc", "-pr", "x"}),
              (V{"?qxsvc: option '-pr' is ambiguous; possibilities: '-proxy' '-proxy-port' "
                 "'-proxy-user' '-proxy-pass'\n"}));
    EXPECT_EQ(scanWithOurs({"qxsvc", "-q"}), (V{"?qxsvc: unrecognized option '-q'\n"}));
    EXPECT_EQ(scanWithOurs({"qxsvc", "-gq"}), (V{"g", "?qxsvc: invalid option -- 'q'\n"}));
    EXPECT_EQ(scanWithOurs({"qxsvc", "-g", "-h"}),
              (V{"g", "?qxsvc: option requires an argument -- 'h'\n"}));
}

TEST(DsOptionScanner, LeavesTheVectorAsItWas) {
    const char* argv[] = {"qxsvc", "word", "-h", "gw", "more", "-v", nullptr};
    const char* copy[7];
    memcpy(copy, argv, sizeof argv);
    DsOptionScanner scanner(6, argv, kSpecs, kSpecCount);
    DsOptionEvent e;
    std::string letters;
    while (scanner.next(&e)) letters += e.letter;
    EXPECT_EQ(letters, "hv");
    EXPECT_EQ(memcmp(copy, argv, sizeof argv), 0);
}

// The words that are neither options nor values, wherever they stand,
// also after "--"; "-" alone is a word too.
TEST(DsOptionScanner, NamesTheStrayWords) {
    struct Case {
        std::vector<const char*> args;
        std::vector<int> stray;
    } cases[] = {
        {{"qxsvc", "-h", "gw", "-g"}, {}},
        {{"qxsvc", "-h", "gw", "stray"}, {3}},
        {{"qxsvc", "word", "-hgw", "-", "-g", "more"}, {1, 3, 5}},
        {{"qxsvc", "-h", "gw", "--", "-g", "x"}, {4, 5}},
        {{"qxsvc", "-p", "two words", "-x"}, {}},
    };
    for (Case& c : cases) {
        const int argc = (int)c.args.size();
        c.args.push_back(nullptr);
        DsOptionScanner scanner(argc, c.args.data(), kSpecs, kSpecCount);
        DsOptionEvent e;
        while (scanner.next(&e)) EXPECT_NE(e.letter, 0) << e.error;
        EXPECT_EQ(scanner.strayWords(), c.stray) << c.args[1];
    }
}

// A name taken only in full ("--help") changes nothing else: its letter is
// no short option and it shortens no other name's prefixes.
TEST(DsOptionScanner, AWholeNameOnlyOptionIsTakenOnlyInFull) {
    const DsOptionSpec specs[] = {{"host", 'h', true}, {"password", 'p', true},
                                  {"help", 'H', false, true}};
    auto scan = [&](std::vector<const char*> args) {
        args.push_back(nullptr);
        DsOptionScanner scanner((int)args.size() - 1, args.data(), specs, 3);
        std::string found;
        DsOptionEvent e;
        while (scanner.next(&e)) {
            found += e.letter ? std::string(1, e.letter) : "?" + e.error;
            if (e.value) found += "=" + std::string(e.value);
            found += " ";
        }
        return found;
    };
    EXPECT_EQ(scan({"qxsvc", "--help"}), "H ");
    EXPECT_EQ(scan({"qxsvc", "-help", "-h", "gw"}), "H h=gw ");
    EXPECT_EQ(scan({"qxsvc", "-he"}), "h=e ");
    EXPECT_EQ(scan({"qxsvc", "--h", "gw"}), "h=gw ");
    EXPECT_EQ(scan({"qxsvc", "-p", "--help"}), "p=--help ");
    EXPECT_EQ(scan({"qxsvc", "--hel"}), "?qxsvc: unrecognized option '--hel'\n ");
    EXPECT_EQ(scan({"qxsvc", "--help=1"}), "?qxsvc: unrecognized option '--help=1'\n ");
    EXPECT_EQ(scan({"qxsvc", "-help=1"}), "h=elp=1 ");
    EXPECT_EQ(scan({"qxsvc", "-H"}), "?qxsvc: unrecognized option '-H'\n ");
}

}  // namespace
