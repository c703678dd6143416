// Tests of the logging library on real files in temporary directories:
// line format, level words, limits, opening, re-opening and rotation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/tests/log_test_util.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/require.h"

namespace {

constexpr long long kSecond = 1767323045;  // 2026-01-02 03:04:05 UTC

std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        TestClock::install(kSecond, 6007);
        log = DSLogCreate("Corvane Networks", "Quexa", "/opt/qx/qxtest");
        ASSERT_NE(log, nullptr);
        DSLogSetLevel(log, 100);
        out = dir / "out.txt";
        DSLogSetFileDescriptor(log, open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    }
    void TearDown() override {
        DSLogSetFileDescriptor(log, 2);
        DSLogDeallocate(log);
        DSLogSetClockForTesting(nullptr);
    }
    // The log, opened as a real file under the temporary directory.
    void openInDir(const char* sub = "logs") {
        DSLogSetFileDescriptor(log, 2);
        DSLogSetLogDir(log, (dir.path() + "/" + sub).c_str());
        ASSERT_GT(DSLogOpenWithBaseDir(log, false), 2);
    }
    std::string livePath() { return dir.path() + "/logs/qxtest.log"; }
    std::string oldPath() { return dir.path() + "/logs/qxtest.old"; }

    TempDir dir;
    DSLog* log = nullptr;
    std::string out;
};

TEST_F(LogTest, NoDefaultLogWritesNothing) {
    EXPECT_EQ(DSLogGetDefault(), nullptr);
    EXPECT_EQ(DSLogWriteFormat(DSLogGetDefault(), "t", 10, __FILE__, __LINE__, "x"), 0);
    DS_LOG("t", 10, "x %d", 1);
    EXPECT_FALSE(DSLogWouldWrite(nullptr, 0));
    EXPECT_EQ(DSLogGetLevel(nullptr), 0);
    EXPECT_EQ(DSLogOpen(nullptr), -1);
}

TEST_F(LogTest, GoldenLinesForFormatFlags) {
    const std::string pidTid = "qxtest[p" + std::to_string(getpid()) + ".t" +
                               std::to_string(gettid()) + "] ";
    struct Case {
        int flags;
        const char* tag;
        const char* file;
        int line;
        std::string expected;
    } cases[] = {
        {0, "dsio", "/src/a/loop.cpp", 42, "dsio.info hello 7\n"},
        {kDSLogThreadIdentifierFormatFlag | kDSLogReservedFormatFlag, "dsio", nullptr, 0,
         "dsio.info hello 7\n"},
        {kDSLogTimestampFormatFlag, "dsio", nullptr, 0, "20260102030405.006007 dsio.info hello 7\n"},
        {kDSLogIsoTimestampFormatFlag, "dsio", nullptr, 0,
         "2026-01-02 03:04:05.006 dsio.info hello 7\n"},
        {kDSLogTimestampFormatFlag | kDSLogIsoTimestampFormatFlag, "dsio", nullptr, 0,
         "20260102030405.006007 dsio.info hello 7\n"},
        {kDSLogProcessIdentifierFormatFlag, "dsio", nullptr, 0, pidTid + "dsio.info hello 7\n"},
        {kDSLogSourceFormatFlag, "dsio", "/src/a/loop.cpp", 42, "dsio.info hello 7 (loop.cpp:42)\n"},
        {kDSLogSourceFormatFlag, "dsio", "loop.cpp", 9, "dsio.info hello 7 (loop.cpp:9)\n"},
        {kDSLogSourceFormatFlag, "dsio", nullptr, 42, "dsio.info hello 7\n"},
        {kDSLogSourceFormatFlag, "dsio", "/src/a/loop.cpp", 0, "dsio.info hello 7\n"},
        {0, nullptr, nullptr, 0, "info hello 7\n"},
        {kDSLogAllFormatFlags, "dsio", "/src/a/loop.cpp", 42,
         "20260102030405.006007 " + pidTid + "dsio.info hello 7 (loop.cpp:42)\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ftruncate(DSLogGetFileDescriptor(log), 0), 0);
        DSLogSetFormatFlags(log, c.flags);
        EXPECT_EQ(DSLogWriteFormat(log, c.tag, 30, c.file, c.line, "hello %d", 7), 1);
        EXPECT_EQ(readFile(out), c.expected) << "flags " << c.flags;
    }
}

TEST_F(LogTest, CompactStampsGiveTheMicrosecondsInSixDigits) {
    struct Case {
        long micros;
        const char* stamp;
    } cases[] = {{0, "20260102030405.000000"},      {7, "20260102030405.000007"},
                 {6007, "20260102030405.006007"},   {89699, "20260102030405.089699"},
                 {99999, "20260102030405.099999"},  {100000, "20260102030405.100000"},
                 {999999, "20260102030405.999999"}};
    DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag);
    std::string expected;
    for (const Case& c : cases) {
        TestClock::micros = c.micros;
        EXPECT_EQ(DSLogWriteFormat(log, "t", 30, nullptr, 0, "m"), 1);
        expected += std::string(c.stamp) + " t.info m\n";
    }
    // Written in time order, the lines also sort in that order.
    EXPECT_EQ(readFile(out), expected);
}

