// PeerProcess: runs a test peer (a Python fixture under tests/) as a child
// process, reads its "KEY value" lines up to "READY" and stops it when the
// object goes away (closing its standard input, then SIGTERM).
//
// The peer gets a directory of its own (dir(), also its TMPDIR, so its
// certificates, keys and daemons' files land there) that is removed once
// the peer has ended, whatever the peer left in it.
//
// Used by the web tests and reusable by any test that needs the TLS server
// fixture (tests/tls_server/tls_server.py) or the proxies
// (tests/proxy/proxies.py). One thread uses an object.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/python_child.h"
#include "tests/support/temp_dir.h"

class PeerProcess {
public:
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
    bool start(const std::vector<std::string>& args, int seconds = 60) {
        std::string tmpdir = "TMPDIR=" + dir();
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
        env.push_back(&tmpdir[0]);
        env.push_back(nullptr);
        std::vector<std::string> full = {std::string(QX_TESTS_DIR) + "/" + args[0]};
        full.insert(full.end(), args.begin() + 1, args.end());
        qxtest::PythonChild child = qxtest::startPython(full, true, {}, env.data());
        if (child.pid < 0) return false;
        m_pid = child.pid;
        m_stdin = child.in;
        m_stdout = child.out;
        std::string line;
        for (;;) {
            struct pollfd p = {m_stdout, POLLIN, 0};
            if (poll(&p, 1, seconds * 1000) <= 0) return false;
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

    std::string value(const std::string& key) const {
        auto it = m_values.find(key);
        return it == m_values.end() ? std::string() : it->second;
    }
    int port() const { return atoi(value("PORT").c_str()); }

    void stop() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            waitpid(m_pid, &st, 0);
        }
        m_pid = -1;
        if (m_stdout >= 0) close(m_stdout);
        m_stdout = -1;
        m_dir.reset();
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::map<std::string, std::string> m_values;
    std::unique_ptr<qxtest::TempDir> m_dir;
};
