// What /proc/<pid>/cmdline shows of a process that hid its secret
// arguments. The real kernel is asked in a forked child, which this test
// reads from outside, as another process would; the child's other memory
// bounds must come through unchanged. The argument area is wiped only
// after the copy was handed over; where the kernel refuses, the wiped area
// is what shows, zeros and all.
#include "service/command_line_copy.h"

#include <errno.h>
#include <string.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "service/options.h"
#include "service/tests/command_line_rig.h"
#include "tests/support/child_end.h"
#include "tests/support/file_text.h"
#include "tests/support/load_margin.h"
#include "tests/support/require.h"

namespace qxsvc {
namespace {

using qxsvc_test::ArgumentArea;

// /proc/<pid>/stat's fields by number (proc(5)); the name (field 2) is
// left out.
std::vector<std::string> statFields(pid_t pid) {
    const std::string text = qxtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields = {"", "", ""};
    std::string word;
    for (size_t at = text.rfind(')') + 2; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == ' ' || text[at] == '\n') {
            if (!word.empty()) fields.push_back(word);
            word.clear();
        } else {
            word += text[at];
        }
    }
    return fields;
}

// The memory bounds that showing a copy must leave as they are: code,
// stack, data, heap start, environment.
std::vector<std::string> otherBounds(pid_t pid) {
    const std::vector<std::string> f = statFields(pid);
    std::vector<std::string> bounds;
    for (int n : {26, 27, 28, 45, 46, 47, 50, 51}) bounds.push_back(n < (int)f.size() ? f[n] : "?");
    return bounds;
}

struct ChildView {
    int result = -1;        // what the child's action returned
    bool brkKept = false;   // the heap's end, as brk(0) tells, unchanged
    std::string cmdline;    // /proc/<pid>/cmdline as read from here
    std::vector<std::string> boundsBefore, boundsAfter;
};

// Runs `act` in a forked child and reads the child's command line from
// here while it waits.
ChildView inChild(const std::function<int()>& act) {
    ChildView view;
    int report[2], go[2], release[2];
    if (pipe(report) != 0 || pipe(go) != 0 || pipe(release) != 0) return view;
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        close(report[0]);
        close(go[1]);
        close(release[1]);
        if (read(go[0], &c, 1) != 1) _exit(1);
        const long brkBefore = syscall(SYS_brk, 0);
        int out[2] = {act(), 0};
        out[1] = syscall(SYS_brk, 0) == brkBefore;
        if (write(report[1], out, sizeof out) != (ssize_t)sizeof out) _exit(1);
        (void)!read(release[0], &c, 1);  // until the parent has looked
        _exit(0);
    }
    close(report[1]);
    close(go[0]);
    close(release[0]);
    if (pid > 0) {
        view.boundsBefore = otherBounds(pid);
        (void)!write(go[1], "g", 1);
        // The action ends at once; the margin is for a busy machine.
        int out[2];
        pollfd p = {report[0], POLLIN, 0};
        if (poll(&p, 1, qxtest::kLoadMarginSeconds * 1000) == 1 &&
            read(report[0], out, sizeof out) == (ssize_t)sizeof out) {
            view.result = out[0];
            view.brkKept = out[1] != 0;
        }
        view.cmdline = qxtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        view.boundsAfter = otherBounds(pid);
        close(release[1]);
        qxtest::awaitChild(pid, "the child that showed its copy", qxtest::kLoadMarginSeconds);
    } else {
        close(release[1]);
    }
    close(go[1]);
    close(report[0]);
    return view;
}

TEST(CommandLineCopy, TheKernelShowsTheCopyAndNothingElseChanges) {
    QX_SKIP_UNLESS(qxsvc_test::kernelShowsCopies(),
                   "this kernel lacks PR_SET_MM_MAP and the process CAP_SYS_RESOURCE");
    std::string long3Pages;
    for (int i = 0; long3Pages.size() < 3 * 4096 + 100; ++i)
        long3Pages += "word" + std::to_string(i) + '\0';
    for (const std::string& words :
         {std::string("qxsvc\0-p\0xxx\0", 14), std::string("a\0", 2), long3Pages}) {
        SCOPED_TRACE(words.size());
        ChildView v = inChild([&] { return showCommandLineCopy(words); });
        EXPECT_EQ(v.result, 0) << strerror(v.result);
        EXPECT_EQ(v.cmdline, words);
        EXPECT_TRUE(v.brkKept);
        EXPECT_EQ(v.boundsAfter, v.boundsBefore);
        EXPECT_EQ(v.boundsBefore.size(), 8u);
    }
}