TEST_F(LogTest, LevelWordsAtTheBoundaries) {
    struct Case {
        int level;
        const char* word;
    } cases[] = {{-3, "panic"}, {0, "panic"},  {1, "error"},  {10, "error"}, {11, "warn"},
                 {20, "warn"},  {21, "info"},  {30, "info"},  {31, "debug"}, {40, "debug"},
                 {41, "para"},  {50, "para"},  {51, "debug0"}, {55, "debug4"}};
    DSLogSetFormatFlags(log, 0);
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_EQ(DSLogWriteFormat(log, "t", c.level, nullptr, 0, "m"), 1);
        expected += std::string("t.") + c.word + " m\n";
    }
    EXPECT_EQ(readFile(out), expected);
}

TEST_F(LogTest, ThresholdAndEnabledFlag) {
    DSLogSetFormatFlags(log, 0);
    DSLogSetLevel(log, 30);
    EXPECT_TRUE(DSLogWouldWrite(log, 30));
    EXPECT_FALSE(DSLogWouldWrite(log, 31));
    EXPECT_EQ(DSLogWriteFormat(log, "t", 31, nullptr, 0, "hidden"), 0);
    EXPECT_EQ(DSLogWriteFormat(log, "t", 30, nullptr, 0, "shown"), 1);
    DSLogSetEnabled(log, 0);
    EXPECT_FALSE(DSLogWouldWrite(log, 0));
    EXPECT_EQ(DSLogWriteFormat(log, "t", 0, nullptr, 0, "hidden"), 0);
    EXPECT_EQ(readFile(out), "t.info shown\n");
}

TEST_F(LogTest, AMarkedLevelIsWrittenAtEveryThresholdWithItsOwnWord) {
    DSLogSetFormatFlags(log, 0);
    DSLogSetLevel(log, 0);  // the service's before a user interface sets one
    EXPECT_FALSE(DSLogWouldWrite(log, 30));
    EXPECT_TRUE(DSLogWouldWrite(log, kDSLogAlways));
    EXPECT_EQ(DSLogWriteFormat(log, "t", kDSLogAlways, nullptr, 0, "given back"), 1);
    EXPECT_EQ(DSLogWriteFormat(log, "t", DSLogAlways(20), nullptr, 0, "left alone"), 1);
    EXPECT_EQ(DSLogWriteFormat(log, "t", 30, nullptr, 0, "hidden"), 0);
    // The more severe of two levels keeps the mark of either.
    EXPECT_EQ(DSLogMoreSevere(kDSLogAlways, 20), DSLogAlways(20));
    EXPECT_EQ(DSLogMoreSevere(40, 20), 20);
    EXPECT_EQ(DSLogMoreSevere(DSLogAlways(10), 20), DSLogAlways(10));
    // A disabled log writes nothing, marked or not.
    DSLogSetEnabled(log, 0);
    EXPECT_EQ(DSLogWriteFormat(log, "t", kDSLogAlways, nullptr, 0, "hidden"), 0);
    EXPECT_EQ(readFile(out), "t.info given back\nt.warn left alone\n");
}

