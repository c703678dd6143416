// The argument vectors of the JNI entry points, their trace, and the choice
// of the service program.
#include "controller/jni_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/tests/log_test_util.h"
#include "tests/support/require.h"

namespace {

using Strings = std::vector<std::string>;

// Fixed order: program, -h, -u and -p, then -r, -f, -l, -L, -n, -t and -U, then the proxy options
// -y, -z, -s, -a and -d. The proxy options appear only when a proxy host is set, so a port and
// user without a host add nothing. A host without a port adds -y but no -z.
TEST(JniArgs, MainVectors) {
    struct Row {
        const char* what;
        QxuiMainArgs args;
        Strings expected;
    };
    QxuiMainArgs minimal;
    minimal.home = "/h";
    minimal.host = "gw";
    minimal.user = "u";
    minimal.password = "p";

    QxuiMainArgs every = minimal;
    every.realm = "Users";
    every.certFile = "gw.der";
    every.logLevel = "3";
    every.svcLogLevel = "4";
    every.proxy = "px";
    every.proxyPort = "3128";
    every.proxyUser = "pu";
    every.proxyPassword = "ppw";
    every.proxyDomain = "D";
    every.connectScript = "start.sh";
    every.disconnectScript = "end.sh";
    every.signInUrl = "https://gw/x";

    QxuiMainArgs portNoHost = minimal;
    portNoHost.proxyPort = "3128";
    portNoHost.proxyUser = "pu";

    QxuiMainArgs hostNoPort = minimal;
    hostNoPort.proxy = "px";
    hostNoPort.proxyPassword = "ppw";

    Row const rows[] = {
        {"home, host, user and password", minimal,
         {"/svc", "-h", "gw", "-u", "u", "-p", "p"}},
        {"every argument", every,
         {"/svc", "-h", "gw", "-u", "u", "-p", "p", "-r", "Users", "-f", "gw.der", "-l", "3",
          "-L", "4", "-n", "start.sh", "-t", "end.sh", "-U", "https://gw/x", "-y", "px", "-z",
          "3128", "-s", "pu", "-a", "ppw", "-d", "D"}},
        {"proxy port without host: no proxy options", portNoHost,
         {"/svc", "-h", "gw", "-u", "u", "-p", "p"}},
        {"proxy host without port", hostNoPort,
         {"/svc", "-h", "gw", "-u", "u", "-p", "p", "-y", "px", "-a", "ppw"}},
    };
    // entries() and argv() must agree word for word, and argv ends in a null pointer as execv
    // needs.
    for (auto const& r : rows) {
        QxuiArgv v = qxuiBuildMainArgv("/svc", r.args);
        EXPECT_EQ(v.entries(), r.expected) << r.what;
        char** argv = v.argv();
        for (size_t i = 0; i < r.expected.size(); ++i)
            EXPECT_EQ(r.expected[i], argv[i]) << r.what;
        EXPECT_EQ(argv[r.expected.size()], nullptr) << r.what;
    }
}

// The stdin vector carries no host, user or password words, and it always ends in -x. The trace
// brackets each word, shows the proxy password as ***, and ends with "indx = " and the entry count
// minus two: 20 words give 18, and the two of "only home" give 0.
TEST(JniArgs, StdinVectorsAndTheirTrace) {
    struct Row {
        const char* what;
        QxuiStdinArgs args;
        Strings expected;
        const char* trace;
    };
    QxuiStdinArgs onlyHome;
    onlyHome.home = "/h";

    QxuiStdinArgs every = onlyHome;
    every.logLevel = "3";
    every.svcLogLevel = "5";
    every.proxy = "px";
    every.proxyPort = "8080";
    every.proxyUser = "pu";
    every.proxyPassword = "secret";
    every.proxyDomain = "D";
    every.connectScript = "s";
    every.disconnectScript = "e";

    QxuiStdinArgs hostile = onlyHome;
    hostile.connectScript = "s\x1b]0;t\x07\n";

    QxuiStdinArgs hostNoPort = onlyHome;
    hostNoPort.proxy = "px";
    hostNoPort.proxyPassword = "secret";

    Row const rows[] = {
        {"only home", onlyHome, {"/svc", "-x"}, "[>/svc<] [>-x<] indx = 0 \n"},
        {"every argument", every,
         {"/svc", "-l", "3", "-L", "5", "-n", "s", "-t", "e", "-y", "px", "-z", "8080", "-s",
          "pu", "-a", "secret", "-d", "D", "-x"},
         "[>/svc<] [>-l<] [>3<] [>-L<] [>5<] [>-n<] [>s<] [>-t<] [>e<] [>-y<] [>px<] [>-z<] "
         "[>8080<] [>-s<] [>pu<] [>-a<] [>***<] [>-d<] [>D<] [>-x<] indx = 18 \n"},
        // The controller takes port 80 for it, as qxuiMain's vector does.
        {"proxy host without port", hostNoPort, {"/svc", "-y", "px", "-a", "secret", "-x"},
         "[>/svc<] [>-y<] [>px<] [>-a<] [>***<] [>-x<] indx = 4 \n"},
        // The words are the caller's text: printed escaped.
        {"a terminal sequence in a word", hostile, {"/svc", "-n", "s\x1b]0;t\x07\n", "-x"},
         "[>/svc<] [>-n<] [>s\\x1b]0;t\\x07\\x0a<] [>-x<] indx = 2 \n"},
    };
    // Each row checks the words, the trace text, and that the password never shows in the trace.
    for (auto const& r : rows) {
        QxuiArgv v = qxuiBuildStdinArgv("/svc", r.args);
        EXPECT_EQ(v.entries(), r.expected) << r.what;
        EXPECT_EQ(qxuiArgvTrace(v), r.trace) << r.what;
        EXPECT_EQ(qxuiArgvTrace(v).find("secret"), std::string::npos) << r.what;
    }
}

// Accepts only bytes below 0x80 other than NUL: the empty text and DEL (0x7f) pass, while any byte
// of 0x80 or more, or an embedded NUL, fails.
TEST(JniArgs, OnlyAsciiCookiesAndPinsReachJava) {
    struct Row {
        std::string text;
        bool ok;
    } const rows[] = {
        {"DSID=0123abcd; path=/; secure", true},
        {"", true},
        {std::string(1, '\x7f'), true},
        {"DSID=caf\xc3\xa9", false},          // UTF-8 beyond ASCII
        {"DSID=\xff", false},                 // not UTF-8 at all
        {std::string("DS\0ID", 5), false},    // an embedded NUL
    };
    // The NUL row is built with an explicit length of 5, so the NUL stays inside the string.
    for (auto const& r : rows)
        EXPECT_EQ(qxuiIsAsciiText(r.text), r.ok) << r.text;
}

class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // chown to uid 0 and set-uid bits on another owner's file need an effective uid of 0.
        QX_SKIP_UNLESS(geteuid() == 0, "making root-owned set-uid files needs root");
        ASSERT_FALSE(dir.path().empty());
        cwd = dir / "cwd";
        home = dir / "home";
        // cwd and home/.corvane_networks/quexa are the two places the search looks before the
        // installed path.
        ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home + "/.corvane_networks").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/.corvane_networks/quexa").c_str(), 0700), 0);
    }
    // A file with this owner and mode (set after chown, which clears set-uid).
    void plant(std::string const& path, uid_t uid, mode_t mode) {
        // This creates an empty file, or empties one left by an earlier row.
        fclose(fopen(path.c_str(), "w"));
        ASSERT_EQ(chown(path.c_str(), uid, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string inCwd() const { return cwd + "/qxsvc"; }
    std::string inHome() const { return home + "/.corvane_networks/quexa/qxsvc"; }

    TempDir dir;
    std::string cwd, home;
};

// Trusted means all of these: a regular file owned by root with set-uid and no group or world
// write bit. Read bits don't matter, so 4711 passes. exists reports whether the path is there,
// even when it is untrusted.
TEST_F(ServiceProgram, OnlyRootOwnedSetUidFilesWritableByNobodyElseAreTrusted) {
    struct Row {
        const char* what;
        uid_t uid;
        mode_t mode;
        bool trusted;
    } const rows[] = {
        {"root, set-uid, 4755", 0, 04755, true},
        {"root, set-uid, 4711", 0, 04711, true},
        {"root without set-uid", 0, 0755, false},
        {"root, set-uid, group-writable", 0, 04775, false},
        {"root, set-uid, world-writable", 0, 04757, false},
        {"a user's set-uid copy", 65534, 04755, false},
    };
    for (auto const& r : rows) {
        plant(inCwd(), r.uid, r.mode);
        bool exists = false;
        EXPECT_EQ(qxuiIsTrustedServiceProgram(inCwd(), &exists), r.trusted) << r.what;
        EXPECT_TRUE(exists) << r.what;
        unlink(inCwd().c_str());
    }
    // exists starts true so the call is seen to set it false for a missing file.
    bool exists = true;
    EXPECT_FALSE(qxuiIsTrustedServiceProgram(inCwd(), &exists));
    EXPECT_FALSE(exists);
    // A link to a trusted program is not one: its target can change under us.
    plant(inHome(), 0, 04755);
    ASSERT_EQ(symlink(inHome().c_str(), inCwd().c_str()), 0);
    EXPECT_FALSE(qxuiIsTrustedServiceProgram(inCwd(), &exists));
    // A directory with the same mode bits is refused.
    ASSERT_EQ(mkdir((cwd + "/dir").c_str(), 04755), 0);
    EXPECT_FALSE(qxuiIsTrustedServiceProgram(cwd + "/dir", &exists)) << "a directory";
}

// The search looks in the working directory, then home/.corvane_networks/quexa, and falls back to
// /usr/local/qx/qxsvc. Each step is written to the trace.
TEST_F(ServiceProgram, SearchOrderAndWhatItPrints) {
    std::string trace;
    // Nothing anywhere: the installed path, whether or not it exists.
    EXPECT_EQ(qxuiFindServiceProgram(cwd.c_str(), home.c_str(), &trace), "/usr/local/qx/qxsvc");
    EXPECT_EQ(trace, "Searching for qxsvc in current working directory\n"
                     "Searching for qxsvc in " + home + "/.corvane_networks/quexa\n"
                     "Using /usr/local/qx/qxsvc\n done.\n");

    // A planted copy in the working directory and in home is never chosen.
    plant(inCwd(), 65534, 0755);
    // Both copies are untrusted: the first lacks set-uid and both belong to a non-root owner.
    plant(inHome(), 65534, 04755);
    trace.clear();
    EXPECT_EQ(qxuiFindServiceProgram(cwd.c_str(), home.c_str(), &trace), "/usr/local/qx/qxsvc");
    EXPECT_NE(trace.find("current working directory skipped: not a root-owned set-uid "
                         "program\n"),
              std::string::npos);
    // After the skip in home comes "Using" straight away, so the fallback is named at once.
    EXPECT_NE(trace.find("quexa skipped: not a root-owned set-uid program\nUsing"),
              std::string::npos);

    // A trusted program under home.
    plant(inHome(), 0, 04755);
    trace.clear();
    // Only the working directory's copy is untrusted now, so the search reaches home and takes its
    // copy.
    EXPECT_EQ(qxuiFindServiceProgram(cwd.c_str(), home.c_str(), &trace), inHome());
    EXPECT_EQ(trace.substr(trace.size() - 7), " done.\n");

    // The working directory comes first.
    plant(inCwd(), 0, 04755);
    trace.clear();
    // A trusted copy in the working directory ends the search after one trace line; home is not
    // looked at.
    EXPECT_EQ(qxuiFindServiceProgram(cwd.c_str(), home.c_str(), &trace), inCwd());
    EXPECT_EQ(trace, "Searching for qxsvc in current working directory done\n");

    // An unreadable working directory is skipped.
    trace.clear();
    // A null working directory adds no trace line for it at all.
    EXPECT_EQ(qxuiFindServiceProgram(nullptr, home.c_str(), &trace), inHome());
    EXPECT_EQ(trace.find("current working directory"), std::string::npos);

    // A home from outside (the caller's HOME) is printed escaped.
    trace.clear();
    // Control and non-ASCII bytes in home are printed as \xNN, each byte of \xc2\x9b separately,
    // so the trace can't send terminal sequences.
    const std::string odd = dir / "h\x1b]0;t\x07\xc2\x9b";
    EXPECT_EQ(qxuiFindServiceProgram(nullptr, odd.c_str(), &trace), "/usr/local/qx/qxsvc");
    EXPECT_EQ(trace, "Searching for qxsvc in " + dir.path() +
                         "/h\\x1b]0;t\\x07\\xc2\\x9b/.corvane_networks/quexa\n"
                         "Using /usr/local/qx/qxsvc\n done.\n");
}

}  // namespace
