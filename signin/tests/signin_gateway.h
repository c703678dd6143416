// The sign-in test gateway (tests/signin_gateway/gateway.py) as a test
// fixture: started with a scenario and settings, stopped (and its
// directory removed) when the object goes away, with the requests it
// recorded.
#pragma once

#include <strings.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "signin/tests/json_lines.h"
#include "web/tests/peer_process.h"

namespace signintest {

// One request as the gateway recorded it.
struct Recorded {
    // This is the number of the connection that carried the request. connections() takes the
    // largest of these.
    int conn = 0;
    std::string method, target, path, query, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> form;
    std::map<std::string, std::string> cookies;
    long bodyLength = 0;
    Json upload;  // what an upload carried (kNull for other requests)

    // This is the form that lines() lists and that tests compare against.
    std::string line() const { return method + " " + target; }
    // Header names match regardless of case, and the first match wins. An absent header gives "",
    // unlike field and cookie.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
    std::string field(const std::string& name) const {
        for (const auto& f : form)
            if (f.first == name) return f.second;
        return "<none>";
    }
    std::string cookie(const std::string& name) const {
        auto it = cookies.find(name);
        return it == cookies.end() ? "<none>" : it->second;
    }
};

// Runs gateway.py through PeerProcess. If the start fails, m_port stays 0 and started() reports
// false.
class SigninGateway {
public:
    // port 0: a free one (443 inside a test's own network namespace).
    explicit SigninGateway(const std::string& scenario = "plain",
                           const std::vector<std::string>& settings = {},
                           const std::string& host = "127.0.0.1", int port = 0)
        : m_host(host) {
        std::vector<std::string> args = {"signin_gateway/gateway.py", "--scenario", scenario,
                                         "--host", host, "--port", std::to_string(port)};
        // Each setting becomes its own "--set" pair, passed in order.
        for (const std::string& s : settings) {
            args.push_back("--set");
            args.push_back(s);
        }
        // The port is read back from the peer, which matters when 0 asked for a free one.
        if (m_peer.start(args)) m_port = m_peer.port();
    }

    bool started() const { return m_port != 0; }
    int port() const { return m_port; }
    // This is the certificate hash the clients pin with setCertHash.
    std::string sha256() const { return m_peer.value("SHA256"); }
    std::string md5() const { return m_peer.value("MD5"); }
    // The gateway's certificate, DER-encoded.
    std::string certificateDer() const { return m_peer.value("DIR") + "/cert.der"; }
    std::string url(const std::string& path = "/") const {
        std::string host = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
        return "https://" + host + ":" + std::to_string(m_port) + path;
    }

    // Each line of the record file is one JSON request. Lines that do not parse are skipped, so a
    // half-written last line is dropped.
    std::vector<Recorded> requests() const {
        std::vector<Recorded> out;
        std::ifstream in(m_peer.value("RECORD"));
        std::string line;
        while (std::getline(in, line)) {
            Json j;
            if (!JsonReader(line).read(&j)) continue;
            Recorded r;
            r.conn = static_cast<int>(j["conn"].number);
            r.method = j["method"].text;
            r.target = j["target"].text;
            r.path = j["path"].text;
            r.query = j["query"].text;
            r.version = j["version"].text;
            for (const Json& h : j["headers"].items) r.headers.emplace_back(h[0].text, h[1].text);
            for (const Json& f : j["form"].items) r.form.emplace_back(f[0].text, f[1].text);
            for (const auto& c : j["cookies"].members) r.cookies[c.first] = c.second.text;
            r.bodyLength = static_cast<long>(j["body_length"].number);
            r.upload = j["upload"];
            out.push_back(r);
        }
        return out;
    }

    // "METHOD target" of every request, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Recorded& r : requests()) out.push_back(r.line());
        return out;
    }

    // Returns 0 when no requests were recorded.
    int connections() const {
        int n = 0;
        for (const Recorded& r : requests()) n = r.conn > n ? r.conn : n;
        return n;
    }

private:
    std::string m_host;
    PeerProcess m_peer;
    int m_port = 0;
};

}  // namespace signintest
