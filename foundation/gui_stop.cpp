/*
 * Finds the Java user interface of a real user through the proc_scan filter, sends it SIGTERM only
 * if it still matches, waits for it to end, and writes the lines that tell what happened.
 * stopJavaUi builds the filter with javaUiFilter and signals only the first pid that findProcesses
 * returns; the pidfd that signalIfStillMatches fills goes to waitForEnds and is then closed.
 * serviceLogPathOf takes the home directory from the password database, and its result can be
 * given to appendAsUser, which writes with that user's file-system ids. No state is shared between
 * calls.
 */
#include "foundation/gui_stop.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ds {

namespace {

// Appended straight to the home directory, hence the leading '/'.
constexpr const char kServiceLog[] = "/.corvane_networks/quexa/qxsvc.log";

}  // namespace

ProcessFilter javaUiFilter(uid_t uid, pid_t self) {
    ProcessFilter filter;
    filter.argument = kJavaUiMark;
    filter.uidField = ProcessFilter::Uid::kReal;
    filter.uid = uid;
    filter.exclude = self;
    return filter;
}

int stopJavaUi(uid_t uid, pid_t self, int waitMs, std::vector<std::string>* report) {
    // Cleared first, so *report holds only this call's lines.
    report->clear();
    ProcessFilter filter = javaUiFilter(uid, self);
    std::vector<pid_t> pids;
    findProcesses(filter, &pids);
    if (pids.empty()) {
        report->push_back("kill -15: no Java user interface of uid " + std::to_string(uid) +
                          " runs");
        return -1;
    }
    pid_t pid = pids.front();
    int pidfd = -1;
    // On failure errno is read at once for the reason; a pidfd that was opened is closed below
    // whether or not the signal went out.
    int result = signalIfStillMatches(pid, filter, SIGTERM, &pidfd);
    if (result != 0)
        report->push_back("kill: (" + std::to_string(pid) + ") - " + strerror(errno));
    // Pushed in every case, so after a failure it follows the reason line.
    report->push_back("kill -15 " + std::to_string(pid));
    if (result == 0) waitForEnds({pidfd}, waitMs);
    if (pidfd >= 0) close(pidfd);
    return result;
}

std::string serviceLogPathOf(uid_t uid) {
    // Room for the strings of the password entry; if it is too small, getpwuid_r fails and "" is
    // returned.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        return "";
    return std::string(pw.pw_dir) + kServiceLog;
}

bool appendAsUser(const std::string& path, const std::string& text, uid_t uid, gid_t gid,
                  std::string* error) {
    // setfsgid and setfsuid return the previous ids; the gid is changed first and restored last,
    // the reverse order, and only for the calling thread.
    int oldGid = setfsgid(gid);
    int oldUid = setfsuid(uid);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, O_NONBLOCK keeps a FIFO
    // there from blocking the open, and a new file is created as the user with mode 0600.
    int fd = open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    // Saved before the id restores, which may change errno.
    int openErrno = errno;
    setfsuid(oldUid);
    setfsgid(oldGid);
    if (fd < 0) {
        *error = "cannot append to " + path + ": " + strerror(openErrno);
        return false;
    }
    bool ok = false;
    struct stat st;
    // fstat on the open descriptor checks the very file that will be written: it must be regular
    // and owned by uid.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
        *error = "refusing " + path + ": not a regular file owned by uid " + std::to_string(uid);
    } else if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        *error = "cannot append to " + path + ": " + strerror(errno);
    } else {
        ok = true;
    }
    close(fd);
    return ok;
}

}  // namespace ds
