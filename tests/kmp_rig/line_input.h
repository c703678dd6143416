// Commands one per line on a descriptor (standard input of the test
// programs), read on the event loop. The end of input is a command too
// ("" with eof set).
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "foundation/dsio.h"

namespace kmprig {

class LineInput : public DsIoHandler {
public:
    using Handler = std::function<void(const std::string& line, bool eof)>;

    LineInput(int fd, Handler h) : m_fd(fd), m_handler(std::move(h)) { m_handle.registerFd(fd); }
    ~LineInput() override { m_handle.unregister(); }

    bool handleIo(DsIoHandle*) override {
        char buf[1024];
        const ssize_t n = read(m_fd, buf, sizeof buf);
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
    DsIoHandle m_handle{this};
    Handler m_handler;
    std::string m_pending;
};

}  // namespace kmprig