TEST_F(LogTest, PiecesThatDoNotFitAreLeftOutWhole) {
    // A tag is cut to 254 characters.
    DSLogSetFormatFlags(log, kDSLogSourceFormatFlag);
    std::string longTag(300, 't');
    EXPECT_EQ(DSLogWriteFormat(log, longTag.c_str(), 30, nullptr, 0, "m"), 1);
    EXPECT_EQ(readFile(out), std::string(254, 't') + ".info m\n");

    // Lines longer than the stack buffer are still whole.
    ASSERT_EQ(ftruncate(DSLogGetFileDescriptor(log), 0), 0);
    DSLogSetMaxLineLength(log, 5000);
    std::string big(3000, 'b');
    EXPECT_EQ(DSLogWriteFormat(log, "t", 30, nullptr, 0, "%s", big.c_str()), 1);
    EXPECT_EQ(readFile(out), "t.info " + big + "\n");
}

// A message is one line of the file, whatever it holds: its own line ends
// start no line without the stamp, nor does any other control character.
TEST_F(LogTest, AMessageIsOneLineBehindItsStamp) {
    DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag | kDSLogSourceFormatFlag);
    struct Case {
        const char* message;
        std::string expected;
    } const cases[] = {
        {"Failed to connect to VRX . Error 125\n", "Failed to connect to VRX . Error 125"},
        {"two ends\r\n\n", "two ends"},
        {"first\nsecond", "first\\x0asecond"},
        {"cr\rbell\a esc\x1b[2J del\x7f", "cr\\x0dbell\\x07 esc\\x1b[2J del\\x7f"},
        {"tab\tstays, and so does \xc3\xa9", "tab\tstays, and so does \xc3\xa9"},
        {"\n", ""},
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_EQ(DSLogWriteFormat(log, "t", 30, "/s/c.cpp", 7, "%s", c.message), 1);
        expected += "20260102030405.006007 t.info " + c.expected + " (c.cpp:7)\n";
    }
    const std::string text = readFile(out);
    EXPECT_EQ(text, expected);
    for (const std::string& line : splitLines(text))
        EXPECT_EQ(line.compare(0, 22, "20260102030405.006007 "), 0) << line;

}

// A message longer than its line is cut at a character's end and marked;
// the escapes count against the room, and the source piece and the newline
// always keep theirs. Every case: a 40-byte line (NUL included), so "t.info "
// and the newline leave 31 bytes for the message, 21 beside " (c.cpp:7)";
// a cut message keeps 5 bytes less, for the mark.
TEST_F(LogTest, ALongMessageIsCutToItsLineAndMarked) {
    const std::string e = "\xc3\xa9";          // two bytes
    const std::string euro = "\xe2\x82\xac";  // three
    const std::string g = "\xf0\x9d\x84\x9e";  // four
    struct Case {
        bool source;
        std::string message;
        std::string expected;
    } const cases[] = {
        {false, std::string(31, 'x'), std::string(31, 'x')},
        {false, std::string(32, 'x'), std::string(26, 'x') + "[cut]"},
        {false, std::string(31, 'x') + "\n\n", std::string(31, 'x')},
        {false, std::string(31, 'x') + "\r\n\r\n", std::string(31, 'x')},
        {true, std::string(21, 'x'), std::string(21, 'x')},
        {true, std::string(22, 'x'), std::string(16, 'x') + "[cut]"},
        // Never inside an escape: "\x0a" goes whole or not at all.
        {false, "a\nb\nc\nd\n", "a\\x0ab\\x0ac\\x0ad"},
        {false, std::string(24, 'x') + "\nyyyyyyy", std::string(24, 'x') + "[cut]"},
        {false, std::string(22, 'x') + "\nyyyyyyy", std::string(22, 'x') + "\\x0a[cut]"},
        // Never inside a UTF-8 character, also one that the formatting
        // itself had to cut off.
        {false, "x" + repeat(e, 20), "x" + repeat(e, 12) + "[cut]"},
        {false, std::string(24, 'x') + euro + euro + euro, std::string(24, 'x') + "[cut]"},
        {false, std::string(23, 'x') + euro + euro + euro, std::string(23, 'x') + euro + "[cut]"},
        {false, std::string(22, 'x') + g + g + g, std::string(22, 'x') + g + "[cut]"},
        {false, std::string(30, 'x') + euro, std::string(26, 'x') + "[cut]"},
        {false, std::string(28, 'x') + euro, std::string(28, 'x') + euro},
    };
    DSLogSetMaxLineLength(log, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(ftruncate(DSLogGetFileDescriptor(log), 0), 0);
        DSLogSetFormatFlags(log, c.source ? kDSLogSourceFormatFlag : 0);
        EXPECT_EQ(DSLogWriteFormat(log, "t", 30, "/s/c.cpp", 7, "%s", c.message.c_str()), 1);
        const std::string line = readFile(out);
        EXPECT_EQ(line, "t.info " + c.expected + (c.source ? " (c.cpp:7)" : "") + "\n");
        EXPECT_LE(line.size(), 39u);
    }

    // A line for another program's file is cut the same way.
    char composed[40];
    size_t n = DSLogComposeLine(log, "t", 30, nullptr, 0, composed, sizeof composed, "%s",
                                std::string(50, 'z').c_str());
    EXPECT_EQ(std::string(composed, n), "t.info " + std::string(26, 'z') + "[cut]\n");
}

