// qxtest::TempDir: a directory under $TMPDIR (/tmp when unset) that a test
// owns and that goes, with everything in it, when the object goes. Tests
// hand it (or a path in it) to the peers they start, so nothing a run
// creates outlives it. The test command gives each test a TMPDIR of its
// own (tests/support/own_tmp.sh), so what a killed test left is told from
// what a finished one leaked. One thread uses an object.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace qxtest {

// Where a test's temporary files go: $TMPDIR, or /tmp when it is unset.
inline std::string tempBase() {
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

class TempDir {
public:
    // `mode` 0711 lets daemons that drop to another user (squid, tinyproxy)
    // reach their own directories inside it.
    explicit TempDir(const char* prefix = "qxtest", mode_t mode = 0700) {
        std::string tmpl = tempBase() + "/" + prefix + ".XXXXXX";
        if (mkdtemp(&tmpl[0])) {
            m_path = tmpl;
            chmod(m_path.c_str(), mode);
        }
    }
    ~TempDir() { removeAll(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    // Removes the directory and its contents now.
    void removeAll() {
        if (m_path.empty()) return;
        nftw(m_path.c_str(),
             [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
        m_path.clear();
    }

private:
    std::string m_path;
};

}  // namespace qxtest
