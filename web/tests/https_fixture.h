// Test peers for the HTTPS client, run through PeerProcess: the recording
// HTTPS server of tests/https_fixture/https_fixture.py and a squid with
// Basic credentials (tests/proxy/proxies.py), both on 127.0.0.1.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "web/tests/peer_process.h"

namespace testpeer {

using qxtest::readFile;
using qxtest::writeFile;

// The recording HTTPS server.
class HttpsServer {
public:
    HttpsServer() : m_tmp("dsinet_test"), m_dir(m_tmp.path()) {
        if (!m_dir.empty() && m_peer.start({"https_fixture/https_fixture.py", m_dir}))
            m_port = m_peer.port();
    }
    // The peer ends before its directory goes.
    ~HttpsServer() { m_peer.stop(); }

    int port() const { return m_port; }
    std::string sha256() const { return m_peer.value("SHA256"); }
    std::string md5() const { return m_peer.value("MD5"); }

    // Answers by request target; see https_fixture.py.
    void script(const std::string& json) { writeFile(m_dir + "/script.json", json); }
    // The n-th recorded request (from 1), byte for byte.
    std::string request(int n) const { return readFile(m_dir + reqName(n)); }
    int requestCount() const {
        int n = 0;
        while (access((m_dir + reqName(n + 1)).c_str(), F_OK) == 0) ++n;
        return n;
    }
    int acceptCount() const {
        std::string s = readFile(m_dir + "/accepts");
        int n = 0;
        for (char c : s) n += c == '\n';
        return n;
    }

private:
    static std::string reqName(int n) {
        char name[16];
        snprintf(name, sizeof(name), "/req-%03d", n);
        return name;
    }

    qxtest::TempDir m_tmp;
    const std::string m_dir;
    PeerProcess m_peer;
    int m_port = 0;
};

// squid on 127.0.0.1 demanding Basic credentials user/password.
class BasicProxy {
public:
    BasicProxy(const char* user, const char* password) {
        if (m_peer.start({"proxy/proxies.py", "squid", "--basic",
                          std::string(user) + ":" + password}))
            m_port = m_peer.port();
    }
    int port() const { return m_port; }

private:
    PeerProcess m_peer;
    int m_port = 0;
};

}  // namespace testpeer
