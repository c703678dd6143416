// ScopedSocket: a socket descriptor closed when the object goes, with
// errno kept as the last call left it (callers report the failed request's
// errno after the socket is gone).
//
// Contract: owns the descriptor; not copyable; fd() is -1 when socket()
// failed (errno then holds why).
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

class ScopedSocket {
public:
    ScopedSocket(int domain, int type, int protocol)
        : m_fd(socket(domain, type | SOCK_CLOEXEC, protocol)) {}
    ~ScopedSocket() {
        if (m_fd >= 0) {
            const int saved = errno;
            close(m_fd);
            errno = saved;
        }
    }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};