TEST(CommandLineCopy, OnlyWordsEndedByAZeroByte) {
    EXPECT_EQ(showCommandLineCopy(""), EINVAL);
    EXPECT_EQ(showCommandLineCopy("qxsvc"), EINVAL);
}

const std::vector<std::string> kPasswords = {"Q", "Qz", "Qz7-secret-password",
                                             std::string(200, 'Q') + "z"};

std::vector<std::string> argsWith(const std::string& password) {
    return {"qxsvc", "-h", "gw", "-u", "bob", "-p", password, "-m",
            "0123456789abcdef0123456789abcdef", "-a" + password + "!", "-g"};
}

TEST(CommandLineCopy, SecretsOfAnyLengthShowAsTheSameWords) {
    QX_SKIP_UNLESS(qxsvc_test::kernelShowsCopies(),
                   "this kernel lacks PR_SET_MM_MAP and the process CAP_SYS_RESOURCE");
    std::string expected;
    for (const char* w : {"qxsvc", "-h", "gw", "-u", "bob", "-p", "xxx", "-m",
                          "0123456789abcdef0123456789abcdef", "-axxx", "-g"})
        expected += std::string(w) + '\0';
    for (const std::string& password : kPasswords) {
        SCOPED_TRACE(password.size());
        ChildView v = inChild([&] {
            ArgumentArea area(argsWith(password));
            ParseResult r = parseServiceOptions(area.argc(), area.argv.data(), false);
            if (r.secrets.size() != 2) return -2;
            const int result = hideSecretArguments(area.argc(), area.argv.data(), r.secrets);
            // The area no longer shows, yet its memory is wiped all the same.
            if (area.shown().find('Q') != std::string::npos) return -3;
            return result;
        });
        EXPECT_EQ(v.result, 0);
        EXPECT_EQ(v.cmdline, expected);
    }
}

// What the stand-in kernel was handed, and the argument area as it was
// at that moment.
std::string g_handed;
std::string g_areaWhenHanded;
const ArgumentArea* g_area = nullptr;

int refuse(const std::string& words) {
    g_handed = words;
    g_areaWhenHanded = g_area ? g_area->shown() : "";
    return EPERM;
}

int accept(const std::string& words) {
    refuse(words);
    return 0;
}

// The copy is handed over while the area still holds the words as they
// came (so a reader sees them or the copy, never the zeros of the wipe);
// the area is wiped afterwards whether the kernel took the copy or not.
// Where it refused, the wiped area is what shows.
TEST(CommandLineCopy, TheCopyIsShownBeforeTheAreaIsWiped) {
    for (CommandLineShower show : {accept, refuse}) {
        for (const std::string& password : kPasswords) {
            SCOPED_TRACE(std::to_string(password.size()) + (show == refuse ? " refused" : ""));
            const std::vector<std::string> args = argsWith(password);
            ArgumentArea area(args);
            const std::string asItCame = area.shown();
            g_area = &area;
            ParseResult r = parseServiceOptions(area.argc(), area.argv.data(), false);
            ASSERT_EQ(r.secrets.size(), 2u);
            EXPECT_EQ(hideSecretArguments(area.argc(), area.argv.data(), r.secrets, show),
                      show == refuse ? EPERM : 0);
            g_area = nullptr;
            EXPECT_EQ(g_areaWhenHanded, asItCame);
            EXPECT_EQ(g_handed, wordsWithMarkers(area.argc(), area.argv.data(), r.secrets));
            EXPECT_EQ(g_handed.find('Q'), std::string::npos);
            // No password byte stays, but the area keeps its size: the zeros
            // at its end are what the values lost beyond the marker.
            const std::string shown = area.shown();
            EXPECT_EQ(shown.find('Q'), std::string::npos);
            const size_t proxyLength = password.size() + 1;
            const size_t marker = std::min(password.size(), sizeof kSecretMarker - 1);
            const size_t proxyMarker = std::min(proxyLength, sizeof kSecretMarker - 1);
            const size_t freed = (password.size() - marker) + (proxyLength - proxyMarker);
            EXPECT_EQ(shown, "qxsvc0-h0gw0-u0bob0-p0" + std::string(marker, 'x') +
                                 "0-m00123456789abcdef0123456789abcdef0-a" +
                                 std::string(proxyMarker, 'x') + "0-g0" +
                                 std::string(freed, '0'));
        }
    }
}

TEST(CommandLineCopy, WithoutSecretsTheKernelIsNotAsked) {
    ArgumentArea area({"qxsvc", "-v"});
    g_handed = "untouched";
    EXPECT_EQ(hideSecretArguments(area.argc(), area.argv.data(), {}, refuse), 0);
    EXPECT_EQ(g_handed, "untouched");
}

}  // namespace
}  // namespace qxsvc