// Messages of random characters (ASCII, escaped controls, two-, three- and
// four-byte UTF-8) in lines of random length: what a line keeps of its
// message is whole characters, as many as fit, and the line never passes
// its length.
TEST_F(LogTest, ACutKeepsTheMostWholeCharactersThatFit) {
    const std::string tokens[] = {"a", "Z", " ", "\n", "\x01", "\t", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9d\x84\x9e"};
    auto width = [](const std::string& token) {
        return token == "\n" || token == "\x01" ? 4u : (unsigned)token.size();
    };
    unsigned seed = 12345;
    auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    DSLogSetFormatFlags(log, 0);
    for (int round = 0; round < 2000; ++round) {
        const unsigned cap = 12 + next(120);
        std::vector<std::string> message;
        for (unsigned n = next(100); n > 0; --n) message.push_back(tokens[next(9)]);
        std::string text;
        for (const std::string& t : message) text += t;
        SCOPED_TRACE("round " + std::to_string(round));
        DSLogSetMaxLineLength(log, (int)cap);
        ASSERT_EQ(ftruncate(DSLogGetFileDescriptor(log), 0), 0);
        ASSERT_EQ(DSLogWriteFormat(log, "t", 30, nullptr, 0, "%s", text.c_str()), 1);
        const std::string line = readFile(out);
        ASSERT_LE(line.size(), cap - 1);
        ASSERT_EQ(line.compare(0, 7, "t.info "), 0) << line;
        ASSERT_EQ(line.back(), '\n');
        // A message's own trailing line ends go.
        while (!message.empty() && message.back() == "\n") message.pop_back();
        const size_t budget = cap - 7 - 2;
        std::string kept = line.substr(7, line.size() - 8);
        size_t total = 0;
        for (const std::string& t : message) total += width(t);
        if (total <= budget) {
            std::string expected;
            for (const std::string& t : message)
                expected += t == "\n" ? "\\x0a" : t == "\x01" ? "\\x01" : t;
            EXPECT_EQ(kept, expected);
            continue;
        }
        if (budget < 5) {  // no room even for the mark
            EXPECT_EQ(kept, "");
            continue;
        }
        ASSERT_GE(kept.size(), 5u);
        EXPECT_EQ(kept.substr(kept.size() - 5), "[cut]");
        kept.resize(kept.size() - 5);
        std::string expected;
        size_t used = 0, i = 0;
        for (; i < message.size() && used + width(message[i]) + 5 <= budget; ++i) {
            expected += message[i] == "\n" ? "\\x0a" : message[i] == "\x01" ? "\\x01" : message[i];
            used += width(message[i]);
        }
        EXPECT_EQ(kept, expected) << "line length " << cap;
    }
}

// As found: a 5000-character host name in a failure line of the sign-in
// left the line with its stamp and source but no text at all.
TEST_F(LogTest, AHugeMessageKeepsWhatFitsOfItsText) {
    DSLogSetFormatFlags(log, kDSLogAllFormatFlags);
    const std::string host(5000, 'h');
    EXPECT_EQ(DSLogWriteFormat(log, "qxsvc", 10, "/src/service/cli_signin.cpp", 67,
                               "Unable to connect to %s", host.c_str()),
              1);
    const std::string line = readFile(out);
    EXPECT_EQ(line.size(), 1023u);  // the 1024-byte line, NUL included
    EXPECT_EQ(line.compare(0, 22, "20260102030405.006007 "), 0) << line;
    const std::string text = "qxsvc.error Unable to connect to hhhh";
    EXPECT_NE(line.find(text), std::string::npos) << line;
    const std::string end = "hhh[cut] (cli_signin.cpp:67)\n";
    EXPECT_EQ(line.compare(line.size() - end.size(), end.size(), end), 0) << line;
}

// A line for another program's file: composed as this log writes its
// own, newline included, whatever the threshold.
TEST_F(LogTest, AComposedLineIsTheLineTheLogWouldWrite) {
    DSLogSetLevel(log, 0);
    DSLogSetFormatFlags(log, kDSLogAllFormatFlags);
    char line[256];
    size_t n = DSLogComposeLine(log, "qxdiag", 30, "/d/kill_gui.cpp", 12, line, sizeof line,
                                "kill -15 %d\n", 4321);
    const std::string expected = "20260102030405.006007 qxtest[p" + std::to_string(getpid()) +
                                 ".t" + std::to_string(gettid()) +
                                 "] qxdiag.info kill -15 4321 (kill_gui.cpp:12)\n";
    EXPECT_EQ(std::string(line, n), expected);
    EXPECT_EQ(readFile(out), "");
    EXPECT_EQ(DSLogComposeLine(nullptr, "t", 30, nullptr, 0, line, sizeof line, "x"), 0u);
}

int g_callbackLevel;
std::string g_callbackLine;
int recordLine(DSLog*, int, int level, const char* line, void* userInfo) {
    g_callbackLevel = level;
    g_callbackLine = line;
    return *static_cast<int*>(userInfo);
}

TEST_F(LogTest, CallbackReceivesTheLineInsteadOfTheFile) {
    int result = 0;
    DSLogSetFormatFlags(log, 0);
    DSLogSetCallBack(log, recordLine);
    DSLogSetUserInfo(log, &result);
    EXPECT_EQ(DSLogWriteFormat(log, "cb", 20, nullptr, 0, "v=%s", "1"), 1);
    EXPECT_EQ(g_callbackLine, "cb.warn v=1");
    EXPECT_EQ(g_callbackLevel, 20);
    result = -1;
    EXPECT_EQ(DSLogWriteFormat(log, "cb", 20, nullptr, 0, "v"), 0);
    DSLogSetCallBack(log, nullptr);
    EXPECT_EQ(readFile(out), "");
}

TEST_F(LogTest, AccessorsAndDescription) {
    EXPECT_STREQ(DSLogGetModuleName(log), "qxtest");
    EXPECT_STREQ(DSLogGetVendorName(log), "Corvane Networks");
    EXPECT_STREQ(DSLogGetProductName(log), "Quexa");
    EXPECT_STREQ(DSLogVendorNameGetDefault(), "Corvane Networks");
    EXPECT_STREQ(DSLogProductNameGetDefault(), "Quexa");
    EXPECT_STREQ(DSLogGetProductVersion(log), "0");
    DSLogSetProductVersion(log, "9.1");
    DSLogSetBuildVersion(log, "77");
    DSLogSetBuildVersion(log, nullptr);
    EXPECT_STREQ(DSLogGetProductVersion(log), "9.1");
    EXPECT_STREQ(DSLogGetBuildVersion(log), "0");
    DSLogSetEncrypted(log, 1);
    DSLogSetFormatFlags(log, 5);
    DSLogSetLevel(log, 40);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DSLogSetMaxSize(log, 2048), 2048);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Setting the max log size to 2048\n");
    EXPECT_EQ(DSLogGetMaxSize(log), 2048);
    char* text = DSLogCopyDescription(log);
    ASSERT_NE(text, nullptr);
    char expected[512];
    snprintf(expected, sizeof(expected),
             "<DSLog 0x%p \"Corvane Networks/Quexa/qxtest\" version 9.1, build 0; enabled YES, "
             "encrypt YES, level 40, formatFlags 0x5, userInfo 0x%p, fd %d, callBack 0x%p>",
             (void*)log, (void*)nullptr, DSLogGetFileDescriptor(log), (void*)nullptr);
    EXPECT_STREQ(text, expected);
    free(text);
    EXPECT_EQ(DSLogCreate(nullptr, "p", "m"), nullptr);
}

