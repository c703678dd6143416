// The parameter block: its lines and keys (the parser), its waiting (the
// reader over a pipe) and the program globals it fills.
#include "signin/param_block.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "signin/qxcommon.h"
#include "signin/tests/signin_test_util.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

// This test program's globals (each program defines its own).
char* g_cookies = nullptr;
char* g_host = nullptr;
char* g_cert_hash = nullptr;

namespace {

const std::string kPin = "0123456789abcdef0123456789abcdef";
const std::string kBlock =
    "cookie\nDSID=abc; path=/\nvrxhost\ngw.test\ncert_md5\n" + kPin + "\n";

struct Parsed {
    ParamBlockStatus status;
    ParamValues values;
    size_t used;
};

Parsed parse(const std::string& input, bool atEnd, ParamValues values = ParamValues()) {
    Parsed p{ParamBlockStatus::kNeedMore, values, 0};
    ParamBlockParser parser(&p.values);
    p.status = parser.feed(input.data(), input.size(), &p.used);
    if (atEnd && p.status == ParamBlockStatus::kNeedMore) p.status = parser.finish();
    return p;
}

TEST(ParamBlockParser, KeysAndValuesInAnyOrder) {
    Parsed p = parse(kBlock, false);
    EXPECT_EQ(p.status, ParamBlockStatus::kComplete);
    EXPECT_EQ(*p.values.cookie, "DSID=abc; path=/");
    EXPECT_EQ(*p.values.host, "gw.test");
    EXPECT_EQ(*p.values.certHash, kPin);

    // Another order, an unknown key; what follows the block is not taken.
    const std::string block = "vrxhost\nh\nfoo\nbar\ncert_md5\nc\ncookie\nk\n";
    p = parse(block + "trailing\n", false);
    EXPECT_EQ(p.status, ParamBlockStatus::kComplete);
    EXPECT_EQ(p.used, block.size());
    EXPECT_EQ(*p.values.host, "h");
    EXPECT_EQ(*p.values.certHash, "c");

    // Fed a byte at a time: the same.
    ParamValues values;
    ParamBlockParser parser(&values);
    ParamBlockStatus status = ParamBlockStatus::kNeedMore;
    for (size_t i = 0; i < kBlock.size() && status == ParamBlockStatus::kNeedMore; ++i)
        status = parser.feed(&kBlock[i], 1, nullptr);
    EXPECT_EQ(status, ParamBlockStatus::kComplete);
    EXPECT_EQ(*values.certHash, kPin);
}

TEST(ParamBlockParser, OnlyARealNewlineIsRemoved) {
    // The last line without a newline keeps its last byte.
    Parsed p = parse("cookie\nk\nvrxhost\nh\ncert_md5\n" + kPin, true);
    EXPECT_EQ(p.status, ParamBlockStatus::kComplete);
    EXPECT_EQ(*p.values.certHash, kPin);
    // A carriage return is part of the value; a key with one is no key.
    p = parse("vrxhost\ngw\r\ncookie\r\nk\n", true);
    EXPECT_EQ(*p.values.host, "gw\r");
    EXPECT_FALSE(p.values.cookie);
    // A key with a trailing blank drops its value.
    p = parse("cookie \nk\n", true);
    EXPECT_FALSE(p.values.cookie);
    // An empty value is a value.
    p = parse("cookie\n\n", true);
    EXPECT_EQ(*p.values.cookie, "");
}

TEST(ParamBlockParser, TwelveLinesAtMost) {
    std::string eleven;
    for (int i = 0; i < 5; ++i) eleven += "unknown\nvalue\n";
    eleven += "cookie\n";
    Parsed p = parse(eleven, false);
    EXPECT_EQ(p.status, ParamBlockStatus::kNeedMore);
    p = parse(eleven + "k\n", false);
    EXPECT_EQ(p.status, ParamBlockStatus::kTooManyLines);
    // Complete on the twelfth line is complete.
    p = parse("unknown\nv\nunknown\nv\nunknown\nv\n" + kBlock, false);
    EXPECT_EQ(p.status, ParamBlockStatus::kComplete);
}

// The line that was missing when the input ended: the value of a key
// given, else the keys not given.
TEST(ParamBlockParser, SaysWhichLineWasMissing) {
    struct Row {
        std::string input;
        std::string text;
    } const rows[] = {
        {"", "the input ended before the first line, without the \"cookie\", \"vrxhost\" and "
             "\"cert_md5\" lines and their values"},
        {"cookie\n", "the input ended after line 1, without the value of \"cookie\" (line 2)"},
        {"cookie\nk\nvrxhost", "the input ended after line 3, without the value of \"vrxhost\" "
                               "(line 4)"},
        {"cookie\nk\nvrxhost\nh\n", "the input ended after line 4, without the \"cert_md5\" "
                                     "line and its value"},
        {"cert_md5\np\nother\n", "the input ended after line 3, without the \"cookie\" and "
                                  "\"vrxhost\" lines and their values"},
    };
    for (const Row& r : rows) {
        ParamValues values;
        ParamBlockParser parser(&values);
        EXPECT_EQ(parser.feed(r.input.data(), r.input.size(), nullptr),
                  ParamBlockStatus::kNeedMore);
        EXPECT_EQ(parser.finish(), ParamBlockStatus::kEndedEarly) << r.input;
        EXPECT_EQ(parser.endedEarlyText(), r.text) << r.input;
    }
}

TEST(ParamBlockParser, EndOfInputEndsAnIncompleteBlock) {
    EXPECT_EQ(parse("", true).status, ParamBlockStatus::kEndedEarly);
    EXPECT_EQ(parse("cookie\nk\nvrxhost\n", true).status, ParamBlockStatus::kEndedEarly);
    // Values set before the block complete it on its first line.
    ParamValues before;
    before.cookie = "k";
    before.host = "h";
    before.certHash = "c";
    EXPECT_EQ(parse("anything\n", false, before).status, ParamBlockStatus::kComplete);
}

TEST(ParamBlockParser, ALongLineIsRefusedNotSplit) {
    std::string longest(kParamLineMax, 'c');
    Parsed p = parse("cookie\n" + longest + "\n", true);
    EXPECT_EQ(*p.values.cookie, longest);
    p = parse("cookie\n" + longest + "c\nvrxhost\nh\n", true);
    EXPECT_EQ(p.status, ParamBlockStatus::kLineTooLong);
    EXPECT_FALSE(p.values.cookie);
    EXPECT_FALSE(p.values.host);
    // Also when it arrives in pieces, or at the end of input.
    ParamValues values;
    ParamBlockParser parser(&values);
    std::string piece(kParamLineMax / 2, 'c');
    EXPECT_EQ(parser.feed("cookie\n", 7, nullptr), ParamBlockStatus::kNeedMore);
    EXPECT_EQ(parser.feed(piece.data(), piece.size(), nullptr), ParamBlockStatus::kNeedMore);
    EXPECT_EQ(parser.feed(piece.data(), piece.size(), nullptr), ParamBlockStatus::kNeedMore);
    EXPECT_EQ(parser.feed("c", 1, nullptr), ParamBlockStatus::kLineTooLong);
}

double secondsSince(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// A budget the reads below must not wait for: input they can answer from
// ends them long before it, and half of it tells "at once" from "at the
// budget's end" on a busy machine.
constexpr int kLongBudgetMs = 30000;
constexpr double kAtOnceSeconds = kLongBudgetMs / 1000.0 / 2;

class ReadParamBlock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
    void TearDown() override {
        closeWriter();
        close(fds[0]);
    }
    void closeWriter() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    void send(const std::string& text) {
        ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size());
    }
    ParamBlockStatus read(int budgetMs, double* seconds) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        ParamBlockStatus s = readParamBlock(fds[0], budgetMs, &values);
        *seconds = secondsSince(start);
        return s;
    }
    int fds[2];
    ParamValues values;
};

