// Helpers shared by the event loop tests: a test clock for the loop, a log
// that keeps its lines in memory, and a handler that records what the loop
// called.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/log.h"

struct LoopClock {
    static DsIoTime now;
    static DsIoTime read() { return now; }
};
inline DsIoTime LoopClock::now = 1000;

// Puts the loop on LoopClock (at 1000) for its lifetime; construct it
// before the dispatcher, which reads the clock.
struct LoopClockHook {
    LoopClockHook() {
        LoopClock::now = 1000;
        DsIoSetClockForTesting(&LoopClock::read);
    }
    ~LoopClockHook() { DsIoSetClockForTesting(nullptr); }
};

// The default log, at level 50, collecting lines in memory.
class CapturedLog {
public:
    CapturedLog() {
        DSLog* log = DSLogCreate("Corvane Networks", "Quexa", "dsiotest");
        DSLogSetLevel(log, 50);
        DSLogSetFormatFlags(log, 0);
        DSLogSetCallBack(log, &CapturedLog::collect);
        DSLogSetUserInfo(log, &m_lines);
        DSLogSetDefault(log);
    }
    ~CapturedLog() { DSLogSetDefault(nullptr); }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : m_lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear() { m_lines.clear(); }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    static int collect(DSLog*, int, int, const char* line, void* info) {
        static_cast<std::vector<std::string>*>(info)->push_back(line);
        return 0;
    }
    std::vector<std::string> m_lines;
};

// Calls the given functions and records every call as a short text in a
// shared journal.
class Recorder : public DsIoHandler {
public:
    Recorder(std::string name, std::vector<std::string>* journal)
        : m_name(std::move(name)), m_journal(journal) {}
    std::function<bool(DsIoHandle*)> onIo = [](DsIoHandle*) { return true; };
    std::function<void(DsIoTimer*)> onTimer = [](DsIoTimer*) {};
    std::function<void(DsIoNotification*)> onNotification = [](DsIoNotification*) {};
    std::function<bool(DsSigHandle*, int)> onSignal = [](DsSigHandle*, int) { return true; };

    bool handleIo(DsIoHandle* h) override {
        m_journal->push_back(m_name + ":io");
        return onIo(h);
    }
    bool handleTimer(DsIoTimer* t) override {
        m_journal->push_back(m_name + ":timer");
        onTimer(t);
        return true;
    }
    bool handleNotification(DsIoNotification* n) override {
        m_journal->push_back(m_name + ":note");
        onNotification(n);
        return true;
    }
    bool handleSignal(DsSigHandle* s, int signal) override {
        m_journal->push_back(m_name + ":sig" + std::to_string(signal));
        return onSignal(s, signal);
    }
    const char* getName() override { return m_name.c_str(); }

private:
    std::string m_name;
    std::vector<std::string>* m_journal;
};