TEST_F(LogTest, OpenCreatesEachDirectoryOnceWithPrivateModes) {
    DSLogSetFileDescriptor(log, 2);
    EXPECT_FALSE(DSLogIsOpened(log));
    DSLogSetLogDir(log, (dir.path() + "//a///b/").c_str());
    int fd = DSLogOpenWithBaseDir(log, false);
    ASSERT_GT(fd, 2);
    EXPECT_TRUE(DSLogIsOpened(log));
    EXPECT_EQ(DSLogOpenWithBaseDir(log, false), -1);  // already open
    std::string live = dir.path() + "/a/b/qxtest.log";
    EXPECT_STREQ(DSLogGetPath(log), live.c_str());
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    DSLogSetFormatFlags(log, 0);
    EXPECT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "one"), 1);
    EXPECT_EQ(readFile(live), "t.error one\n");
    EXPECT_EQ(DSLogClose(log), 0);
    EXPECT_FALSE(DSLogIsOpened(log));
    EXPECT_EQ(DSLogGetFileDescriptor(log), 2);
}

TEST_F(LogTest, SymlinkedOrForeignLogFileIsRefused) {
    std::string target = dir / "target";
    ASSERT_EQ(mkdir((dir / "logs").c_str(), 0700), 0);
    {
        FILE* f = fopen(target.c_str(), "w");
        fputs("keep\n", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), livePath().c_str()), 0);
    DSLogSetFileDescriptor(log, 2);
    DSLogSetLogDir(log, (dir.path() + "/logs").c_str());
    testing::internal::CaptureStderr();
    EXPECT_LT(DSLogOpenWithBaseDir(log, false), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refusing"), std::string::npos) << err;
    EXPECT_FALSE(DSLogIsOpened(log));
    EXPECT_EQ(DSLogGetFileDescriptor(log), 2);
    EXPECT_EQ(DSLogGetPath(log), nullptr);
    // Logging goes on, on standard error.
    DSLogSetFormatFlags(log, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "still logged"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "t.error still logged\n");
    EXPECT_EQ(readFile(target), "keep\n");

    QX_SKIP_UNLESS(geteuid() == 0, "a foreign owner needs root");
    ASSERT_EQ(unlink(livePath().c_str()), 0);
    int fd = open(livePath().c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 54321, 54321), 0);
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_LT(DSLogOpenWithBaseDir(log, false), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not a regular file owned by"), std::string::npos) << err;
}

