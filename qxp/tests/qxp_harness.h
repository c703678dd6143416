// Test harness for the QXP library against the test gateway
// (tests/qxp_gateway/gateway.py): starts the gateway, plays the caller's
// event loop on the test thread (queued delivery, qxpGetCallbacks on the
// socket-pair end) or records direct callbacks, keeps per-connection
// received bytes with automatic re-parking of reads, and releases closed
// connections.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "qxp/qxp.h"
#include "web/tests/peer_process.h"

// One recorded callback: its type, its connection (null when the callback names none), and the
// error, count and value copied from the callback info as it arrived.
struct QxpEvent {
    int type;
    _QXPConnection* conn;
    int error;
    int count;
    int value;
};

// Per-connection record that QxpClient keeps under m_mu. Each completed read is appended to
// received from the start of buf, and buf is the 70000-byte target that parkRead offers to
// qxpRead.
struct QxpConnState {
    std::string received;
    std::vector<char> buf = std::vector<char>(70000);
    // Overwritten with autoReadDefault when QXP_CONNECT_DONE arrives. Clearing it later stops
    // re-parking after the read already parked completes.
    bool autoRead = true;
    int wakeups = 0;  // callback 4 with count 0
    bool open = false;
    bool closed = false;
    // Stays -1 until QXP_DISCONNECT_DONE stores the callback's error.
    int closeError = -1;
};

// The gateway's record of events lives in its peer directory, removed with
// the gateway.
class QxpGateway : public PeerProcess {
public:
    bool start(std::vector<std::string> args) {
        // Each start takes the next number from a process-wide counter, so two gateways in one run
        // never share a record file. A leftover file is removed before the gateway writes.
        m_record = dir() + "/events-" + std::to_string(s_seq++) + ".jsonl";
        unlink(m_record.c_str());
        // The script path and the --record flag go in front of the caller's arguments.
        args.insert(args.begin(), {"qxp_gateway/gateway.py", "--record", m_record});
        return PeerProcess::start(args);
    }
    std::string pin() const { return value("PIN"); }
    // The recorded events, one JSON text per line.
    std::vector<std::string> events() const {
        // Re-reads the whole file on every call, so the result holds whatever the gateway has
        // written so far. A missing file gives an empty list.
        std::vector<std::string> out;
        std::ifstream f(m_record);
        std::string line;
        while (std::getline(f, line)) out.push_back(line);
        return out;
    }
    int countEvents(const std::string& needle) const {
        int n = 0;
        // Plain substring match per line, so the needle must match the gateway's JSON spacing
        // exactly, as in "\"name\": \"hold.test\"".
        for (auto& e : events()) n += e.find(needle) != std::string::npos;
        return n;
    }

private:
    std::string m_record;
    static inline int s_seq = 0;
};

// QXP_TEST_LOG=<level> sends the library's log lines to standard error.
inline void qxpTestLog() {
    static bool done = false;
    const char* lvl = getenv("QXP_TEST_LOG");
    // done is set only when a level is given, so the log is created at most once per process.
    // Without the variable nothing happens; a non-numeric level gives atoi's 0.
    if (done || !lvl) return;
    done = true;
    DSLog* log = DSLogCreate("test", "qxp", "qxp_test");
    DSLogSetFileDescriptor(log, 2);
    DSLogSetLevel(log, atoi(lvl));
    DSLogSetDefault(log);
}

class QxpClient {
public:
    QxpClient() { qxpTestLog(); }
    // A handle that is still live is torn down here, so a test that fails midway still waits for
    // QXP_TEARDOWN_DONE.
    ~QxpClient() { finish(); }

