// qxsvc -g, the set-uid copy run by a throw-away user against the test
// gateway on 127.0.0.1:443 of the test's own network namespace: the upload
// runs with that user's rights only and takes that user's own log files
// only, whatever the user planted in the log directory or the environment.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/tests/qxsvc_rig.h"
#include "signin/tests/signin_gateway.h"

namespace qxsvc_test {
namespace {

using signintest::Json;
using signintest::Recorded;
using signintest::SigninGateway;

// Runs qxsvc -g as the rig's user after planting files of other owners in that user's log
// directory, then checks what reached the gateway.
class QxsvcUpload : public QxsvcRig {
protected:
    void SetUp() override {
        QxsvcRig::SetUp();
        // The log directories are made only when the rig's own SetUp neither failed nor skipped.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(makeLogDirs());
    }

    // The trailing slash lets file names be appended directly.
    std::string userLogDir() const { return logDir(kUser) + "/"; }

    // A file of `owner` with `mode`.
    void plant(const std::string& path, const std::string& text, uid_t owner, mode_t mode) {
        ASSERT_NO_FATAL_FAILURE(replaceFile(path, text));
        // The one number serves as both uid and gid.
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // The first entry of `dir` whose name starts with `prefix` ("" when none).
    static std::string entryStartingWith(const std::string& dir, const std::string& prefix) {
        std::string found;
        if (DIR* d = opendir(dir.c_str())) {
            // The loop reads to the end but keeps the first match in readdir order, which is
            // unspecified.
            while (struct dirent* e = readdir(d))
                if (found.empty() && std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                    found = e->d_name;
            closedir(d);
        }
        return found;
    }

    // Returns the upload of the first POST to uploadlog.cgi. With no such POST it returns a
    // default Json, which the failure test checks as kNull.
    static Json uploadOf(const SigninGateway& gw) {
        for (const Recorded& r : gw.requests())
            if (r.method == "POST" && r.path == "/tovo/uploadlog/uploadlog.cgi") return r.upload;
        return Json();
    }

    std::vector<std::string> signInArgs(const SigninGateway& gw) const {
        // Index 5 is the password, which one failure case replaces.
        return {"-h", "127.0.0.1", "-u", "alice", "-p", "s3cret", "-m", gw.md5(), "-g"};
    }
};

TEST_F(QxsvcUpload, UploadsOnlyTheUsersOwnLogsWithTheUsersRights) {
    const std::string secret = scratch() + "/root-secret";
    // A root-only file outside the log directory, which nothing of the user's run may read.
    ASSERT_NO_FATAL_FAILURE(plant(secret, "TOPSECRET-ROOT-ONLY\n", 0, 0600));
    const std::string dir = userLogDir();
    ASSERT_NO_FATAL_FAILURE(plant(dir + "old.log", "the user's own log\n", kUser, 0600));
    ASSERT_NO_FATAL_FAILURE(plant(dir + "root.log", "ROOTS-FILE\n", 0, 0644));
    ASSERT_NO_FATAL_FAILURE(plant(dir + "other.old", "OTHER-USERS-FILE\n", kOther, 0644));
    // lchown gives the link itself the user as owner, so a check by owner alone would take it for
    // the user's file.
    ASSERT_EQ(symlink(secret.c_str(), (dir + "secret.log").c_str()), 0);
    ASSERT_EQ(lchown((dir + "secret.log").c_str(), kUser, kUser), 0);
    // A user-owned link where an archive named qx.zip could be written. The test later checks that
    // it still points at the secret.
    ASSERT_EQ(symlink(secret.c_str(), (dir + "qx.zip").c_str()), 0);
    ASSERT_EQ(lchown((dir + "qx.zip").c_str(), kUser, kUser), 0);

    SigninGateway gw("plain", {}, "127.0.0.1", 443);
    ASSERT_TRUE(gw.started());
    RunOptions o;
    // Neither HOME nor PATH may reach a command line.
    o.env = quote("HOME=/nowhere;/usr/bin/touch " + scratch() + "/pwned") + " " +
            quote(trapPath());
    Outcome r = run(signInArgs(gw), o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Connecting to 127.0.0.1 : 443\n");
    EXPECT_EQ(r.err, "");

    Json up = uploadOf(gw);
    ASSERT_TRUE(up["zip_ok"].boolean) << "no archive arrived";
    std::set<std::string> names;
    for (const Json& m : up["members"].items) {
        names.insert(m["name"].text);
        for (const char* foreign : {"TOPSECRET", "ROOTS-FILE", "OTHER-USERS-FILE"})
            EXPECT_EQ(m["text"].text.find(foreign), std::string::npos) << m["name"].text;
    }
    // Exactly these two names: secret.log, root.log and other.old were left out.
    EXPECT_EQ(names, (std::set<std::string>{"old.log", "qxsvc.log"}));

    EXPECT_EQ(trapped(), "");
    EXPECT_NE(access((scratch() + "/pwned").c_str(), F_OK), 0);
    std::string log = logOf(kUser);
    // The log states the ids the upload ran under.
    EXPECT_NE(log.find("the log upload runs as uid 54321, gid 54321"), std::string::npos) << log;
    EXPECT_NE(log.find("Log upload returned 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "no password in the log";
    // The planted link is still a link to the secret, and nothing else is
    // left in the directory.
    char target[512] = {};
    // target was zero-filled and readlink gets one byte less, so the text stays NUL-terminated.
    ASSERT_GT(readlink((dir + "qx.zip").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), secret);
    struct stat st;
    // No temporary ".qxzip-" entry is left behind in the log directory.
    EXPECT_EQ(entryStartingWith(dir, ".qxzip-"), "");
    EXPECT_EQ(lstat(secret.c_str(), &st), 0);
    // The secret keeps root as owner, so nothing changed its owner through a link.
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(QxsvcUpload, TheBlockCookieNeedsNoSignIn) {
    SigninGateway gw("plain", {"dsid=abc"}, "127.0.0.1", 443);
    ASSERT_TRUE(gw.started());
    RunOptions o;
    // -x reads name and value lines from standard input: the cookie, the gateway host and the
    // certificate's MD5.
    o.input = "cookie\nx=1; DSID=abc\nvrxhost\n127.0.0.1\ncert_md5\n" + gw.md5() + "\n";
    Outcome r = run({"-x", "-g"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = gw.lines();
    // Exactly two requests, the first being the size query, so no sign-in request was made.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET /tovo/uploadlog/uploadlog.cgi?query=maxsize");
    EXPECT_TRUE(uploadOf(gw)["zip_ok"].boolean);
    for (const Recorded& req : gw.requests())
        EXPECT_EQ(req.cookies, (std::map<std::string, std::string>{{"DSID", "abc"}}));
}

// Each case has its own scope, so its gateway is destroyed before the next one starts on port 443.
TEST_F(QxsvcUpload, EveryFailureEndsWithStatusOne) {
    {
        // Nothing listens on the gateway's port.
        Outcome r = run({"-h", "127.0.0.1", "-u", "alice", "-p", "s3cret", "-m",
                         std::string(32, 'a'), "-g"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Connecting to 127.0.0.1 : 443\nUnable to connect to 127.0.0.1\n");
        EXPECT_EQ(r.err, cause("The connection to 127.0.0.1 port 443 was refused: nothing "
                               "listens there"));
    }
    {
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::vector<std::string> args = signInArgs(gw);
        // A wrong password makes the gateway refuse the sign-in with code 104.
        args[5] = "wrong";
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qxsvc> Failed to authenticate with VRX. Error 104\n" +
                             cause("The gateway refused the user name, password or realm "
                                   "(sign-in code 104)"));
        // No upload follows a failed sign-in.
        EXPECT_EQ(uploadOf(gw).kind, Json::kNull);
    }
    {
        // upload_max=0 makes the gateway accept no upload, which the client reports as error -802.
        SigninGateway gw("plain", {"upload_max=0"}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        Outcome r = run(signInArgs(gw));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qxsvc> Log upload failed. Error -802\n" +
                             cause("The gateway takes no log upload (its administrator allows "
                                   "none)"));
    }
}

}  // namespace
}  // namespace qxsvc_test