TEST_F(LogTest, ReopensInPlaceWhenTheFileIsRemovedOrReplaced) {
    openInDir();
    DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag);
    int fd = DSLogGetFileDescriptor(log);
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "before"), 1);

    // Removed: noticed by the first line of a new second.
    ASSERT_EQ(unlink(livePath().c_str()), 0);
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "same second"), 1);
    EXPECT_NE(access(livePath().c_str(), F_OK), 0);
    TestClock::seconds += 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "after removal"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dslog: re-opening " + livePath() + "\n");
    EXPECT_EQ(readFile(livePath()), "20260102030406.006007 t.error after removal\n");
    EXPECT_EQ(DSLogGetFileDescriptor(log), fd);  // same number, new file

    // Replaced by another file.
    std::string other = dir / "other";
    {
        FILE* f = fopen(other.c_str(), "w");
        fclose(f);
    }
    ASSERT_EQ(rename(other.c_str(), livePath().c_str()), 0);
    TestClock::seconds += 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "after replace"), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(livePath()), "20260102030407.006007 t.error after replace\n");
    EXPECT_EQ(DSLogGetFileDescriptor(log), fd);
    EXPECT_TRUE(DSLogIsOpened(log));
}

// The line that takes the file past its maximum size moves it, within the
// second (at level 5 a second's lines made the file pass 10 MiB by half);
// what another process added is counted at the next second's check.
TEST_F(LogTest, RotatesAtTheLineThatTakesTheFilePastItsSize) {
    openInDir();
    DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag);
    DSLogSetMaxSize(log, 100);
    {
        FILE* f = fopen(oldPath().c_str(), "w");
        fputs("ancient\n", f);
        fclose(f);
    }
    // 37 bytes a line: lines 2, 5 and 8 take the file past 100 bytes.
    auto lineText = [](int i) {
        return "20260102030405.006007 t.error line " + std::to_string(i) + "\n";
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "line %d", i), 1);
        struct stat st;
        ASSERT_EQ(stat(livePath().c_str(), &st), 0);
        EXPECT_LE(st.st_size, 100) << "after line " << i;
    }
    // The newest whole lines within the maximum size: lines 7 and 8 (line
    // 6 starts 111 bytes before the end).
    EXPECT_EQ(readFile(oldPath()), lineText(7) + lineText(8));
    EXPECT_EQ(readFile(livePath()), lineText(9));
    struct stat st;
    ASSERT_EQ(stat(oldPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Another writer's 80 bytes: seen at the next second's check.
    {
        FILE* f = fopen(livePath().c_str(), "a");
        fputs((std::string(79, 'o') + "\n").c_str(), f);
        fclose(f);
    }
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "line 0"), 1);
    EXPECT_EQ(readFile(livePath()).size(), 37u + 80u + 37u);
    TestClock::seconds += 1;
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "fresh"), 1);
    EXPECT_EQ(readFile(livePath()), "20260102030406.006007 t.error fresh\n");
}

