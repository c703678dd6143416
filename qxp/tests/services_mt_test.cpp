// Lookups, service control, UDP relay, direct delivery and the callback
// queue against the test gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qxp/qxp.h"
#include "qxp/tests/qxp_harness.h"

namespace {

QXPLookupResult newResult() {
    // Zeroed, with size set to the structure's own size. A different size is refused with EINVAL,
    // as the version-two test shows.
    QXPLookupResult r{};
    r.size = sizeof(r);
    return r;
}

TEST(QxpLookup, MultiplexedAnswersInAnyOrder) {
    QxpRig g;
    ASSERT_TRUE(g.up({"--version", "3"}));
    QXPLookupResult held = newResult(), plain = newResult(), many = newResult(), bad = newResult();
    // -2 means pending. The last argument comes back as the event's value, which tells the answers
    // apart.
    ASSERT_EQ(qxpGetAddressByName(g.client.vrx, "hold.test", &held, 11), -2);
    // The held answer goes out after the next one, on the same connection.
    ASSERT_TRUE(g.client.waitFor([&] { return g.gw.countEvents("\"name\": \"hold.test\"") == 1; }, 10));
    ASSERT_EQ(qxpGetAddressByName(g.client.vrx, "plain.test", &plain, 22), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_DNS_LOOKUP_DONE) == 2; }, 10));
    // The answer tagged 22 is second to last and the one tagged 11 is last: answers come back in a
    // different order from the requests and are matched by value.
    EXPECT_EQ(g.client.events[g.client.events.size() - 2].value, 22);
    EXPECT_EQ(g.client.events.back().value, 11);
    EXPECT_EQ(plain.count, 2u);
    EXPECT_EQ(held.count, 2u);
    // addrs holds network byte order, hence ntohl before comparing.
    EXPECT_EQ(ntohl(held.addrs[1]), 0x0A000002u);
    ASSERT_EQ(qxpGetAddressByName(g.client.vrx, "many.test", &many, 33), -2);
    ASSERT_EQ(qxpGetAddressByName(g.client.vrx, "fail.test", &bad, 44), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_DNS_LOOKUP_DONE) == 4; }, 10));
    EXPECT_EQ(many.count, 8u);
    const QxpEvent& last = g.client.events.back();
    EXPECT_EQ(last.value, 44);
    EXPECT_EQ(last.error, 5);
    EXPECT_NE(last.conn, nullptr);  // a failure names the connection
    // One lookup connection carried all four.
    EXPECT_EQ(g.gw.countEvents("\"upgrade\""), 2);
}

