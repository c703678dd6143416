// The rig of the session's in-process tests: a host sandbox whose peer
// namespace runs the test gateway (qxgw, with its own tun device), the
// service side (acceptor and sessions) on the test's loop with the loop's
// clock under the test's control, and user interfaces (DsQxUiApi over
// IpcConnection) on the same loop.
//
// The loop is kept moving by a ticker thread that writes to a pipe the loop
// watches, so waits are bounded in real time while the session's timers
// run on the test clock (advance() moves it).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "control/dsqxuiapi.h"
#include "foundation/bigendian.h"
#include "control/qxipc.h"
#include "foundation/dsio.h"
#include "session/ipv6_firewall.h"
#include "session/session.h"
#include "session/tests/session_test_util.h"
#include "session/tests/tunnel_test_util.h"
#include "tests/tunnel_gateway/qxgw_process.h"

namespace qxtest {

// Wakes the loop every few milliseconds.
class LoopTicker : public DsIoHandler {
public:
    LoopTicker() : m_handle(this) {
        if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_handle.registerFd(m_pipe[0]);
        m_thread = std::thread([this] {
            while (!m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                (void)!write(m_pipe[1], "t", 1);
            }
        });
    }
    ~LoopTicker() override {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_handle.unregister();
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    bool handleIo(DsIoHandle*) override {
        char b[64];
        while (read(m_pipe[0], b, sizeof b) > 0) {
        }
        return true;
    }
    const char* getName() override { return "LoopTicker"; }

private:
    int m_pipe[2] = {-1, -1};
    DsIoHandle m_handle;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One frame the user interface received.
struct UiEvent {
    unsigned int type;
    TLVMessage msg;
    DsIoTime at;  // the loop clock
};

// A user interface on its own connection.
class TestUi : public DsQxUiApi {
public:
    explicit TestUi(unsigned short port) {
        m_ipc = new IpcConnection();
        if (m_ipc->connect(port) < 0 || !m_ipc->registerIo()) {
            m_ipc->disconnect();
            m_ipc = nullptr;
            return;
        }
        setConnection(m_ipc);
    }
    ~TestUi() override { hangUp(); }

    bool connected() const { return m_ipc != nullptr; }
    // Whether the service still holds the connection open.
    bool isLinked() const { return m_ipc && m_exchange && m_exchange->getConnection(); }
    // Closes the connection from this side.
    void hangUp() {
        if (isLinked())
            m_ipc->disconnect();
        m_ipc = nullptr;
    }

    void onOpen(QxStatus status, unsigned int) override { record(107, statusMsg(status)); }
    void onClose(QxStatus status) override { record(108, statusMsg(status)); }
    void onConnect(TLVMessage& m) override { record(109, m); }
    void onDisconnect(TLVMessage& m) override { record(110, m); }
    void onAttach(TLVMessage& m) override { record(111, m); }
    void onGetInfo(TLVMessage& m) override { record(112, m); }
    void onGetCfg(TLVMessage& m) override { record(113, m); }
    void onQxModeSwitch(TLVMessage& m) override { record(114, m); }
    void onQxModeConnIdle(TLVMessage& m) override { record(115, m); }
    void onConfigExchangeComplete(TLVMessage& m) override { record(116, m); }
    void onGetStoredValue(TLVMessage& m) override { record(118, m); }
    void onSetStoredValue(TLVMessage& m) override { record(120, m); }
    void onSetLogLevel(TLVMessage& m) override { record(125, m); }
    void onReconnectStarted(TLVMessage& m) override { record(126, m); }

    int count(unsigned int type) const {
        int n = 0;
        for (const UiEvent& e : events)
            n += e.type == type;
        return n;
    }
    const UiEvent* last(unsigned int type) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }
    // The reason of the last 110; -1 without one.
    int reason() const {
        const UiEvent* e = last(110);
        unsigned int r = 0;
        return e && e->msg.getInt32(kUiGroupConnect, 1, r) ? static_cast<int>(r) : -1;
    }
    unsigned int handle() const { return m_handle; }
    static TLVMessage connectRequest(const std::string& host, const std::string& cookie,
                                     const std::string& pin) {
        TLVMessage m;
        m.addGroup(kUiGroupConnect);
        m.addString(1, host.c_str());
        m.addString(2, cookie.c_str());
        if (!pin.empty())
            m.addString(10, pin.c_str());
        return m;
    }

    std::vector<UiEvent> events;

private:
    static TLVMessage statusMsg(QxStatus s) {
        TLVMessage m;
        m.addGroup(kUiGroupStatus);
        m.addInt32(1, s);
        return m;
    }
    void record(unsigned int type, const TLVMessage& m) {
        TLVBuffer own;
        own.append(m.getPacket().data(), m.getPacket().size());
        UiEvent e{type, TLVMessage(), LoopClock::now};
        e.msg.setPacket(own);
        events.push_back(e);
    }

    IpcConnection* m_ipc = nullptr;
};

// A user interface that writes frames as given (several in one write when
// asked) and keeps every frame it receives; for orders of events that a
// DsQxUiApi never makes.
class RawUi : public DsIoHandler {
public:
    struct Frame {
        unsigned int type, sender, receiver;
        TLVMessage msg;
    };
    explicit RawUi(unsigned short port) : m_handle(this) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fcntl(m_fd, F_SETFL, O_NONBLOCK);
            m_handle.registerFd(m_fd);
        }
    }
    ~RawUi() override {
        m_handle.unregister();
        close(m_fd);
    }
    // One frame's bytes.
    static std::string frame(unsigned int type, unsigned int sender, unsigned int receiver,
                             const TLVMessage& payload = TLVMessage()) {
        const TLVBuffer& p = payload.getPacket();
        unsigned char h[20];
        DSPutBE32(h, 0);
        DSPutBE32(h + 4, type);
        memcpy(h + 8, &sender, 4);
        memcpy(h + 12, &receiver, 4);
        DSPutBE32(h + 16, p.size());
        return std::string(reinterpret_cast<char*>(h), 20) +
               std::string(reinterpret_cast<const char*>(p.data()), p.size());
    }
    bool write(const std::string& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool handleIo(DsIoHandle*) override {
        char buf[65536];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed = true;
                m_handle.unregister();
            }
            return true;
        }
        m_rx.append(buf, static_cast<size_t>(n));
        while (m_rx.size() >= 20) {
            const unsigned char* h = reinterpret_cast<const unsigned char*>(m_rx.data());
            const size_t len = DSGetBE32(h + 16);
            if (m_rx.size() < 20 + len)
                break;
            Frame f;
            f.type = DSGetBE32(h + 4);
            memcpy(&f.sender, h + 8, 4);
            memcpy(&f.receiver, h + 12, 4);
            TLVBuffer own;
            own.append(h + 20, static_cast<unsigned int>(len));
            f.msg.setPacket(own);
            frames.push_back(f);
            m_rx.erase(0, 20 + len);
        }
        return true;
    }
    const char* getName() override { return "RawUi"; }
    // Frames of this type to this receiver.
    const Frame* find(unsigned int type, unsigned int receiver) const {
        for (const Frame& f : frames)
            if (f.type == type && f.receiver == receiver)
                return &f;
        return nullptr;
    }

    std::vector<Frame> frames;
    bool closed = false;

