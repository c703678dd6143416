// QxgwProcess: the test gateway (qxgw) as a child process of a test: it
// starts the program, reads its "KEY value" lines up to "READY", sends
// command lines and reads their one-line answers, and ends the program by
// closing its input (then SIGTERM after a second, then SIGKILL) when the
// object goes.
//
// Every wait is bounded: READY within start()'s `seconds` in all, an
// answer within command()'s; a gateway that does not end within the load
// margin of SIGTERM is killed, and that, like a missing READY, fails the
// running test with a message that names it (tests/support/child_end.h).
//
// Contract: one thread uses an object. The child dies with the test's
// thread (PR_SET_PDEATHSIG), so a killed test leaves no gateway behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"

extern char** environ;

class QxgwProcess {
public:
    QxgwProcess() = default;
    ~QxgwProcess() { stop(); }
    QxgwProcess(const QxgwProcess&) = delete;
    QxgwProcess& operator=(const QxgwProcess&) = delete;

    // argv: the program's arguments after its path. prefix: programs to run
    // it through (for instance nsenter ...); empty: none.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& prefix = {}, int seconds = 30) {
        std::vector<std::string> full = prefix;
        full.push_back(program);
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0) return false;
        if (pipe2(out, O_CLOEXEC) < 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (m_pid < 0) return false;
        const long long deadline = qxtest::deadlineAfterMs(seconds * 1000LL);
        for (;;) {
            std::string line;
            if (!readLine(&line, deadline)) {
                ADD_FAILURE() << qxtest::childName(m_pid, "the test gateway " + program)
                              << " printed no READY within " << seconds << " s";
                stop();
                return false;
            }
            if (line == "READY") return true;
            size_t sp = line.find(' ');
            if (sp != std::string::npos) m_values[line.substr(0, sp)] = line.substr(sp + 1);
        }
    }

    std::string value(const std::string& key) const {
        auto it = m_values.find(key);
        return it == m_values.end() ? std::string() : it->second;
    }
    int port() const { return atoi(value("PORT").c_str()); }
    std::string pin() const { return value("PIN"); }

    // Sends one command and returns its answer line ("" on time-out).
    std::string command(const std::string& line, int seconds = 10) {
        std::string l = line + "\n";
        if (m_stdin < 0 || write(m_stdin, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "";
        std::string answer;
        return readLine(&answer, qxtest::deadlineAfterMs(seconds * 1000LL)) ? answer : "";
    }

    void stop() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
        // It ends at once on the end of its input; SIGTERM after a second.
        if (m_pid > 0 && !qxtest::waitChildFor(m_pid, 1))
            qxtest::stopChild(m_pid, "the test gateway qxgw", qxtest::kLoadMarginSeconds);
        m_pid = -1;
        if (m_stdout >= 0) close(m_stdout);
        m_stdout = -1;
    }
    pid_t pid() const { return m_pid; }

private:
    // One line, by `deadline` (qxtest::deadlineAfterMs).
    bool readLine(std::string* line, long long deadline) {
        for (;;) {
            size_t nl = m_buffered.find('\n');
            if (nl != std::string::npos) {
                *line = m_buffered.substr(0, nl);
                m_buffered.erase(0, nl + 1);
                return true;
            }
            if (!qxtest::readableBy(m_stdout, deadline)) return false;
            char buf[4096];
            ssize_t n = read(m_stdout, buf, sizeof buf);
            if (n <= 0) return false;
            m_buffered.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffered;
    std::map<std::string, std::string> m_values;
};
