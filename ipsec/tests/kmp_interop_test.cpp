// The client tunnel against an independent gateway-side peer written from
// the wire format (tests/kmp_peer/kmp_peer.py): the KMP frames over a
// loopback TCP connection, ESP over UDP on 127.0.0.1, every datagram the
// client sends checked by the peer (SPI, sequence numbers, fresh IVs,
// padding, next header, ICV), for every allowed cipher, HMAC and
// compression; keep-alives answered or not, rekeys, retries 0, a lifetime
// that ends without a rekey. Real time, short timer values.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ipsec/client_tunnel.h"
#include "ipsec/tests/engine_rig.h"
#include "ipsec/tests/peer_process.h"
#include "tests/kmp_rig/kmp_stream.h"
#include "tests/support/load_margin.h"
#include "tests/support/require.h"

namespace enginetest {
namespace {

// The client as the session would be, over a TCP stream.
class StreamClient : public IpsecClientTunnel {
public:
    ~StreamClient() override { setTunAdapter(nullptr); }
    bool sendToQxp(TLVBuffer& frame) override { return stream && stream->send(frame); }
    bool handleConfig(const IpsecTlvMessage&, IpsecTunAdapter** t) override {
        *t = &tun;
        return true;
    }
    std::unique_ptr<kmprig::KmpStream> stream;
    RecordingTun tun;
};

class KmpInterop : public ::testing::Test {
protected:
    CapturedLog log;
    DsIoDispatcher loop;
    PeerProcess peer;
    std::unique_ptr<StreamClient> client;
    std::vector<std::string> lines;  // everything the peer printed

    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : log.lines())
                if (l.find("para") == std::string::npos)
                    std::cerr << "log: " << l << "\n";
        client.reset();
        loop.dispatchEvent();
    }

