// qxsvc -K: only the caller's own services (saved uid = the caller's real
// uid, any for root) and the caller's own Java user interface are stopped;
// no shell pipeline, ps or killall ever runs, and the line about the user
// interface is a stamped line of the caller's own log.
//
// The services are real set-uid copies of qxsvc, started by the users and
// waiting for a parameter block (a stopped one ends with status 0: stopped
// before its tunnel was up; one left alone is killed at the end, 137); the
// user interfaces are sleep processes whose first argument reads "java
// -jar /opt/QX.jar" (143 when stopped). All are children of the run's
// shell, in the run's own pid namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "service/tests/qxsvc_rig.h"
#include "tests/support/log_lines.h"

namespace qxsvc_test {
namespace {

class QxsvcKill : public QxsvcRig {
protected:
    void SetUp() override {
        QxsvcRig::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(makeLogDirs());
        // A program of the user's own that is named qxsvc but is not it.
        const std::string impostor = home(kUser) + "/qxsvc";
        ASSERT_NO_FATAL_FAILURE(replaceFile(impostor, readFile("/bin/sleep")));
        ASSERT_EQ(chmod(impostor.c_str(), 0755), 0);
        ASSERT_EQ(chown(impostor.c_str(), kUser, kUser), 0);
    }

    // Every kind of process -K must tell apart, with pids in the output.
    std::string startAll() const {
        return startWaitingService("mysvc", kUser) + startWaitingService("othersvc", kOther) +
               startStandIn("myui", kUser, "java -jar /opt/QX.jar") +
               startStandIn("otherui", kOther, "java -jar /opt/QX.jar") +
               startStandIn("rootui", 0, "java -jar /opt/QX.jar") +
               startStandIn("myplain", kUser, "java -jar /opt/Other.jar") +
               qxtest::asUser(kUser) + home(kUser) + "/qxsvc 60 &\n" +
               "impostor=$!\n";
    }
    const std::vector<std::string> all = {"mysvc",   "othersvc", "myui",    "otherui",
                                          "rootui",  "myplain",  "impostor"};
};

TEST_F(QxsvcKill, StopsOnlyTheCallersServicesAndUserInterface) {
    RunOptions o;
    o.env = trapPath();
    o.before = startAll();
    o.after = reportEnds(all);
    Outcome r = run({"-K"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.script.find("mysvc:0\nothersvc:137\nmyui:143\notherui:137\nrootui:137\n"
                            "myplain:137\nimpostor:137\n"),
              std::string::npos)
        << r.script;
    EXPECT_EQ(trapped(), "");
    const std::string log = logOf(kUser);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(qxtest::logLinePattern(
                 "qxsvc", "qxsvc.info", "kill -15 " + reportedPid(r.script, "myui")))))
        << log;
    EXPECT_EQ(qxtest::unstampedLogLines(log), std::vector<std::string>()) << log;
}

TEST_F(QxsvcKill, RootStopsEveryServiceButOnlyItsOwnUserInterface) {
    RunOptions o;
    o.uid = 0;
    o.before = startAll();
    o.after = reportEnds(all);
    Outcome r = run({"-Kill"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.script.find("mysvc:0\nothersvc:0\nmyui:137\notherui:137\nrootui:143\n"
                            "myplain:137\nimpostor:137\n"),
              std::string::npos)
        << r.script;
    const std::string log = logOf(0);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(qxtest::logLinePattern(
                 "qxsvc", "qxsvc.info", "kill -15 " + reportedPid(r.script, "rootui")))))
        << log;
    EXPECT_EQ(qxtest::unstampedLogLines(log), std::vector<std::string>()) << log;
}

TEST_F(QxsvcKill, ALinkedLogIsNotWrittenThrough) {
    const std::string log = logDir(kUser) + "/qxsvc.log";
    ASSERT_EQ(symlink("/etc/passwd", log.c_str()), 0);
    ASSERT_EQ(lchown(log.c_str(), kUser, kUser), 0);
    const std::string passwd = readFile("/etc/passwd");
    RunOptions o;
    o.before = startStandIn("myui", kUser, "java -jar /opt/QX.jar");
    o.after = reportEnds({"myui"});
    Outcome r = run({"-K"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.script.find("myui:143\n"), std::string::npos) << r.script;
    EXPECT_EQ(readFile("/etc/passwd"), passwd);
    // The log refuses the link and goes to standard error.
    EXPECT_NE(r.err.find("dslog: refusing " + log + ": it is a symbolic link\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qxsvc.info kill -15 " + reportedPid(r.script, "myui")),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace qxsvc_test
