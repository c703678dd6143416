// Helpers of the session tests: the default log captured in memory, and
// small file operations.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/tests/log_test_util.h"

// Makes a log that keeps its lines in memory the process's default log for
// the object's lifetime. Any thread may log meanwhile.
class LogCapture {
public:
    explicit LogCapture(int level = 50) {
        m_log = DSLogCreate("test", "test", "session_test");
        DSLogSetCallBack(m_log, &LogCapture::take);
        DSLogSetUserInfo(m_log, this);
        DSLogSetLevel(m_log, level);
        DSLogSetDefault(m_log);
    }
    // Replacing the default log frees this one.
    ~LogCapture() { DSLogSetDefault(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& l : m_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string s;
        for (const std::string& l : m_lines) s += l + "\n";
        return s;
    }

private:
    static int take(DSLog*, int, int, const char* line, void* self) {
        LogCapture* c = static_cast<LogCapture*>(self);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_lines.emplace_back(line);
        return 0;
    }

    DSLog* m_log;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

// The permission bits of a path (not following a last symbolic link), or
// -1 when it does not exist.
inline int fileMode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

inline bool isSymlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