    // Starts the peer and connects the client; false (test skipped or
    // failed) when the peer cannot run.
    bool start(const std::vector<std::string>& options) {
        std::vector<std::string> args = {std::string(QX_TESTS_DIR) + "/kmp_peer/kmp_peer.py"};
        args.insert(args.end(), options.begin(), options.end());
        std::string why;
        if (!peer.start(args, "", &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        const std::string ports = peer.readLine(20000);
        unsigned tcp = 0, udp = 0;
        if (sscanf(ports.c_str(), "PORTS %u %u", &tcp, &udp) != 2) {
            ADD_FAILURE() << "the peer did not start: " << ports;
            return false;
        }
        client.reset(new StreamClient());
        client->setLocalAddr(loopback());
        client->setRemoteAddr(loopback(htons(4500)));
        const int fd = kmprig::KmpStream::connectTo(loopback(htons(static_cast<uint16_t>(tcp))));
        if (fd < 0) {
            ADD_FAILURE() << "no connection to the peer";
            return false;
        }
        StreamClient* c = client.get();
        client->stream.reset(new kmprig::KmpStream(
            fd, [c](const uint8_t* p, size_t n) { return c->receiveFromQxp(p, n); }, nullptr));
        return true;
    }
    void command(const std::string& c) { ASSERT_TRUE(peer.write(c + "\n")); }
    // Index of the client's first log line containing `text`; the number
    // of lines when there is none.
    size_t firstLogLine(const std::string& text) const {
        const std::vector<std::string>& all = log.lines();
        size_t i = 0;
        while (i < all.size() && all[i].find(text) == std::string::npos)
            ++i;
        return i;
    }
    int seen(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // Runs the loop (real clock) and collects the peer's lines until
    // done() or ms pass (by default a busy machine's margin: what is waited
    // for comes within a second or two).
    template <class Done>
    bool runUntil(Done done, int ms = qxtest::kLoadMarginSeconds * 1000) {
        const int64_t end = monotonicMs() + ms;
        for (;;) {
            for (std::string l = peer.readLine(0); !l.empty(); l = peer.readLine(0))
                lines.push_back(l);
            if (done())
                return true;
            if (monotonicMs() > end)
                return false;
            waitReadable(peer.outFd(), 5);
            pass();
        }
    }
    void pass() { spin.run(loop); }
    // The peer's closing report; "" when it did not come.
    std::string finish() {
        command("report");
        runUntil([&] { return seen("REPORT") > 0; });
        for (const std::string& l : lines)
            if (l.rfind("REPORT", 0) == 0)
                return l;
        return "";
    }
    // Sends packets of these sizes from the tun device and waits for the
    // peer's echoes to come back to it.
    void roundTrip(const std::vector<size_t>& sizes, uint8_t seed) {
        client->tun.packets.clear();
        std::vector<Bytes> sent;
        for (size_t len : sizes) {
            sent.push_back(innerPacket(len, seed++));
            TLVBuffer b(sent.back().data(), static_cast<unsigned>(len));
            client->tun.receiveFromTun(b);
        }
        client->tun.flushToCallback();
        ASSERT_TRUE(runUntil([&] { return client->tun.packets.size() >= sent.size(); }))
            << client->tun.packets.size() << " of " << sent.size() << " came back";
        EXPECT_EQ(client->tun.packets, sent);
    }

    ipsectest::LoopPass spin;
};

using Combo = std::tuple<int, int, int>;  // cipher, HMAC, compression

class KmpInteropCombos : public KmpInterop, public ::testing::WithParamInterface<Combo> {};

TEST_P(KmpInteropCombos, OfferCheckTrafficRekey) {
    const auto [cipher, hmac, compr] = GetParam();
    ASSERT_TRUE(start({"--cipher", std::to_string(cipher), "--hmac", std::to_string(hmac),
                       "--compr", std::to_string(compr), "--idle", "2", "--retries", "2"}));
    ASSERT_TRUE(runUntil([&] { return client->isInEspMode() && seen("MODE 1"); }))
        << "no ESP; peer said: " << ::testing::PrintToString(lines);
    EXPECT_EQ(seen("ANSWER"), 1);
    EXPECT_GE(seen("KEEPALIVE"), 1);
    roundTrip({60, 200, 1000, 1400, 301, 20}, 1);
    command("rekey");
    ASSERT_TRUE(runUntil([&] { return seen("ANSWER") == 2; }));
    EXPECT_EQ(client->rekeyCount(), 2u);
    roundTrip({1400, 80, 700}, 9);
    command("send 5 900");
    ASSERT_TRUE(runUntil([&] { return client->tun.packets.size() >= 5; }));
    const std::string report = finish();
    EXPECT_NE(report.find("errors=0"), std::string::npos) << ::testing::PrintToString(lines);
    EXPECT_NE(report.find("modes=1 "), std::string::npos) << report;
    EXPECT_EQ(seen("ERROR"), 0);
    EXPECT_TRUE(client->isInEspMode());
}

INSTANTIATE_TEST_SUITE_P(AllAllowed, KmpInteropCombos,
                         ::testing::Combine(::testing::Values(2, 5), ::testing::Values(1, 2),
                                            ::testing::Values(0, 1, 2)));

TEST_F(KmpInterop, SilentPeerFallsBackToQxpAfterTheRetries) {
    ASSERT_TRUE(start({"--silent", "--idle", "2", "--retries", "2"}));
    // Two keep-alives a second apart: whole-second timers make that 1 to 3 s.
    constexpr int64_t kCheckMs = 3000;
    const int64_t limitMs = kCheckMs + qxtest::kLoadMarginSeconds * 1000;
    const int64_t t0 = monotonicMs();
    ASSERT_TRUE(runUntil([&] { return seen("MODE 0") > 0; }, static_cast<int>(limitMs)));
    const int64_t took = monotonicMs() - t0;
    EXPECT_GE(took, 1000);
    EXPECT_LE(took, limitMs);
    EXPECT_EQ(seen("KEEPALIVE"), 2);
    EXPECT_EQ(client->engine(), nullptr);
    // Packets now travel inside the KMP stream.
    const Bytes p = innerPacket(120, 4);
    TLVBuffer b(p.data(), static_cast<unsigned>(p.size()));
    client->tun.receiveFromTun(b);
    ASSERT_TRUE(runUntil([&] { return seen("DATA300 120") > 0; }));
    EXPECT_NE(finish().find("errors=0"), std::string::npos);
}

TEST_F(KmpInterop, RetriesZeroSwitchesAtOnce) {
    ASSERT_TRUE(start({"--retries", "0", "--idle", "1"}));
    ASSERT_TRUE(runUntil([&] { return seen("MODE 1") > 0; }));
    // The switch waited for no answer to a keep-alive. (An idle check may
    // send one in the same second; its answer can only come later.)
    EXPECT_EQ(log.count("switching to ESP immediately"), 1);
    EXPECT_LT(firstLogLine("switching to ESP immediately"),
              firstLogLine("received keep alive packet"));
    EXPECT_EQ(log.count("Restarting keep-alives"), 0);
    roundTrip({100, 500}, 3);
    // Each idle period the client sends a keep-alive; the peer's answer is
    // echoed at most once (when it arrives in the next second), not back
    // and forth.
    ASSERT_TRUE(runUntil([&] {
        return log.count("Resetting idle timeout to 1") >= 2 &&
               log.count("received keep alive packet") >= 2;
    }));
    EXPECT_LE(log.count("received keep alive packet - sending back"),
              log.count("Resetting idle timeout to 1"));
    EXPECT_GE(seen("KEEPALIVE"), 2);
    EXPECT_NE(finish().find("errors=0"), std::string::npos);
}

TEST_F(KmpInterop, LifetimeWithoutARekeyEndsEspAFewSecondsLater) {
    ASSERT_TRUE(start({"--lifetime", "3", "--retries", "0", "--idle", "0"}));
    ASSERT_TRUE(runUntil([&] { return log.count("new ESP tunnel") > 0; }));
    // The SAs last the lifetime and the engine's 3 s of grace for a rekey,
    // a second more with whole-second timers.
    constexpr int64_t kEndMs = (3 + 3 + 1) * 1000;
    const int64_t limitMs = kEndMs + qxtest::kLoadMarginSeconds * 1000;
    const int64_t installed = monotonicMs();
    ASSERT_TRUE(runUntil([&] { return seen("MODE 0") > 0; }, static_cast<int>(limitMs)))
        << "ESP did not end; peer said: " << ::testing::PrintToString(lines);
    const int64_t took = monotonicMs() - installed;
    EXPECT_GE(took, 3000);  // not before the lifetime is over
    EXPECT_LE(took, limitMs);  // and no more than the grace after it
    EXPECT_EQ(log.count("ESP tunnel expired"), 1);
    EXPECT_EQ(seen("MODE 1"), 1);
    EXPECT_EQ(client->engine(), nullptr);
    EXPECT_FALSE(client->isInEspMode());
    EXPECT_NE(finish().find("errors=0"), std::string::npos);
}

}  // namespace
}  // namespace enginetest
