// PeerProcess: runs a test peer (a Python fixture under tests/) as a child
// process, reads its "KEY value" lines up to "READY" and stops it when the
// object goes away (closing its standard input, then SIGTERM).
//
// The peer gets a directory of its own (dir(), also its TMPDIR, so its
// certificates, keys and daemons' files land there) that is removed once
// the peer has ended, whatever the peer left in it. It leads a process
// group of its own, so the daemons it started go with it when it must be
// killed.
//
// Every wait is bounded, and one that runs out fails the running test with
// a message that names the peer ("peer proxy/proxies.py squid (pid N)")
// and what did not come:
//   - start(): the READY line within `seconds` in all; a peer still silent
//     then is killed with its group. One that ends before READY (as one
//     that cannot run here does: no squid, no IPv6 loopback) makes start()
//     return false without a failure: the caller skips or fails;
//   - stop(): the peer's end within stopSeconds() of SIGTERM (its own
//     budget for stopping, kPeerStopSeconds, plus the load margin); a peer
//     still running then is killed with its group, and that end waited for
//     within the margin. A peer that exits with a non-zero status (one
//     whose daemon had to be killed, say) fails the test too.
//
// Used by the web tests and reusable by any test that needs the TLS server
// fixture (tests/tls_server/tls_server.py) or the proxies
// (tests/proxy/proxies.py). One thread uses an object.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/python_child.h"
#include "tests/support/temp_dir.h"

class PeerProcess {
public:
    // What a peer may need to end after SIGTERM on a quiet machine:
    // proxies.py gives its daemon 5 s plus the load margin and then up to
    // 5 s to remove its directory.
    static constexpr int kPeerStopSeconds = 5 + qxtest::kLoadMarginSeconds + 5;

    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The peer's own directory (made at the first call), for files the
    // test and the peer share.
    const std::string& dir() {
        if (!m_dir) m_dir.reset(new qxtest::TempDir("qxpeer", 0711));
        return m_dir->path();
    }

    // argv[0] is a script path below QX_TESTS_DIR (e.g. "tls_server/tls_server.py").
    // False when it could not run or ended before READY (why() says
    // which), and, with a test failure, when it printed no READY within
    // `seconds`.
    bool start(const std::vector<std::string>& args, int seconds = 60) {
        m_name = "peer " + args[0] + (args.size() > 1 ? " " + args[1] : "");
        std::string tmpdir = "TMPDIR=" + dir();
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
        env.push_back(&tmpdir[0]);
        env.push_back(nullptr);
        std::vector<std::string> full = {std::string(QX_TESTS_DIR) + "/" + args[0]};
        full.insert(full.end(), args.begin() + 1, args.end());
        qxtest::PythonChild child = qxtest::startPython(full, true, {}, env.data(), true);
        if (child.pid < 0) {
            m_why = m_name + " could not be started: " + child.failure;
            return false;
        }
        m_pid = child.pid;
        m_stdin = child.in;
        m_stdout = child.out;
        bool silent = false;
        if (readUntilReady(seconds, &silent)) return true;
        m_why = qxtest::childName(m_pid, m_name) +
                (silent ? " printed no READY within " + std::to_string(seconds) + " s"
                        : " ended before it printed READY");
        if (silent) ADD_FAILURE() << m_why;
        qxtest::killChild(m_pid, m_name, true);
        m_pid = -1;
        stop();
        return false;
    }
    // Why the last start() failed.
    const std::string& why() const { return m_why; }

    std::string value(const std::string& key) const {
        auto it = m_values.find(key);
        return it == m_values.end() ? std::string() : it->second;
    }
    int port() const { return atoi(value("PORT").c_str()); }
    pid_t pid() const { return m_pid; }

    // How long stop() waits for the peer after SIGTERM before it kills it.
    int stopSeconds() const { return m_stopSeconds; }
    void setStopSeconds(int seconds) { m_stopSeconds = seconds; }

    void stop() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            const int status = qxtest::stopChild(m_pid, m_name, m_stopSeconds, true);
            if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                ADD_FAILURE() << qxtest::childName(m_pid, m_name) << " exited with status "
                              << WEXITSTATUS(status) << " (its messages are above)";
        }
        m_pid = -1;
        if (m_stdout >= 0) close(m_stdout);
        m_stdout = -1;
        m_dir.reset();
    }

private:
    // Reads "KEY value" lines up to READY within `seconds`: false when it
    // did not come, *silent telling a peer still silent from one that
    // ended first.
    bool readUntilReady(int seconds, bool* silent) {
        const long long deadline = qxtest::deadlineAfterMs(seconds * 1000LL);
        std::string line;
        for (;;) {
            *silent = !qxtest::readableBy(m_stdout, deadline);
            if (*silent) return false;
            char c;
            if (read(m_stdout, &c, 1) != 1) return false;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == "READY") return true;
            size_t sp = line.find(' ');
            if (sp != std::string::npos) m_values[line.substr(0, sp)] = line.substr(sp + 1);
            line.clear();
        }
    }

    std::string m_name = "peer";
    std::string m_why;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stopSeconds = kPeerStopSeconds + qxtest::kLoadMarginSeconds;
    std::map<std::string, std::string> m_values;
    std::unique_ptr<qxtest::TempDir> m_dir;
};
