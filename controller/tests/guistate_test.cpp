// The shared state: connection states, records built from replies (and
// malformed replies that change nothing), and the session values and
// doorbell shared with the Java threads.
#include "controller/guistate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "control/dsqxuiapi.h"
#include "controller/session_values.h"
#include "foundation/tlv.h"

namespace {

// Reporting state 0 with reason 0 right after a reset puts both fields back to 0, whatever an
// earlier test left. The second reset makes the next test's first reported state count, even when
// it repeats 0.
void resetStatus() {
    qxgui_reset_reported_state();
    qxgui_update_connection_status(0, 0);
    qxgui_reset_reported_state();
}

// The defaults make a complete statistics reply; each test changes only the field it is about. A
// null text leaves its attribute out, and with15 false leaves out attribute 15, whose value is
// s15.
struct Stats {
    unsigned int rx = 100, tx = 10;
    const char* encr = "SSL";
    const char* compr = "Deflate";
    const char* mode = "SSL";
    bool with15 = true;
    unsigned int s15 = 1;
};

// Attributes 3 and 4 fill bytesRx and bytesTx, and 12, 13 and 14 fill encrType, comprType and
// qxMode. Attribute 15 gives the tunnel status: 1 reads as up, while 0 or no attribute reads as
// reconnecting (see the rows below).
TLVBuffer statsReply(Stats const& s) {
    TLVMessage m;
    m.addGroup(kUiGroupStatus);
    m.addInt32(1, 0);
    m.addGroup(kUiGroupStats);
    m.addInt32(3, s.rx);
    m.addInt32(4, s.tx);
    if (s.encr)
        m.addString(12, s.encr);
    if (s.compr)
        m.addString(13, s.compr);
    if (s.mode)
        m.addString(14, s.mode);
    if (s.with15)
        m.addInt32(15, s.s15);
    return m.getPacket();
}

TLVBuffer cfgReply(unsigned char const (&addr)[4]) {
    TLVMessage m;
    m.addGroup(kUiGroupStatus);
    m.addInt32(1, 0);
    m.addGroup(kGuiCfgAddressGroup);
    m.addValue(1, 4, addr);
    return m.getPacket();
}

// Trace of the table: the second Error keeps reason -201 because a repeated state is dropped
// whole, and the second Disconnected keeps 5 the same way.
TEST(GuiState, ConnectionStatusIgnoresARepeatedStateAndSetsStateAndReasonTogether) {
    resetStatus();
    struct Step {
        int state, reason;
        int wantState, wantReason;
    } const steps[] = {
        {kGuiStateError, -201, kGuiStateError, -201},
        {kGuiStateError, -302, kGuiStateError, -201},  // same state: first reason kept
        {kGuiStateDisconnecting, -1, kGuiStateDisconnecting, -1},
        {kGuiStateDisconnected, 5, kGuiStateDisconnected, 5},
        {kGuiStateDisconnected, 0, kGuiStateDisconnected, 5},
    };
    for (auto const& s : steps) {
        EXPECT_EQ(qxgui_update_connection_status(s.state, s.reason), 0);
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.tunnelState, s.wantState);
        EXPECT_EQ(info.disconnectReason, s.wantReason);
    }
    // After a reset the last state is forgotten, so Disconnected is taken again and its reason 0
    // replaces 5.
    qxgui_reset_reported_state();
    qxgui_update_connection_status(kGuiStateDisconnected, 0);
    EXPECT_EQ(qxguiSnapshotInfo().disconnectReason, 0) << "taken again after a reset";
}

// Each row first stores a complete reply and then its own. A field the row leaves out therefore
// shows whether a missing attribute clears the old value or keeps it.
TEST(GuiState, StatisticsRepliesFillTheRecord) {
    resetStatus();
    struct Row {
        const char* what;
        Stats stats;
        const char* encr;
        int tunnelStatus;
    };
    Stats noEncr;
    noEncr.encr = nullptr;
    Stats reconnecting;
    reconnecting.s15 = 0;
    Stats no15;
    no15.with15 = false;
    Stats big;
    // The record's counters are int, so 0xFFFFFFFF is compared as static_cast<int> of it, which is
    // -1.
    big.rx = 0xFFFFFFFFu;
    Row const rows[] = {
        {"complete", Stats(), "SSL", kGuiTunnelUp},
        {"no attribute 12 clears encrType", noEncr, "", kGuiTunnelUp},
        {"reconnecting", reconnecting, "SSL", kGuiTunnelReconnecting},
        {"no attribute 15", no15, "SSL", kGuiTunnelReconnecting},
        {"counter past 2^31", big, "SSL", kGuiTunnelUp},
    };
    for (auto const& r : rows) {
        ASSERT_TRUE(qxguiStoreInfoReply(statsReply(Stats()))) << r.what;
        ASSERT_TRUE(qxguiStoreInfoReply(statsReply(r.stats))) << r.what;
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.bytesRx, static_cast<int>(r.stats.rx)) << r.what;
        EXPECT_EQ(info.bytesTx, static_cast<int>(r.stats.tx)) << r.what;
        EXPECT_STREQ(info.encrType, r.encr) << r.what;
        EXPECT_STREQ(info.comprType, "Deflate") << r.what;
        EXPECT_STREQ(info.qxMode, "SSL") << r.what;
        EXPECT_EQ(info.tunnelStatus, r.tunnelStatus) << r.what;
    }
}