TEST(QxpLookup, SingleLookupPerConnectionBelowVersionThree) {
    QxpRig g;
    ASSERT_TRUE(g.up({"--version", "2"}));
    QXPLookupResult r = newResult();
    ASSERT_EQ(qxpGetAddressByName(g.client.vrx, "a.test", &r, 5), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_DNS_LOOKUP_DONE) == 1; }, 10));
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(g.client.events.back().error, 0);
    // A successful lookup reports no connection, unlike the failure in the version-three test.
    EXPECT_EQ(g.client.events.back().conn, nullptr);
    // A dotted address is answered at once.
    QXPLookupResult d = newResult();
    // A dotted address returns 0 at once with the result filled in, without a callback.
    EXPECT_EQ(qxpGetAddressByName(g.client.vrx, "10.1.2.3", &d, 0), 0);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.addrs[0], inet_addr("10.1.2.3"));
    QXPLookupResult wrong{};
    wrong.size = 39;
    EXPECT_EQ(qxpGetAddressByName(g.client.vrx, "a.test", &wrong, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(QxpService, ControlRequestAndReply) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    QXPServiceControlReply reply{};
    reply.size = sizeof(reply);
    char data[] = "abc";
    // The gateway's record of the request bytes is compared as hex text, and the reply length is
    // checked once QXP_SERVICE_CONTROL_DONE arrives.
    ASSERT_EQ(qxpServiceControl(g.client.vrx, 5, 42, data, 3, &reply), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_SERVICE_CONTROL_DONE) == 1; }, 10));
    EXPECT_EQ(g.gw.countEvents("\"hex\": \"09050000002a0000000300616263\""), 1);
    EXPECT_EQ(reply.length, 7u);
    QXPServiceControlReply big{};
    big.size = sizeof(big);
    std::string huge(32768, 'x');
    // A 32768-byte payload is refused at once with -1, before anything is sent.
    EXPECT_EQ(qxpServiceControl(g.client.vrx, 5, 1, &huge[0], 32768, &big), -1);
    EXPECT_EQ(errno, QXP_E_CTRL_TOO_LONG);
    QXPServiceControlReply badSize{};
    badSize.size = 12;  // the 32-bit layout; the record holds a pointer
    // On a platform where the structure really is 12 bytes, that size is valid, so the check is
    // skipped.
    if (sizeof(QXPServiceControlReply) != 12) {
        EXPECT_EQ(qxpServiceControl(g.client.vrx, 5, 1, data, 3, &badSize), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(QxpService, UdpRelayRoundTrip) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* c = nullptr;
    ASSERT_EQ(qxpOpenUDP(g.client.vrx, 3, 53, &g.client, &c), -2);
    // In queued mode callbacks run only when pump runs, so this takes effect before
    // QXP_CONNECT_DONE is handled. No read is parked, and the test's own qxpReadUDP gets the
    // datagram.
    g.client.autoReadDefault = false;
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.state(c).open; }, 10));
    EXPECT_EQ(g.gw.countEvents("\"hex\": \"0a030000003500\""), 1);
    ASSERT_EQ(qxpWriteUDP(c, "ping", 4, "10.1.1.1", 53), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.gw.countEvents("voq::10.1.1.1") == 1; }, 10));
    char buf[16];
    uint32_t addr = 0;
    uint16_t port = 0;
    // The read may complete at once (0), or park (-2) and complete later with QXP_READ_DONE for
    // this connection.
    int rc = qxpReadUDP(c, buf, sizeof(buf), &addr, &port);
    if (rc == -2) {
        ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_READ_DONE, c) == 1; }, 10));
    } else {
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, 53);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The second open, with service 4, is refused with EINVAL.
    EXPECT_EQ(qxpOpenUDP(g.client.vrx, 4, 53, &g.client, &c), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(QxpDelivery, DirectCallbacksOnTheWorkerThread) {
    QxpRig g;
    ASSERT_TRUE(g.up({}, true));
    // In direct mode the harness re-parks each read from the worker thread, while writeAll sends
    // 300000 bytes in 7000-byte chunks.
    _QXPConnection* c = g.client.open("echo");
    ASSERT_NE(c, nullptr);
    std::string data = randomBytes(300000, 5);
    ASSERT_TRUE(g.client.writeAll(c, data, 7000));
    ASSERT_TRUE(g.client.waitReceived(c, data.size()));
    EXPECT_TRUE(g.client.received(c) == data);
    // -2 means the disconnect is pending; QXP_DISCONNECT_DONE then sets the closed flag.
    EXPECT_EQ(qxpForceDisconnect(c), -2);
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.state(c).closed; }, 10));
}

// With direct delivery callback 2 runs on the worker's thread and frees the
// handle there, possibly while qxpTearDown is still returning on the
// caller's: the call must be done with the handle before the worker can get
// that far.
TEST(QxpDelivery, TearDownIsDoneWithTheHandleBeforeCallbackTwoFreesIt) {
    QxpGateway gw;
    ASSERT_TRUE(gw.start({}));
    // One gateway serves twelve establish-and-teardown rounds, each with its round number as the
    // reason, to repeat the race between the return and the worker.
    for (int round = 0; round < 12; round++) {
        QxpClient client;
        ASSERT_TRUE(client.init(gw.port(), gw.pin(), true));
        ASSERT_EQ(client.establish(), 0);
        ASSERT_TRUE(client.teardown(round));
    }
}

