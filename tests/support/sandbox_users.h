// Throw-away users for tests that run a program as an unprivileged user
// inside the host sandbox (host_sandbox.h): a private password database in
// the sandbox's /etc overlay holds root and two users, "qxuser" (54321) and
// "qxother" (54322), whose homes (0700, their own) lie in the sandbox's
// scratch directory, so nothing a test runs reaches a real home. Plus the
// small file and shell helpers such tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/file_text.h"

namespace qxtest {

constexpr uid_t kTestUser = 54321;
constexpr uid_t kOtherUser = 54322;

// Writes a file anew; an existing file or symbolic link is removed first,
// so a link in the overlay is never written through.
inline void replaceFile(const std::string& path, const std::string& text) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

// Single-quotes a word for a shell script.
inline std::string quote(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The home of root or of one of the two users below `scratch`.
inline std::string sandboxHome(const std::string& scratch, uid_t uid) {
    return scratch + (uid == 0 ? "/root" : uid == kTestUser ? "/qxuser" : "/qxother");
}

// Writes /etc/passwd and /etc/group (inside the sandbox's overlay) and
// makes the homes.
inline void makeSandboxUsers(const std::string& scratch) {
    std::string passwd = "root:x:0:0:root:" + sandboxHome(scratch, 0) + ":/bin/sh\n";
    std::string group = "root:x:0:\n";
    for (uid_t uid : {kTestUser, kOtherUser}) {
        std::string name = uid == kTestUser ? "qxuser" : "qxother";
        std::string id = std::to_string(uid);
        passwd += name + ":x:" + id + ":" + id + "::" + sandboxHome(scratch, uid) + ":/bin/sh\n";
        group += name + ":x:" + id + ":\n";
    }
    ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/passwd", passwd));
    ASSERT_NO_FATAL_FAILURE(replaceFile("/etc/group", group));
    for (uid_t uid : {(uid_t)0, kTestUser, kOtherUser}) {
        std::string home = sandboxHome(scratch, uid);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0) << home;
        ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
    }
}

}  // namespace qxtest