TEST_F(ReadParamBlock, ABufferedBlockIsTakenWithoutWaitingAndWhatFollowsIsLeft) {
    // Block and more in one write, the writer kept open.
    send(kBlock + "more\n");
    double seconds;
    EXPECT_EQ(read(kLongBudgetMs, &seconds), ParamBlockStatus::kComplete);
    EXPECT_LT(seconds, kAtOnceSeconds);
    EXPECT_EQ(*values.host, "gw.test");
    // The line after the block is still there for the next reader.
    closeWriter();
    char rest[16];
    EXPECT_EQ(::read(fds[0], rest, sizeof rest), 5);
    EXPECT_EQ(std::string(rest, 5), "more\n");
}

TEST_F(ReadParamBlock, TheBudgetCoversTheWholeBlock) {
    send("cookie\nk\n");
    double seconds;
    EXPECT_EQ(read(300, &seconds), ParamBlockStatus::kTimedOut);
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 0.3 + qxtest::kLoadMarginSeconds);
    EXPECT_EQ(*values.cookie, "k");
}

TEST_F(ReadParamBlock, EndOfInputAnswersAtOnce) {
    send("cookie\nk\n");
    closeWriter();
    double seconds;
    EXPECT_EQ(read(kLongBudgetMs, &seconds), ParamBlockStatus::kEndedEarly);
    EXPECT_LT(seconds, kAtOnceSeconds);
}