private:
    int m_fd;
    DsIoHandle m_handle;
    std::string m_rx;
};

class SessionRig : public ::testing::Test {
protected:
    static const char* gatewayAddr() { return "198.18.0.1"; }

    void SetUp() override {
        QX_ENTER_SANDBOX(sandbox);
        // Names the tests cannot resolve must fail at once and ask nothing
        // beyond the sandbox: the resolver asks loopback, where nothing
        // listens.
        unlink("/etc/resolv.conf");
        ASSERT_TRUE(::writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
        rulesDir = sandbox.scratch() + "/rules";
        Ipv6FirewallSetPathsForTesting(rulesDir.c_str(), "/usr/sbin/ip6tables-restore",
                                       "/usr/sbin/ip6tables");
        hostBefore = captureHostState();
        ticker.reset(new LoopTicker());
        acceptor.reset(new IpcAcceptor(0));
        ASSERT_TRUE(acceptor->init());
        IpcSetSessionDirectory(IpsecSession::directory());
    }

    void TearDown() override {
        if (!acceptor)
            return;
        uis.clear();
        IpsecSession::disconnectAll();
        pump([] { return IpsecSession::count() == 0; }, 30);
        EXPECT_EQ(0, IpsecSession::count());
        IpcSetSessionDirectory(nullptr);
        acceptor.reset();
        gateway.stop();
        ticker.reset();
        Ipv6FirewallSetPathsForTesting(nullptr, nullptr, nullptr);
        if (checkRestore) {
            expectHostGivenBack(hostBefore);
            EXPECT_EQ("", firewallRules());
        }
    }

    // Starts the test gateway in the peer namespace with a configuration of
    // tests/e2e/configs (or a path) and more options.
    void startGateway(const std::string& config = "split.conf",
                      std::vector<std::string> more = {}) {
        std::string path = config[0] == '/' ? config : std::string(QX_TESTS_DIR) +
                                                           "/e2e/configs/" + config;
        std::vector<std::string> args = {"--config", path, "--tun-addr", "10.77.0.1/24",
                                         "--listen", std::string(gatewayAddr()) + ":443",
                                         "--dsid", dsid, "--log-level", "20"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(gateway.start(QXGW_PATH, args,
                                  {"/usr/bin/nsenter", "-t", std::to_string(sandbox.peerPid()),
                                   "-n", "--"}));
    }

    // Loop passes until done() or `seconds` of real time.
    bool pump(std::function<bool()> done, int seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < end)
            loop.dispatchEvent();
        return done();
    }
    // Loop passes for `ms` milliseconds of real time.
    void pumpFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            loop.dispatchEvent();
    }
    // Drops every user interface and waits for their sessions to end.
    void endSessions() {
        uis.clear();
        pump([] { return IpsecSession::count() == 0; });
    }
    // Moves the loop's clock on by `seconds`, one second a pass.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            LoopClock::now += 1;
            loop.dispatchEvent();
        }
    }

    TestUi& newUi() {
        uis.emplace_back(new TestUi(acceptor->getPort()));
        return *uis.back();
    }
    // A user interface that opened and sent its connect request.
    TestUi& openAndConnect(const std::string& host = "198.18.0.1") {
        TestUi& ui = newUi();
        EXPECT_TRUE(ui.connected());
        ui.open();
        EXPECT_TRUE(pump([&] { return ui.count(107) == 1; }));
        TLVMessage req = ui.connectRequest(host, "DSID=" + dsid, gateway.pin());
        ui.connect(req);
        return ui;
    }
    // ... and saw the tunnel come up.
    TestUi& upTunnel(const std::string& host = "198.18.0.1") {
        TestUi& ui = openAndConnect(host);
        EXPECT_TRUE(pump([&] { return ui.count(109) == 1 || ui.count(110) == 1; }))
            << log.all();
        EXPECT_EQ(1, ui.count(109)) << log.all();
        return ui;
    }
    // Runs a command of the test's while the loop serves the tunnel.
    int runWhilePumping(const std::string& cmd, int seconds = 30) {
        auto f = std::async(std::launch::async, [cmd] { return HostSandbox::run(cmd); });
        pump([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             seconds);
        return f.get();
    }
    std::string gatewayStat(const std::string& key) {
        std::string s = gateway.command("stats");
        size_t p = s.find("\"" + key + "\": ");
        if (p == std::string::npos)
            return "";
        p += key.size() + 4;
        return s.substr(p, s.find_first_of(",}", p) - p);
    }
    IpsecSession* onlySession() {
        return IpsecSession::count() == 1 && !uis.empty()
                   ? IpsecSession::getSession(uis.front()->handle())
                   : nullptr;
    }

    HostSandbox sandbox;
    LogCapture log;
    TestLoopClock clock;
    DsIoDispatcher loop;
    std::unique_ptr<LoopTicker> ticker;
    std::unique_ptr<IpcAcceptor> acceptor;
    std::vector<std::unique_ptr<TestUi>> uis;
    QxgwProcess gateway;
    std::string dsid = "0123456789abcdef";
    std::string rulesDir;
    HostState hostBefore;
    bool checkRestore = true;
};

}  // namespace qxtest