    // Creates the handle for 127.0.0.1:port with the pin, naming the
    // gateway `host`; queued delivery unless `direct`.
    bool init(int port, const std::string& pin, bool direct = false, const char* cookie = nullptr,
              const char* host = "127.0.0.1") {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        // The socket address is always loopback; `host` only reaches qxpInit2 as the gateway's
        // name.
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_direct = direct;
        vrx = qxpInit2(host, &QxpClient::callback, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        if (!vrx) return false;
        {
            // The static callback finds this client through the handle. The entry is made before
            // the flags, pin and cookie are set; a failure in those steps returns false with vrx
            // still set, so finish still tears it down.
            std::lock_guard<std::mutex> g(registryMutex());
            registry()[vrx] = this;
        }
        // The flag value depends only on `direct`. pump matches it by polling the callback handle
        // only in queued mode.
        qxpSetFlags(vrx, direct ? 20 : 28);
        // An empty pin skips the certificate check setting.
        if (!pin.empty() && qxpSetCertMD5(vrx, pin.c_str()) != 0) return false;
        if (cookie && qxpSetSessionCookie(vrx, cookie) != 0) return false;
        return true;
    }

    // Establishes and waits for callback 1; returns its error (-1 on time-out).
    int establish(int seconds = 30) {
        // -2 means the handshake was started. Any other return counts as a failure, and nothing is
        // waited for.
        if (qxpEstablish(vrx, this) != -2) return -1;
        // Either callback ends the wait, so a handshake that ends in teardown returns early. In
        // that case find yields no QXP_ESTABLISH_DONE and the result is -2.
        if (!waitFor([&] { return count(QXP_ESTABLISH_DONE) > 0 || count(QXP_TEARDOWN_DONE) > 0; },
                     seconds))
            return -1;
        const QxpEvent* e = find(QXP_ESTABLISH_DONE);
        return e ? e->error : -2;
    }

    // Opens a TCP connection to `host` (the gateway's per-connection
    // command) and waits for callback 3 or 6.
    _QXPConnection* open(const char* host, int service = 4, int seconds = 20, int* error = nullptr) {
        _QXPConnection* c = nullptr;
        int rc = qxpConnect(vrx, host, 0x11223344, 443, static_cast<uint16_t>(service), this, &c);
        if (rc != -2) {
            if (error) *error = errno;
            return nullptr;
        }
        {
            std::lock_guard<std::recursive_mutex> g(m_mu);
            // The map is keyed by pointer, and the library may hand out an address that was
            // already used. Assigning a fresh record drops the old connection's bytes and flags.
            m_conns[c] = QxpConnState();  // a reused record starts afresh
        }
        // The wait's result is ignored. If neither flag is set in time, the result is nullptr with
        // *error set to 0.
        waitFor([&] { return state(c).open || state(c).closed; }, seconds);
        if (error) *error = state(c).closed ? state(c).closeError : 0;
        return state(c).open ? c : nullptr;
    }

    // Writes everything, waiting for room when the write buffer is full.
    bool writeAll(_QXPConnection* c, const std::string& data, int chunk = 16384, int seconds = 60) {
        size_t off = 0;
        while (off < data.size()) {
            int n = static_cast<int>(std::min<size_t>(chunk, data.size() - off));
            int count = 0;
            // The wake-up count is taken before the write, so a wake-up that arrives during the
            // call still ends the wait below.
            int seen = state(c).wakeups;
            int rc = qxpWrite(c, data.data() + off, n, &count);
            // On -2 the library took `count` bytes. Any other return with EAGAIN means nothing was
            // taken, and the chunk is tried again after a wake-up.
            if (rc == -2) off += static_cast<size_t>(count);
            else if (errno != EAGAIN) return false;
            // The loop waits whenever the write was partial or refused. With chunk 7000, a count
            // of 7000 goes straight on. A count of 3000 waits for a QXP_WRITE_DONE with count 0,
            // then resumes at off + 3000.
            if (rc != -2 || count < n) {
                if (!waitFor([&] { return state(c).wakeups > seen || state(c).closed; }, seconds))
                    return false;
                if (state(c).closed) return false;
            }
            // Runs queued callbacks without blocking, so parked reads keep draining echoed data
            // between chunks.
            pump(0);
        }
        return true;
    }

    bool waitReceived(_QXPConnection* c, size_t bytes, int seconds = 60) {
        // The wait also ends on close, so the size is checked again: a connection closed short of
        // `bytes` gives false.
        return waitFor([&] { return state(c).received.size() >= bytes || state(c).closed; }, seconds) &&
               state(c).received.size() >= bytes;
    }

    // Runs the caller's loop until pred() holds or the time is up.
    template <class Pred>
    bool waitFor(Pred pred, int seconds) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> g(m_mu);
                // pred runs under m_mu, the same lock onCallback holds, so it never sees a
                // callback half applied. The mutex is recursive because predicates call state()
                // and count(), which lock it again.
                if (pred()) return true;
            }
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Only whole seconds are compared. A start at x.9 with seconds = 1 gives up at x+1.0,
            // so the real wait lies between seconds - 1 and seconds.
            if (now.tv_sec - start.tv_sec >= seconds) return false;
            pump(50);
        }
    }

    // One turn of the caller's loop.
    void pump(int ms) {
        // Before init or after cleanup there is nothing to drive, so the call only sleeps.
        if (!vrx || m_cleaned) {
            poll(nullptr, 0, ms);
            return;
        }
        if (m_direct) {
            // In direct mode callbacks run on the library's worker thread. This only sleeps, at
            // most 5 ms, so predicates are checked again often.
            poll(nullptr, 0, ms > 5 ? 5 : ms);
            return;
        }
        pollfd p = {qxpGetCBHandle(vrx), POLLIN, 0};
        // In queued mode, once the callback handle is readable, qxpGetCallbacks runs the queued
        // callbacks on this thread and they enter onCallback.
        if (poll(&p, 1, ms) > 0) qxpGetCallbacks(vrx);
    }

    // A null connection matches events of any connection.
    int count(int type, _QXPConnection* c = nullptr) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        int n = 0;
        for (auto& e : events) n += e.type == type && (!c || e.conn == c);
        return n;
    }
    // Returns a pointer into events. A later push_back may reallocate the vector, so use the
    // pointer before more callbacks are delivered.
    const QxpEvent* find(int type, _QXPConnection* c = nullptr) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        for (auto& e : events)
            if (e.type == type && (!c || e.conn == c)) return &e;
        return nullptr;
    }
    // The lock is released on return, so reading the reference is guarded only inside a waitFor
    // predicate or another m_mu holder. An unknown connection gets a default record inserted.
    QxpConnState& state(_QXPConnection* c) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_conns[c];
    }
    std::string received(_QXPConnection* c) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_conns[c].received;
    }
    int connState(_QXPConnection* c) {
        // Reads the library's own state field under the connection's mutex.
        pthread_mutex_lock(&c->mutex);
        int s = c->state;
        pthread_mutex_unlock(&c->mutex);
        return s;
    }

    // Tears down and waits for callback 2 (qxpCleanup runs inside it).
    bool teardown(int reason = 0, int seconds = 30) {
        if (!vrx || m_cleaned) return true;
        // qxpTearDown is skipped when the library already reported teardown. In either case the
        // wait is for m_cleaned, which onCallback sets after qxpCleanup.
        if (count(QXP_TEARDOWN_DONE) == 0) qxpTearDown(vrx, reason);
        return waitFor([&] { return m_cleaned.load(); }, seconds);
    }
    void finish() {
        if (vrx && !m_cleaned) {
            if (!teardown()) ADD_FAILURE() << "teardown did not finish";
        }
    }

    _QXPVrx* vrx = nullptr;
    std::vector<QxpEvent> events;
    bool autoCleanup = true;
    // Read when QXP_CONNECT_DONE arrives, so a change applies to connections that open afterwards.
    bool autoReadDefault = true;
    // Runs inside every callback, after it was recorded.
    std::function<void(int type, _QXPConnection* conn)> hook;