TEST(GuiState, TunnelStatusSaysThatNothingRunsOnceTheSessionIsOver) {
    Stats reconnecting;
    reconnecting.s15 = 0;
    reconnecting.rx = 777;
    // The check runs for both ends of a session, and each pass starts from resetStatus.
    for (int end : {int(kGuiStateDisconnected), int(kGuiStateError)}) {
        resetStatus();
        EXPECT_EQ(kGuiTunnelNone, qxguiSnapshotInfo().tunnelStatus) << "before any statistics";
        qxgui_update_connection_status(kGuiStateConnected, -1);
        // Flag 0 while the state is Connected gives Reconnecting, so the end state below has a
        // running status to clear.
        ASSERT_TRUE(qxguiStoreInfoReply(statsReply(reconnecting)));
        EXPECT_EQ(kGuiTunnelReconnecting, qxguiSnapshotInfo().tunnelStatus);
        // The session ended while it was being re-established.
        qxgui_update_connection_status(end, 6);
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(kGuiTunnelNone, info.tunnelStatus) << end;
        EXPECT_EQ(777, info.bytesRx) << "the counters keep the last session's values";
        // A reply that comes late changes the counters, not the status.
        Stats late = reconnecting;
        late.rx = 778;
        ASSERT_TRUE(qxguiStoreInfoReply(statsReply(late)));
        info = qxguiSnapshotInfo();
        EXPECT_EQ(kGuiTunnelNone, info.tunnelStatus) << end;
        EXPECT_EQ(778, info.bytesRx);
        // The next session's state and statistics set it again.
        qxgui_update_connection_status(kGuiStateConnected, -1);
        ASSERT_TRUE(qxguiStoreInfoReply(statsReply(Stats())));
        EXPECT_EQ(kGuiTunnelUp, qxguiSnapshotInfo().tunnelStatus) << end;
    }
}

TEST(GuiState, StatisticsTextsAreCutAndMadePrintable) {
    std::string longText(600, 'x');
    Stats s;
    s.encr = longText.c_str();
    s.compr = "De\x01" "fl\xc3\xa4te";
    ASSERT_TRUE(qxguiStoreInfoReply(statsReply(s)));
    GuiInfo info = qxguiSnapshotInfo();
    // The record's text fields hold kGuiTextSize bytes with the terminator, so 600 'x' become
    // kGuiTextSize - 1.
    EXPECT_EQ(std::string(info.encrType), std::string(kGuiTextSize - 1, 'x'));
    EXPECT_STREQ(info.comprType, "De?fl??te");
}

TEST(GuiState, MalformedStatisticsChangeNothing) {
    Stats good;
    good.rx = 4242;
    ASSERT_TRUE(qxguiStoreInfoReply(statsReply(good)));
    // g_info_pkt is the raw reply the record was last built from. This copy lets each bad reply be
    // checked against it byte for byte.
    TLVBuffer stored = g_info_pkt;

    TLVMessage noStats;
    noStats.addGroup(kUiGroupStatus);
    noStats.addInt32(1, 0);
    unsigned char truncated[] = {0x00, 0xC9, 0x00, 0x00, 0x00, 0x10, 0x00, 0x03};
    unsigned char overrun[] = {0x00, 0xC9, 0x00, 0x00, 0x00, 0x06,
                               0x00, 0x03, 0x00, 0x00, 0x01, 0x00};
    // One reply has no statistics group; the other two are hand-made raw buffers. Each must return
    // false and leave both the record and the stored packet as the good reply left them.
    TLVBuffer const bad[] = {noStats.getPacket(), TLVBuffer(truncated, sizeof truncated),
                             TLVBuffer(overrun, sizeof overrun)};
    for (auto const& b : bad) {
        EXPECT_FALSE(qxguiStoreInfoReply(b));
        EXPECT_EQ(qxguiSnapshotInfo().bytesRx, 4242);
        ASSERT_EQ(g_info_pkt.size(), stored.size());
        EXPECT_EQ(memcmp(g_info_pkt.data(), stored.data(), stored.size()), 0);
    }
}

