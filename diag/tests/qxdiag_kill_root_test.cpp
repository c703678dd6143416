// qxdiag -k: only the caller's own Java user interface is stopped, and the
// line it appends to the caller's service log, a stamped log line of
// qxdiag's, is written with the caller's rights into the caller's own file.
//
// Stand-ins for the user interface are sleep processes whose first argument
// reads "java -jar /opt/QX.jar", run as the throw-away users (and root)
// inside the run's own pid namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "diag/tests/diag_rig.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox_shell.h"

namespace qxdiag_test {
namespace {

using qxtest::reportEnds;
using qxtest::reportedPid;

class KillGui : public DiagRigWithoutUplink {
protected:
    void SetUp() override {
        DiagRigWithoutUplink::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The service log's directories, as the service would have made
        // them (one level at a time: nothing is made outside the sandbox).
        for (uid_t uid : {(uid_t)0, kUser, kOther}) {
            for (const std::string& dir : {home(uid) + "/.corvane_networks", logDir(uid)}) {
                ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
                ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
            }
        }
    }

    void writeServiceLog(uid_t uid, const std::string& text) {
        std::string path = logDir(uid) + "/qxsvc.log";
        replaceFile(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
};

TEST_F(KillGui, StopsOnlyTheCallersOwnUserInterface) {
    writeServiceLog(kUser, "earlier\n");
    RunOptions o;
    o.uid = kUser;
    o.before = qxtest::startStandIn("mine", kUser, "java -jar /opt/QX.jar") +
               qxtest::startStandIn("other", kOther, "java -jar /opt/QX.jar") +
               qxtest::startStandIn("rootui", 0, "java -jar /opt/QX.jar") +
               qxtest::startStandIn("plain", kUser, "java -jar /opt/Other.jar");
    o.after = reportEnds({"mine", "other", "rootui", "plain"});
    Outcome r = run({"-k"}, o);
    EXPECT_EQ(r.status, 0) << r.script;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.script.find("mine:143\nother:137\nrootui:137\nplain:137\n"), std::string::npos)
        << r.script;
    const std::string log = readFile(logDir(kUser) + "/qxsvc.log");
    ASSERT_EQ(log.rfind("earlier\n", 0), 0u) << log;
    const std::string added = log.substr(8);
    EXPECT_TRUE(std::regex_match(
        added, std::regex(qxtest::logLinePattern("qxdiag", "qxdiag.info",
                                                 "kill -15 " + reportedPid(r.script, "mine")))))
        << added;
}

TEST_F(KillGui, NeverStopsItselfNorAnotherUsersInterface) {
    // The caller (root) has no user interface of its own; its own argument
    // holds the mark, and another user's interface runs.
    writeServiceLog(0, "");
    RunOptions o;
    o.before = qxtest::startStandIn("other", kUser, "java -jar /opt/QX.jar");
    o.after = reportEnds({"other"});
    Outcome r = run({"-k", "QX.jar"}, o);
    EXPECT_EQ(r.status, 1) << r.script;  // the word without '-' after -k ran
    EXPECT_EQ(r.err, usageText(QXDIAG_PATH));
    EXPECT_NE(r.script.find("other:137\n"), std::string::npos) << r.script;
    const std::string log = readFile(logDir(0) + "/qxsvc.log");
    EXPECT_TRUE(std::regex_match(
        log, std::regex(qxtest::logLinePattern("qxdiag", "qxdiag.info",
                                               "kill -15: no Java user interface of uid 0 runs"))))
        << log;
}

TEST_F(KillGui, ALinkedServiceLogIsNotFollowed) {
    const std::string victim = home(kUser) + "/victim";
    writeServiceLog(kUser, "");
    replaceFile(victim, "victim\n");
    ASSERT_EQ(chown(victim.c_str(), kUser, kUser), 0);
    const std::string log = logDir(kUser) + "/qxsvc.log";
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    ASSERT_EQ(lchown(log.c_str(), kUser, kUser), 0);

    RunOptions o;
    o.uid = kUser;
    o.before = qxtest::startStandIn("mine", kUser, "java -jar /opt/QX.jar");
    o.after = reportEnds({"mine"});
    Outcome r = run({"-k"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.script.find("mine:143\n"), std::string::npos) << r.script;
    EXPECT_EQ(readFile(victim), "victim\n");
    EXPECT_EQ(r.err, "qxdiag: cannot append to " + log + ": Too many levels of symbolic links\n");
}

}  // namespace
}  // namespace qxdiag_test