private:
    // Lookup and control connections carry the library's own context, so
    // the client is found by its handle.
    static std::mutex& registryMutex() {
        // Function-local statics, shared by every client in the process and created on first use.
        static std::mutex m;
        return m;
    }
    static std::map<_QXPVrx*, QxpClient*>& registry() {
        static std::map<_QXPVrx*, QxpClient*> r;
        return r;
    }
    static void callback(int type, _QXPVrx* v, _QXPConnection* conn, _QXPCallbackInfo* info,
                         void*) {
        QxpClient* self;
        {
            std::lock_guard<std::mutex> g(registryMutex());
            // The registry mutex is released before onCallback, whose teardown branch takes it
            // again to erase the entry.
            self = registry()[v];
        }
        self->onCallback(type, v, conn, info);
    }

    void parkRead(_QXPConnection* c) {
        QxpConnState& s = m_conns[c];
        // The whole buffer is offered each time. onCallback copies out a completed read before
        // parking the next one into the same buffer.
        int rc = qxpRead(c, s.buf.data(), static_cast<int>(s.buf.size()));
        (void)rc;  // 0: callback 5 follows; -2: parked; -1: closed or not open
    }

    void onCallback(int type, _QXPVrx* v, _QXPConnection* conn, _QXPCallbackInfo* info) {
        // m_mu is held for the whole callback, including the hook and any library calls, so
        // test-thread predicates see each callback's effects all at once.
        std::lock_guard<std::recursive_mutex> g(m_mu);
        EXPECT_EQ(info->type, type);
        EXPECT_EQ(info->conn, conn);
        events.push_back({type, conn, info->error, info->count, info->value});
        if (hook) hook(type, conn);
        switch (type) {
            case QXP_CONNECT_DONE: {
                QxpConnState& s = m_conns[conn];
                s.open = true;
                s.autoRead = autoReadDefault;
                // With autoRead on, a read is parked as soon as the connection opens, so incoming
                // bytes collect without the test calling qxpRead.
                if (s.autoRead) parkRead(conn);
                break;
            }
            case QXP_READ_DONE: {
                QxpConnState& s = m_conns[conn];
                // count bytes are copied from buf before parkRead reuses it.
                s.received.append(s.buf.data(), static_cast<size_t>(info->count));
                if (s.autoRead) parkRead(conn);
                break;
            }
            case QXP_WRITE_DONE:
                // A write completion with count 0 is the library's signal that there is room
                // again; writeAll waits on this counter.
                if (info->count == 0) m_conns[conn].wakeups++;
                break;
            case QXP_DISCONNECT_DONE: {
                QxpConnState& s = m_conns[conn];
                s.closed = true;
                s.closeError = info->error;
                // The connection is freed at once, but its record stays in m_conns under the old
                // pointer until open resets it.
                if (autoCleanup) qxpCleanupConnection(conn);
                break;
            }
            case QXP_TEARDOWN_DONE: {
                // The registry entry is erased in an inner scope, so the registry mutex is
                // released before qxpCleanup frees the handle.
                std::lock_guard<std::mutex> rg(registryMutex());
                registry().erase(v);
            }
                qxpCleanup(v);
                // Set last, so teardown's wait ends only after qxpCleanup has returned.
                m_cleaned = true;
                break;
            default:
                break;
        }
    }

    bool m_direct = false;
    std::atomic<bool> m_cleaned{false};
    std::recursive_mutex m_mu;
    std::map<_QXPConnection*, QxpConnState> m_conns;
};

// A started gateway and a client established against it.
struct QxpRig {
    QxpGateway gw;
    QxpClient client;
    bool up(std::vector<std::string> args, bool direct = false, const char* cookie = nullptr) {
        if (!gw.start(args)) return false;
        // Succeeds only when the gateway starts, init succeeds and the establish callback reports
        // error 0.
        return client.init(gw.port(), gw.pin(), direct, cookie) && client.establish() == 0;
    }
    bool closed(_QXPConnection* c, int seconds = 20) {
        return client.waitFor([&] { return client.state(c).closed; }, seconds);
    }
};

inline std::string randomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        // Linear congruential step; each byte is the top eight bits of the new state. The same
        // seed always gives the same bytes, so sent and echoed data can be compared.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

inline std::string textBytes(size_t n) {
    static const char* words[] = {"tunnel ", "gateway ", "packet ", "route ", "session ", "cookie "};
    std::string s;
    uint32_t x = 7;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        // Picks a word by the top byte of the state modulo 6. The fixed start of 7 makes the text
        // the same on every call; resize cuts the last word to give exactly n bytes.
        s += words[(x >> 24) % 6];
    }
    s.resize(n);
    return s;
}
