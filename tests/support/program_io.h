// Small pieces of the test programs (the test gateway, the session host):
// command lines on standard input, a listening socket, and parsing of
// endpoints and words. Their log on standard error is
// tests/kmp_rig/program_log.h.
//
// Contract: event-loop thread only; test programs inside private network
// namespaces (or on loopback).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/dsio.h"

namespace qxprog {

// "ADDR" or "ADDR:PORT" (IPv4); the port defaults to defaultPort.
inline bool parseEndpoint(const std::string& text, uint16_t defaultPort, sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    const size_t colon = text.find(':');
    long port = defaultPort;
    if (colon != std::string::npos) {
        char* end = nullptr;
        port = strtol(text.c_str() + colon + 1, &end, 10);
        if (*end || port < 0 || port > 65535)
            return false;
    }
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// A non-blocking listening TCP socket; -1 with a reason.
inline int listenTcp(const sockaddr_in& addr, uint16_t* port, std::string* why) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0) {
        *why = std::string("cannot listen: ") + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    sockaddr_in bound;
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    *port = ntohs(bound.sin_port);
    return fd;
}

inline std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

// Command lines from a descriptor, read on the loop; the end of input is
// reported once with eof set.
class LineInput : public DsIoHandler {
public:
    using Handler = std::function<void(const std::string& line, bool eof)>;

    LineInput(int fd, Handler h) : m_fd(fd), m_handle(this), m_handler(std::move(h)) {
        m_handle.registerFd(fd);
    }
    ~LineInput() override { m_handle.unregister(); }

    bool handleIo(DsIoHandle*) override {
        char buf[1024];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0) {
            m_handle.unregister();
            m_handler("", true);
            return false;
        }
        m_pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = m_pending.find('\n')) != std::string::npos) {
            const std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            m_handler(line, false);
        }
        return true;
    }
    const char* getName() override { return "LineInput"; }

private:
    int m_fd;
    DsIoHandle m_handle;
    Handler m_handler;
    std::string m_pending;
};

}  // namespace qxprog
