// Small helpers shared by the web tests: loopback TCP connects, a TLS
// session bound to one pin and a handshake over both.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "web/dssslsock.h"

inline sockaddr_in loopbackAddr(int port, const char* ip = "127.0.0.1") {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline int connectLoopback(int port, bool nonblocking = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    if (nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct TestSession {
    _DSSSLSession s;
    explicit TestSession(const std::string& pin) {
        memset(&s, 0, sizeof(s));
        DSSSL_init(&s, false);
        DSSSL_set_cert_hash(&s, pin.c_str());
    }
    ~TestSession() { DSSSL_free(&s); }
};

// Connects to a loopback TLS server and handshakes; the result of
// DSSSL_connect, the connection object in *out (null when none was made).
inline int handshake(TestSession& ts, int port, DSSSL** out, bool nonblocking = false) {
    *out = nullptr;
    int fd = connectLoopback(port, nonblocking);
    if (fd < 0) return -1;
    if (DSSSL_create(out, &ts.s, fd) != 0) {
        close(fd);
        return -1;
    }
    return DSSSL_connect(*out, "gw.test");
}

inline std::string upperCase(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

#include <cstdlib>

#include "foundation/log.h"

// QX_TEST_LOG=<level> sends the default log to standard error (debugging).
inline const bool g_testLogToStderr = [] {
    const char* level = getenv("QX_TEST_LOG");
    if (!level) return false;
    DSLog* log = DSLogCreate("Corvane Networks", "Quexa", "web_test");
    DSLogSetFileDescriptor(log, 2);
    DSLogSetLevel(log, atoi(level));
    DSLogSetEnabled(log, 1);
    DSLogSetDefault(log);
    return true;
}();