void onAlarm(int) {}

TEST_F(ReadParamBlock, InterruptedWaitsGoOnWithTheTimeLeft) {
    // SIGALRM every 20 ms, without SA_RESTART: every wait is interrupted.
    struct sigaction alarm = {}, old;
    alarm.sa_handler = onAlarm;
    sigaction(SIGALRM, &alarm, &old);
    struct itimerval every = {{0, 20000}, {0, 20000}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    double seconds;
    ParamBlockStatus timedOut = read(400, &seconds);
    // And a block that arrives in two parts while the waits are interrupted.
    pid_t writer = fork();
    if (writer == 0) {
        usleep(150000);
        ssize_t n = write(fds[1], kBlock.data(), 20);
        usleep(150000);
        n = write(fds[1], kBlock.data() + 20, kBlock.size() - 20);
        _exit(n > 0 ? 0 : 1);
    }
    values = ParamValues();
    double seconds2;
    ParamBlockStatus complete = read(kLongBudgetMs, &seconds2);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    qxtest::awaitChild(writer, "the writer of the block in two parts",
                       qxtest::kLoadMarginSeconds);

    EXPECT_EQ(timedOut, ParamBlockStatus::kTimedOut);
    EXPECT_GE(seconds, 0.39);
    EXPECT_LT(seconds, 0.4 + qxtest::kLoadMarginSeconds);
    EXPECT_EQ(complete, ParamBlockStatus::kComplete);
    EXPECT_GE(seconds2, 0.29);
    EXPECT_LT(seconds2, kAtOnceSeconds);
    EXPECT_EQ(*values.certHash, kPin);
}

// readParamsFromStdin over a pipe on descriptor 0.
class ParamsFromStdin : public ReadParamBlock {
protected:
    void SetUp() override {
        ReadParamBlock::SetUp();
        savedStdin = dup(0);
        dup2(fds[0], 0);
    }
    void TearDown() override {
        dup2(savedStdin, 0);
        close(savedStdin);
        for (char** g : {&g_cookies, &g_host, &g_cert_hash}) {
            free(*g);
            *g = nullptr;
        }
        ReadParamBlock::TearDown();
    }
    int savedStdin = -1;
};

TEST_F(ParamsFromStdin, FillsTheGlobalsAndFreesWhatItReplaces) {
    g_host = strdup("old.host");  // replaced, freed (the leak check would tell)
    send(kBlock);
    bool ok = false;
    std::string err = stderrOf([&] { ok = readParamsFromStdin(); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    EXPECT_STREQ(g_cookies, "DSID=abc; path=/");
    EXPECT_STREQ(g_host, "gw.test");
    EXPECT_STREQ(g_cert_hash, kPin.c_str());
}

TEST_F(ParamsFromStdin, SaysWhyAnIncompleteBlockFailed) {
    send("cookie \nk\nvrxhost\nh\n");
    closeWriter();
    bool ok = true;
    std::string err = stderrOf([&] { ok = readParamsFromStdin(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "The parameter block ended early: the input ended after line 4, without "
                   "the \"cookie\" and \"cert_md5\" lines and their values\n");
    EXPECT_EQ(g_cookies, nullptr);
    EXPECT_STREQ(g_host, "h");
}

TEST_F(ParamsFromStdin, SaysWhenALineIsTooLong) {
    send("cookie\n" + std::string(kParamLineMax + 1, 'c') + "\n");
    bool ok = true;
    std::string err = stderrOf([&] { ok = readParamsFromStdin(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Parameter line longer than 16384 bytes\n");
}

}  // namespace
