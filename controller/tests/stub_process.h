// The control-channel service stub (tests/control_peer/service_stub.py) as
// a child process of a test: its output is collected by a thread of its
// own, so the stub never blocks on a full pipe while the test runs an event
// loop, and the stub is killed and reaped when the object goes.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/python_child.h"

namespace qxuitest {

class StubProcess {
public:
    // Started as this process's user; the stub's --uid makes it another
    // user once it has read its code (that user may not reach the tree).
    explicit StubProcess(std::vector<std::string> const& args) {
        std::vector<std::string> words = {QX_TESTS_DIR "/control_peer/service_stub.py"};
        words.insert(words.end(), args.begin(), args.end());
        qxtest::PythonChild child = qxtest::startPython(words, false);
        if (child.pid < 0)
            return;
        m_pid = child.pid;
        m_fd = child.out;
        m_reader = std::thread([this] { readAll(); });
    }

    ~StubProcess() {
        if (m_pid > 0)
            kill(m_pid, SIGKILL);
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd != -1)
            close(m_fd);
        reap();
    }

    // The port the stub listens on; 0 when it did not say in time (a busy
    // machine's margin).
    unsigned short port() {
        std::string line = waitForLine("PORT ", qxtest::kLoadMarginSeconds);
        return line.empty() ? 0 : static_cast<unsigned short>(std::stoi(line.substr(5)));
    }

    // The first line that starts with prefix, waiting up to `seconds`; ""
    // when none came.
    std::string waitForLine(std::string const& prefix, int seconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::string found;
        m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            found = firstLine(prefix);
            return !found.empty() || m_eof;
        });
        return firstLine(prefix);
    }

    // Everything the stub printed once it has ended (killed after `seconds`).
    std::string finish(int seconds = qxtest::kLoadMarginSeconds) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_eof; })) {
                lock.unlock();
                kill(m_pid, SIGKILL);
            }
        }
        if (m_reader.joinable())
            m_reader.join();
        reap();
        return output();
    }

    std::string output() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }

    // Lines that start with prefix.
    std::vector<std::string> lines(std::string const& prefix) {
        std::vector<std::string> found;
        std::istringstream in(output());
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, prefix.size(), prefix) == 0)
                found.push_back(l);
        return found;
    }

private:
    // Only whole lines count: the last one may still be arriving.
    std::string firstLine(std::string const& prefix) const {
        std::istringstream in(m_output.substr(0, m_output.rfind('\n') + 1));
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l;
        return "";
    }

    void readAll() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (n <= 0) {
                m_eof = true;
                m_changed.notify_all();
                return;
            }
            m_output.append(buf, static_cast<size_t>(n));
            m_changed.notify_all();
        }
    }

    // Once its output has closed (or it was killed), it ends at once.
    void reap() {
        if (m_pid > 0) {
            qxtest::awaitChild(m_pid, "the service stub", qxtest::kLoadMarginSeconds);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_eof = false;
};

}  // namespace qxuitest
