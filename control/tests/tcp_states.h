// The kernel's view of loopback TCP connections for the socket-owner tests:
// the state of one socket as /proc/net/tcp lists it (closed connections'
// remnants included), and a connection made on a listener of the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include "tests/support/load_margin.h"

namespace ipctest {

// The state (TCP_ESTABLISHED ... TCP_CLOSING) /proc/net/tcp shows for the
// socket whose own address is `local` and whose peer is `remote`; -1 when
// it lists none. A closed socket's remnant shows its sub-state
// (TCP_FIN_WAIT2 or TCP_TIME_WAIT).
inline int tcpStateOf(sockaddr_in const& local, sockaddr_in const& remote) {
    char want[64];
    // Addresses as the kernel prints them: the raw 32 bits, the port in
    // host order.
    snprintf(want, sizeof want, "%08X:%04X %08X:%04X", static_cast<unsigned>(local.sin_addr.s_addr),
             ntohs(local.sin_port), static_cast<unsigned>(remote.sin_addr.s_addr),
             ntohs(remote.sin_port));
    FILE* f = fopen("/proc/net/tcp", "re");
    if (!f)
        return -1;
    char line[512];
    int state = -1;
    while (state < 0 && fgets(line, sizeof line, f)) {
        char const* at = strstr(line, want);
        unsigned st = 0;
        if (at && sscanf(at + strlen(want), " %x", &st) == 1)
            state = static_cast<int>(st);
    }
    fclose(f);
    return state;
}

// Waits until that socket is in `state`: the kernel gets there at once,
// a busy machine's margin at most.
inline bool waitForTcpState(sockaddr_in const& local, sockaddr_in const& remote, int state) {
    for (int i = 0; i < 100 * qxtest::kLoadMarginSeconds; ++i) {
        if (tcpStateOf(local, remote) == state)
            return true;
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

inline sockaddr_in localOf(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

// A client socket connected to 127.0.0.1:port (blocking); -1 on failure.
inline int connectLoopback(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace ipctest
