// A test peer written in Python, run as a child process and talked to
// through its standard input and output (lines). It ends with its input;
// the destructor makes sure of it (5 s, then SIGKILL). Every wait for it
// is bounded (tests/support/child_end.h): one that runs out fails the
// test with a message that names the peer.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/python_child.h"

namespace enginetest {

inline int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class PeerProcess {
public:
    // Runs /usr/bin/python3 with args and writes input to its standard
    // input (which stays open).
    bool start(const std::vector<std::string>& args, const std::string& input, std::string* why) {
        qxtest::PythonChild child = qxtest::startPython(args, true);
        if (child.pid < 0) {
            *why = child.failure;
            return false;
        }
        m_pid = child.pid;
        m_in = child.in;
        m_out = child.out;
        m_name = "peer " + (args.empty() ? std::string("python3") : args[0]);
        return write(input);
    }
    ~PeerProcess() {
        if (m_in >= 0)
            close(m_in);
        // It leaves on the end of its input; a stuck one is killed.
        if (m_pid > 0)
            qxtest::awaitChild(m_pid, m_name, kEndSeconds);
        if (m_out >= 0)
            close(m_out);
    }
    bool write(const std::string& s) {
        return ::write(m_in, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    // One line of its output ("" after ms without one).
    std::string readLine(int ms) {
        const int64_t end = monotonicMs() + ms;
        std::string line;
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const int64_t left = end - monotonicMs();
            if (left < 0 || !readable(m_out, static_cast<int>(left)))
                return "";
            char buf[256];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                return "";
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    int outFd() const { return m_out; }
    // Closes its input and returns its exit status (-1 when it did not
    // end within its bound, a test failure, or was killed).
    int finish() {
        close(m_in);
        m_in = -1;
        const int status = qxtest::awaitChild(m_pid, m_name, kEndSeconds);
        m_pid = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Its end after its input closed: at once, plus the margin.
    static constexpr int kEndSeconds = qxtest::kLoadMarginSeconds;

    static bool readable(int fd, int ms) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }

    std::string m_name;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace enginetest