TEST(QxpDelivery, FullSocketPairLosesNoCallback) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    // With no read parked, the only callbacks are write completions.
    g.client.autoReadDefault = false;
    _QXPConnection* c = g.client.open("flood:0");
    ASSERT_NE(c, nullptr);
    // Thousands of callbacks without draining: the socket pair fills up.
    const int writes = 5000;
    int accepted = 0;
    for (int i = 0; i < writes; i++) {
        int count = 0;
        // Every one-byte write must be accepted. The wait below then requires one QXP_WRITE_DONE
        // with count 1 per write, so none is dropped while the socket pair is full.
        if (qxpWrite(c, "x", 1, &count) == -2) accepted++;
    }
    ASSERT_EQ(accepted, writes);
    ASSERT_TRUE(g.client.waitFor(
        [&] {
            int n = 0;
            for (auto& e : g.client.events) n += e.type == QXP_WRITE_DONE && e.count == 1;
            return n == writes;
        },
        20));
}

TEST(QxpDelivery, WriteBufferFullThenRoomAgain) {
    QxpRig g;
    ASSERT_TRUE(g.up({}));
    _QXPConnection* c = g.client.open("echo");
    ASSERT_NE(c, nullptr);
    // 98304 bytes in total: the first write takes 65536, and 32768 are left for after the wake-up.
    const int total = 65536 + 32768;
    std::string data = randomBytes(total, 3);
    int count = 0;
    ASSERT_EQ(qxpWrite(c, data.data(), total, &count), -2);
    EXPECT_EQ(count, 65536);
    // A wake-up is a write completion with count 0; the earlier completion with count 65536 is
    // found first.
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.state(c).wakeups > 0; }, 10));
    const QxpEvent* first = g.client.find(QXP_WRITE_DONE, c);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->count, 65536);
    // The writer is woken once half the buffer is free: the rest goes in
    // with one write.
    ASSERT_EQ(qxpWrite(c, data.data() + 65536, 32768, &count), -2);
    EXPECT_EQ(count, 32768);
    ASSERT_TRUE(g.client.waitReceived(c, total));
    EXPECT_TRUE(g.client.received(c) == data);
}

TEST(QxpDelivery, TeardownIsSeenWhenItsStopByteIsLost) {
    QxpRig g;
    ASSERT_TRUE(g.up({}, true));
    int fd = qxpGetCBHandle(g.client.vrx);
    // The hook runs inside onCallback, here on the worker thread because delivery is direct.
    g.client.hook = [&](int type, _QXPConnection*) {
        if (type != QXP_CONNECT_DONE) return;
        // On the worker thread: fill the pair towards the worker with
        // re-evaluate bytes, so the stop byte of the teardown cannot go in.
        char ones[4096];
        memset(ones, 1, sizeof(ones));
        // Sends 4096-byte blocks until one is refused, then single bytes until the pair is
        // completely full.
        while (send(fd, ones, sizeof(ones), MSG_DONTWAIT) > 0) {
        }
        while (send(fd, ones, 1, MSG_DONTWAIT) > 0) {
        }
        EXPECT_EQ(qxpTearDown(g.client.vrx, 3), -2);
    };
    _QXPConnection* c = nullptr;
    ASSERT_EQ(qxpConnect(g.client.vrx, "echo", 0, 443, 4, &g.client, &c), -2);
    // QXP_TEARDOWN_DONE still arrives, carrying the reason 3 passed to qxpTearDown inside the
    // hook.
    ASSERT_TRUE(g.client.waitFor([&] { return g.client.count(QXP_TEARDOWN_DONE) == 1; }, 10));
    EXPECT_EQ(g.client.find(QXP_TEARDOWN_DONE)->value, 3);
}

}  // namespace