TEST_F(LogTest, KeepsTheLiveFileWhenItsCopyCannotBeMade) {
    openInDir();
    DSLogSetFormatFlags(log, 0);  // no time stamp: every line checks
    DSLogSetMaxSize(log, 10);
    ASSERT_EQ(mkdir(oldPath().c_str(), 0700), 0);  // the old file cannot be opened
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "first line"), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "second"), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not emptying"), std::string::npos) << err;
    EXPECT_EQ(readFile(livePath()), "t.error first line\nt.error second\n");
}

// A live file far beyond the maximum (here a sparse 64 MiB one) costs no
// more than the maximum: only its newest part is copied.
TEST_F(LogTest, RotationCopiesOnlyTheNewestPartOfAHugeLog) {
    openInDir();
    DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag);
    DSLogSetMaxSize(log, 4096);
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "before"), 1);
    ASSERT_EQ(truncate(livePath().c_str(), 64 << 20), 0);
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "one"), 1);  // same second:
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "two"), 1);  // no check yet
    TestClock::seconds += 1;
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "fresh"), 1);  // rotates
    struct stat st;
    ASSERT_EQ(stat(oldPath().c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4096);
    EXPECT_LE(st.st_blocks * 512, 64 * 1024);
    // Whole lines only: "one" follows the hole, not a line's end.
    EXPECT_EQ(readFile(oldPath()), "20260102030405.006007 t.error two\n");
    EXPECT_EQ(readFile(livePath()), "20260102030406.006007 t.error fresh\n");
}