TEST(GuiState, ConfigurationRepliesGiveTheDottedAddressAndMalformedOnesChangeNothing) {
    unsigned char addr[4] = {10, 11, 12, 13};
    ASSERT_TRUE(qxguiStoreCfgReply(cfgReply(addr)));
    EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "10.11.12.13");
    // Bytes of 128 and above must print as unsigned numbers, not as negative ones.
    unsigned char high[4] = {255, 254, 0, 1};
    ASSERT_TRUE(qxguiStoreCfgReply(cfgReply(high)));
    EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "255.254.0.1");

    TLVMessage noGroup;
    noGroup.addGroup(kUiGroupStatus);
    noGroup.addInt32(1, 0);
    TLVMessage shortAddr;
    shortAddr.addGroup(kGuiCfgAddressGroup);
    shortAddr.addInt16(1, 0x0A0B);
    unsigned char junk[] = {0x00, 0x01, 0x00, 0x00};
    // The three bad replies have no address group, an address of only two bytes (addInt16), and
    // four junk bytes. Each must be refused and keep the last good address.
    TLVBuffer const bad[] = {noGroup.getPacket(), shortAddr.getPacket(),
                             TLVBuffer(junk, sizeof junk)};
    for (auto const& b : bad) {
        EXPECT_FALSE(qxguiStoreCfgReply(b));
        EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "255.254.0.1");
    }
}

TEST(GuiState, StoredRepliesAreCopiesOfTheReceivedBytes) {
    TLVBuffer received = statsReply(Stats());
    unsigned char bytes[512];
    ASSERT_LE(received.size(), sizeof bytes);
    memcpy(bytes, received.data(), received.size());
    // view points into bytes, so a store that only kept the pointer would see the zeros written
    // below.
    TLVBuffer view(bytes, received.size());
    ASSERT_TRUE(qxguiStoreInfoReply(view));
    memset(bytes, 0, sizeof bytes);  // the receive buffer is reused
    // This rebuilds the record from the stored packet under the record's lock. It still yields
    // "SSL" only because the store copied the bytes before the receive buffer was cleared.
    pthread_mutex_lock(&g_gui_info_lock);
    EXPECT_TRUE(qxuiUpdateInfo());
    pthread_mutex_unlock(&g_gui_info_lock);
    EXPECT_STREQ(qxguiSnapshotInfo().encrType, "SSL");
}

TEST(SessionValues, CopiesOutWhatWasStored) {
    QxSessionValues v;
    v.cookies = "DSID=1";
    v.certHash = "ab";
    v.proxyPort = 3128;
    qxsessionStore(v);
    EXPECT_EQ(qxsessionCookies(), std::optional<std::string>("DSID=1"));
    EXPECT_EQ(qxsessionCertHash(), std::optional<std::string>("ab"));
    QxSessionValues copy = qxsessionLoad();
    EXPECT_EQ(copy.proxyPort, 3128);
    // A value that was never set stays nullopt in the copy.
    EXPECT_FALSE(copy.hostIp.has_value());
    // Storing empty values clears every field, so later tests start with no session.
    qxsessionStore(QxSessionValues());
    EXPECT_FALSE(qxsessionCookies().has_value());
}

TEST(SessionValues, TheDoorbellRingsOnlyWhileOpenAndSignOutIsKept) {
    qxuiClearStopRequest();
    unsigned char bell = kDoorbellDisconnect;
    // No doorbell is open yet, so ringing writes nothing and returns -1.
    EXPECT_EQ(qxuiDoorbellRing(&bell, 1), -1);
    int fd = -1;
    ASSERT_TRUE(qxuiDoorbellOpen(&fd));
    int other = -1;
    EXPECT_FALSE(qxuiDoorbellOpen(&other)) << "one doorbell at a time";
    qxuiRequestStop();
    EXPECT_TRUE(qxuiStopRequested());
    unsigned char got[8];
    // A sign-out rings both bytes in one send, so one recv gets them in order: disconnect first,
    // then close.
    ASSERT_EQ(recv(fd, got, sizeof got, 0), 2);
    EXPECT_EQ(got[0], kDoorbellDisconnect);
    EXPECT_EQ(got[1], kDoorbellClose);
    // With the socket drained, a non-blocking read fails at once with -1 instead of waiting.
    EXPECT_EQ(recv(fd, got, sizeof got, 0), -1) << "non-blocking";
    qxuiDoorbellClose();
    EXPECT_EQ(qxuiDoorbellRing(&bell, 1), -1);
    // A descriptor that now takes the closed number is never written to.
    int pair[2];
    // A new descriptor takes the lowest free number, so this pair may reuse the doorbell's closed
    // numbers. A sign-out now must reach neither end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    qxuiRequestStop();
    EXPECT_EQ(recv(pair[0], got, sizeof got, 0), -1);
    EXPECT_EQ(recv(pair[1], got, sizeof got, 0), -1);
    close(pair[0]);
    close(pair[1]);
    // The flag outlives the doorbell's close.
    EXPECT_TRUE(qxuiStopRequested()) << "kept until the next start clears it";
    qxuiClearStopRequest();
    EXPECT_FALSE(qxuiStopRequested());
}

}  // namespace
