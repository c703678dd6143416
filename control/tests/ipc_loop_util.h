// Helpers for the loopback transport's tests: an event loop pumped until a
// condition holds, a Python peer whose output the loop reads, and a session
// directory of fake sessions that answer like the service's sessions do.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "control/session_ids.h"
#include "foundation/dsio.h"
#include "foundation/tlv.h"
#include "tests/support/child_end.h"
#include "tests/support/file_text.h"
#include "tests/support/load_margin.h"
#include "tests/support/python_child.h"

namespace ipctest {

// Runs loop passes until done() holds or `seconds` pass; false on time-out.
class Pump : public DsIoHandler {
public:
    explicit Pump(DsIoDispatcher& loop) : m_loop(loop), m_watchdog(this) {}
    bool until(std::function<bool()> done, int seconds = 30) {
        m_expired = false;
        m_watchdog.setTimer(seconds);
        while (!done() && !m_expired)
            m_loop.dispatchEvent();
        m_watchdog.cancel();
        return done();
    }
    bool handleTimer(DsIoTimer*) override {
        m_expired = true;
        return true;
    }
    const char* getName() override { return "Pump"; }

private:
    DsIoDispatcher& m_loop;
    DsIoTimer m_watchdog;
    bool m_expired = false;
};

using qxtest::readFile;

// A Python program (fed through its standard input, so that any user can
// run it) whose standard output the loop collects until it closes. Once
// its output has closed it must end within the load margin (a test
// failure otherwise); the destructor kills one still running.
class PyPeer : public DsIoHandler {
public:
    // prefix: a command placed before the interpreter (e.g. setpriv ...).
    PyPeer(std::string const& program, std::vector<std::string> const& args,
           std::vector<std::string> const& prefix = {})
        : m_handle(this) {
        std::vector<std::string> words = {"-"};
        words.insert(words.end(), args.begin(), args.end());
        qxtest::PythonChild child = qxtest::startPython(words, true, prefix);
        if (child.pid < 0)
            return;
        m_pid = child.pid;
        // The program fits in the pipe, so this never blocks.
        size_t off = 0;
        while (off < program.size()) {
            ssize_t n = write(child.in, program.data() + off, program.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(child.in);
        m_out = child.out;
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        m_handle.registerFd(m_out);
    }
    ~PyPeer() override {
        m_handle.unregister();
        if (m_out != -1)
            close(m_out);
        if (m_pid > 0)
            qxtest::killChild(m_pid, "the python peer");
    }
    bool handleIo(DsIoHandle*) override {
        char buf[4096];
        ssize_t n = read(m_out, buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EAGAIN)
            return true;
        m_handle.unregister();
        close(m_out);
        m_out = -1;
        const int st = qxtest::awaitChild(m_pid, "the python peer (its output closed)",
                                          qxtest::kLoadMarginSeconds);
        m_pid = -1;
        status = st == -1 ? 255 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }
    const char* getName() override { return "PyPeer"; }

    bool done() const { return status >= 0; }
    bool has(std::string const& text) const { return output.find(text) != std::string::npos; }

    std::string output;
    int status = -1;

private:
    DsIoHandle m_handle;
    pid_t m_pid = -1;
    int m_out = -1;
};

inline std::string uiClientProgram() { return readFile(QX_TESTS_DIR "/e2e/ui_client.py"); }

class FakeDirectory;

// A session as the transport sees it: an exchange with a handle. It answers
// the requests the way the service's session does (108 then detach on
// close, 110 on disconnect, 112, 113, 125), and `onMessage`, when set,
// replaces that for a test.
class FakeSession : public DsIpcExchange {
public:
    FakeSession(FakeDirectory& dir, unsigned int id) : m_dir(dir), id(id) {}
    bool handleMessage(unsigned int type, TLVBuffer const& payload) override;
    void handleClose() override { closed = true; }

    static TLVBuffer status(unsigned int value, unsigned short extraGroup = 0,
                            unsigned int padding = 0) {
        TLVMessage m;
        m.addGroup(kUiGroupStatus);
        m.addInt32(1, value);
        if (extraGroup) {
            m.addGroup(extraGroup);
            m.addInt32(1, 7);
            std::string pad(padding, 'x');
            if (padding)
                m.addString(2, pad.c_str());
        }
        return m.getPacket();
    }

    FakeDirectory& m_dir;
    unsigned int id;
    bool closed = false;
    std::vector<unsigned int> received;
    std::function<void(FakeSession&, unsigned int)> onMessage;
};

class FakeDirectory : public IpcSessionDirectory {
public:
    void disconnectAll() override {
        log.push_back("disconnectAll");
        for (auto& s : sessions) {
            ended.push_back(s->id);
            log.push_back("end " + std::to_string(s->id));
            // Like the service's session: report, then close the UI's
            // connection when still bound.
            if (DsIpcConnection* c = s->getConnection()) {
                TLVMessage m;
                m.addGroup(kUiGroupStatus);
                m.addInt32(1, 0);
                m.addGroup(kUiGroupConnect);
                m.addInt32(1, 0);
                s->sendMessage(kUiMsgDisconnectReply, m.getPacket());
                s->terminate();
                c->disconnect();
            }
            ids.remove(s->id);
        }
        sessions.clear();
    }
    DsIpcExchange* createSession(unsigned int* id) override {
        if (refuse)
            return nullptr;
        sessions.emplace_back(new FakeSession(*this, 0));
        FakeSession* s = sessions.back().get();
        s->id = ids.add(s);
        s->onMessage = onMessage;
        *id = s->id;
        log.push_back("create " + std::to_string(s->id));
        return s;
    }
    DsIpcExchange* findSession(unsigned int id) override { return ids.find(id); }

    FakeSession* last() { return sessions.empty() ? nullptr : sessions.back().get(); }

    std::vector<std::unique_ptr<FakeSession>> sessions;
    DsSessionIdTable<FakeSession> ids;
    std::vector<unsigned int> ended;
    std::vector<std::string> log;
    bool refuse = false;
    std::function<void(FakeSession&, unsigned int)> onMessage;
};

inline bool FakeSession::handleMessage(unsigned int type, TLVBuffer const&) {
    received.push_back(type);
    if (onMessage) {
        onMessage(*this, type);
        return true;
    }
    switch (type) {
    case kUiMsgClose: {
        DsIpcConnection* c = getConnection();
        sendMessage(kUiMsgCloseReply, status(0));
        terminate();
        if (c)
            c->disconnect();
        break;
    }
    case kUiMsgDisconnect: {
        TLVMessage m;
        m.addGroup(kUiGroupStatus);
        m.addInt32(1, 0);
        m.addGroup(kUiGroupConnect);
        m.addInt32(1, 0);
        sendMessage(kUiMsgDisconnectReply, m.getPacket());
        break;
    }
    case kUiMsgGetInfo:
        sendMessage(kUiMsgGetInfoReply, status(0, kUiGroupStats));
        break;
    case kUiMsgGetCfg:
        sendMessage(kUiMsgGetCfgReply, status(1));
        break;
    case kUiMsgSetLogLevel:
        sendMessage(kUiMsgSetLogLevelReply, status(0));
        break;
    default:
        break;
    }
    return true;
}

// Registers a directory for the lifetime of the object.
class DirectoryScope {
public:
    explicit DirectoryScope(IpcSessionDirectory* d) { IpcSetSessionDirectory(d); }
    ~DirectoryScope() { IpcSetSessionDirectory(nullptr); }
};

}  // namespace ipctest