// A FIFO planted at the old path must not hang the rotation (which holds
// the log's lock, so every thread that logs would hang with it): it is
// refused and the live file kept.
TEST_F(LogTest, RotationRefusesAFifoAtTheOldPath) {
    openInDir();
    DSLogSetFormatFlags(log, 0);
    DSLogSetMaxSize(log, 10);
    ASSERT_EQ(mkfifo(oldPath().c_str(), 0600), 0);
    ASSERT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "first line"), 1);
    testing::internal::CaptureStderr();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        DSLogWriteFormat(log, "t", 10, nullptr, 0, "second");
        done = true;
    });
    for (int i = 0; i < 100 * qxtest::kLoadMarginSeconds && !done; ++i) usleep(10000);
    bool hung = !done;
    if (hung) {
        // Releases the blocked open so the test can end.
        int reader = open(oldPath().c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (reader >= 0) close(reader);
    } else {
        writer.join();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(hung) << "the rotation blocked on the FIFO";
    EXPECT_NE(err.find("not emptying"), std::string::npos) << err;
    EXPECT_EQ(readFile(livePath()), "t.error first line\nt.error second\n");
}

// A file-size limit below the log's size (one the program could not lift):
// each line fails with EFBIG, which standard error is told once for each
// run of failures, and the program goes on. In a child, whose limit and
// standard error the test may change.
TEST_F(LogTest, AFailedWriteIsToldOnceOnStandardError) {
    openInDir();
    DSLogSetFormatFlags(log, 0);
    {
        FILE* f = fopen(livePath().c_str(), "a");
        fputs(std::string(4095, 'o').append("\n").c_str(), f);
        fclose(f);
    }
    const std::string errPath = dir / "err";
    const std::string resultPath = dir / "results";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // as the programs that log have it
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0) _exit(2);
        struct rlimit small = {2048, RLIM_INFINITY}, none = {RLIM_INFINITY, RLIM_INFINITY};
        std::string results;
        auto line = [&](const char* text) {
            results += std::to_string(DSLogWriteFormat(log, "t", 10, nullptr, 0, "%s", text));
        };
        setrlimit(RLIMIT_FSIZE, &small);
        line("lost one");
        line("lost two");
        line("lost three");
        setrlimit(RLIMIT_FSIZE, &none);
        line("written");
        setrlimit(RLIMIT_FSIZE, &small);
        line("lost again");
        setrlimit(RLIMIT_FSIZE, &none);
        FILE* f = fopen(resultPath.c_str(), "w");
        if (!f) _exit(3);
        fputs(results.c_str(), f);
        fclose(f);
        _exit(0);
    }
    int status = qxtest::awaitChild(pid, "the child past its file-size limit",
                                    qxtest::kLoadMarginSeconds);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(resultPath), "00010");
    const std::string told = "dslog: cannot write to " + livePath() +
                             ": File too large; its lines are lost until it can be written "
                             "again\n";
    EXPECT_EQ(readFile(errPath), told + told);
    EXPECT_EQ(readFile(livePath()), std::string(4095, 'o') + "\nt.error written\n");
}

TEST_F(LogTest, FailedReopenFallsBackToStandardError) {
    // The log's directory is replaced by a file: the re-open fails either
    // creating the inner directory or opening the file.
    for (const char* sub : {"logs", "logs/inner"}) {
        SCOPED_TRACE(sub);
        openInDir(sub);
        DSLogSetFormatFlags(log, 0);
        std::string cmd = "rm -rf " + (dir / "logs") + " && touch " + (dir / "logs");
        ASSERT_EQ(system(cmd.c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "to stderr"), 1);
        EXPECT_EQ(DSLogWriteFormat(log, "t", 10, nullptr, 0, "again"), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("t.error to stderr\nt.error again\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("re-opening"), err.rfind("re-opening")) << "re-opened twice";
        EXPECT_FALSE(DSLogIsOpened(log));
        EXPECT_EQ(DSLogGetPath(log), nullptr);
        ASSERT_EQ(unlink((dir / "logs").c_str()), 0);
    }
}

TEST_F(LogTest, SetDefaultReplacesTheEarlierDefault) {
    DSLog* first = DSLogCreate("v", "p", "first");
    DSLog* second = DSLogCreate("v", "p", "second");
    DSLogSetDefault(first);
    EXPECT_EQ(DSLogGetDefault(), first);
    DSLogSetDefault(second);  // deallocates `first`
    EXPECT_EQ(DSLogGetDefault(), second);
    DSLogSetDefault(nullptr);
    EXPECT_EQ(DSLogGetDefault(), nullptr);
}

}  // namespace

// Outside text in a message is escaped as on the screen
// (foundation/text_escape.h): besides the C0 controls, the C1 controls in
// UTF-8 and as raw bytes, the line and paragraph separators, and the
// backslash, so that a viewer that honours NEL or LS starts no line
// without its stamp and a typed "\x0a" reads as what it is.
TEST_F(LogTest, C1ControlsSeparatorsAndTheBackslashAreEscaped) {
    DSLogSetFormatFlags(log, kDSLogTimestampFormatFlag);
    struct Case {
        const char* message;
        const char* expected;
    } const cases[] = {
        {"nel\xc2\x85" "after", "nel\\xc2\\x85after"},
        {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},
        {"raw csi\x9b" "2J, raw nel\x85", "raw csi\\x9b2J, raw nel\\x85"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
        {"typed \\x0a, not a line end", "typed \\x5cx0a, not a line end"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_EQ(DSLogWriteFormat(log, "t", 30, nullptr, 0, "%s", c.message), 1);
        expected += std::string("20260102030405.006007 t.info ") + c.expected + "\n";
    }
    EXPECT_EQ(readFile(out), expected);
}
