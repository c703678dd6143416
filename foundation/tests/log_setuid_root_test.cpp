// The log of a set-uid root program run by an unprivileged user: it must
// land in that user's home (from the password database), be created with
// the user's rights and private modes, stay there after setuid(0), and
// refuse a symlinked or foreign log file.
//
// The test copies its own binary, makes the copy set-uid root and runs it
// as a throw-away user that exists only in a private mount namespace (a
// private /etc/passwd and /etc/group bound over the real ones). In the copy
// the environment variable QX_LOG_PROBE selects the probe below instead of
// the tests. The host's /etc is never changed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "foundation/tests/log_test_util.h"
#include "tests/support/require.h"

namespace {

constexpr uid_t kUser = 54321;

// ---- the probe, run set-uid root by kUser

int runProbe() {
    DSLog* log = DSLogCreate("Corvane Networks", "Quexa", "probe");
    DSLogSetLogDir(log, ".corvane_networks/quexa/");
    DSLogSetFormatFlags(log, 0);  // no time stamp: every line checks the file
    DSLogSetLevel(log, 30);
    if (DSLogOpen(log) < 0) return 3;
    std::string live = DSLogGetPath(log);
    printf("%s\n", live.c_str());
    DSLogWriteFormat(log, "probe", 30, nullptr, 0, "as user, euid %d", (int)geteuid());
    if (setuid(0) != 0) return 4;
    // Replaced while running as root: the re-open must still use the user's
    // home and rights.
    if (rename(live.c_str(), (live + ".first").c_str()) != 0) return 5;
    DSLogWriteFormat(log, "probe", 30, nullptr, 0, "after setuid");
    return DSLogIsOpened(log) ? 0 : 6;
}

struct ProbeMode {
    ProbeMode() {
        if (getenv("QX_LOG_PROBE")) {
            int rc = runProbe();
            fflush(stdout);
            _exit(rc);
        }
    }
} probeMode;

// ---- the test

bool haveTool(const char* path) { return access(path, X_OK) == 0; }

class SetuidLog : public ::testing::Test {
protected:
    void SetUp() override {
        QX_SKIP_UNLESS(geteuid() == 0, "needs root");
        QX_SKIP_UNLESS(haveTool("/usr/bin/unshare") && haveTool("/usr/bin/setpriv"),
                       "needs unshare and setpriv");
        QX_SKIP_UNLESS(system("/usr/bin/unshare --mount /bin/true 2>/dev/null") == 0,
                       "cannot make a mount namespace here");
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
        home = base / "home";
        rootHome = base / "roothome";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
        ASSERT_EQ(mkdir(rootHome.c_str(), 0700), 0);
        writeFile(base / "passwd", "root:x:0:0:root:" + rootHome +
                                       ":/bin/sh\nqxprobe:x:54321:54321::" + home + ":/bin/sh\n");
        writeFile(base / "group", "root:x:0:\nqxprobe:x:54321:\n");
        probe = base / "probe";
        writeFile(probe, readFile("/proc/self/exe"));
        ASSERT_EQ(chown(probe.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
        logDir = home + "/.corvane_networks/quexa";
        live = logDir + "/probe.log";
    }

    static void writeFile(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Runs the probe as kUser inside a private mount namespace, in / (the
    // test's working directory may be out of the user's reach); its exit
    // code, with its output in `out` and `err`.
    int runAsUser() {
        std::string cmd = "/usr/bin/unshare --mount --propagation private -- /bin/sh -c '"
                          "cd / && mount --bind " + base / "passwd" + " /etc/passwd && "
                          "mount --bind " + base / "group" + " /etc/group && "
                          "exec /usr/bin/setpriv --reuid=54321 --regid=54321 --clear-groups -- "
                          "/usr/bin/env HOME=/nonexistent QX_LOG_PROBE=1 "
                          "ASAN_OPTIONS=detect_leaks=0 " + probe + "' >" + base / "out" +
                          " 2>" + base / "err";
        int status = system(cmd.c_str());
        out = readFile(base / "out");
        err = readFile(base / "err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static void expectOwnedPrivate(const std::string& path, mode_t mode) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, kUser) << path;
        EXPECT_EQ(st.st_gid, kUser) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }

    TempDir base;
    std::string home, rootHome, probe, logDir, live, out, err;
};

TEST_F(SetuidLog, LandsInTheRealUsersHomeOwnedByThatUser) {
    ASSERT_EQ(runAsUser(), 0) << err;
    EXPECT_EQ(out, live + "\n");
    expectOwnedPrivate(home + "/.corvane_networks", 0700);
    expectOwnedPrivate(logDir, 0700);
    expectOwnedPrivate(live + ".first", 0600);
    expectOwnedPrivate(live, 0600);
    EXPECT_EQ(readFile(live + ".first"), "probe.info as user, euid 0\n");
    EXPECT_EQ(readFile(live), "probe.info after setuid\n");
    EXPECT_NE(err.find("dslog: re-opening " + live), std::string::npos) << err;
    // Nothing moved to root's home after setuid(0).
    EXPECT_NE(access((rootHome + "/.corvane_networks").c_str(), F_OK), 0);
}

TEST_F(SetuidLog, RefusesASymlinkedOrForeignLogFile) {
    ASSERT_EQ(runAsUser(), 0) << err;  // creates the directories
    ASSERT_EQ(unlink(live.c_str()), 0);
    std::string secret = base / "secret";
    writeFile(secret, "root only\n");
    ASSERT_EQ(chmod(secret.c_str(), 0644), 0);

    ASSERT_EQ(symlink(secret.c_str(), live.c_str()), 0);
    ASSERT_EQ(lchown(live.c_str(), kUser, kUser), 0);
    EXPECT_EQ(runAsUser(), 3);
    EXPECT_NE(err.find("refusing " + live + ": it is a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(readFile(secret), "root only\n");

    // A file the user can write but does not own.
    ASSERT_EQ(unlink(live.c_str()), 0);
    writeFile(live, "");
    ASSERT_EQ(chmod(live.c_str(), 0666), 0);
    EXPECT_EQ(runAsUser(), 3);
    EXPECT_NE(err.find("not a regular file owned by uid 54321"), std::string::npos) << err;
    EXPECT_EQ(readFile(live), "");
}

// Directories of the log directory that exist already: the user's own with
// wider rights are narrowed to 0700 (with a line of the log saying so);
// one that is not the user's, a link or not a directory is refused, and
// the log stays on standard error.
TEST_F(SetuidLog, NarrowsTheUsersOwnDirectoriesAndRefusesOthers) {
    const std::string top = home + "/.corvane_networks";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(chmod(top.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
    for (const std::string& dir : {top, logDir}) ASSERT_EQ(chown(dir.c_str(), kUser, kUser), 0);
    ASSERT_EQ(runAsUser(), 0) << err;
    expectOwnedPrivate(top, 0700);
    expectOwnedPrivate(logDir, 0700);
    EXPECT_EQ(readFile(live + ".first"),
              "dslog.warn the log directory " + top + " had mode 0777; narrowed to 0700\n"
              "dslog.warn the log directory " + logDir + " had mode 0755; narrowed to 0700\n"
              "probe.info as user, euid 0\n");

    struct Case {
        const char* what;
        std::string prepare, refused;
    } const cases[] = {
        {"root's directory", "mkdir -m 0777 " + logDir,
         logDir + ": not a directory owned by uid 54321"},
        {"another user's", "mkdir -m 0700 " + logDir + " && chown 54322:54322 " + logDir,
         logDir + ": not a directory owned by uid 54321"},
        {"a link to the user's own directory",
         "mkdir -m 0700 " + home + "/elsewhere && chown 54321:54321 " + home +
             "/elsewhere && ln -s " + home + "/elsewhere " + logDir + " && chown -h 54321:54321 " +
             logDir,
         logDir + ": it is a symbolic link"},
        {"a file", "touch " + logDir + " && chown 54321:54321 " + logDir,
         logDir + ": not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf " + logDir + " " + home + "/elsewhere && " + c.prepare).c_str()),
                  0);
        EXPECT_EQ(runAsUser(), 3);
        EXPECT_NE(err.find("dslog: refusing " + c.refused + "\n"), std::string::npos) << err;
        EXPECT_NE(access((logDir + "/probe.log").c_str(), F_OK), 0);
    }
}

}  // namespace
