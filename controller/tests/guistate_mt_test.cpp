// The shared state under concurrency, as the controller and the Java
// threads use it: one writer replaces replies, session values and the
// doorbell while four readers take snapshots, report states and ring. Each
// snapshot must be one the writer made whole.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/dsqxuiapi.h"
#include "controller/guistate.h"
#include "controller/session_values.h"
#include "foundation/tlv.h"

namespace {

constexpr int kRounds = 3000;

// Reply n: counters n and 2n, texts naming n, address 10.0.(n/256).(n%256).
TLVBuffer statsReply(unsigned int n) {
    TLVMessage m;
    m.addGroup(kUiGroupStatus);
    m.addInt32(1, 0);
    m.addGroup(kUiGroupStats);
    m.addInt32(3, n);
    m.addInt32(4, 2 * n);
    m.addString(12, ("E" + std::to_string(n)).c_str());
    m.addString(13, ("C" + std::to_string(n)).c_str());
    m.addString(14, ("M" + std::to_string(n)).c_str());
    m.addInt32(15, n % 2);
    return m.getPacket();
}

TLVBuffer cfgReply(unsigned int n) {
    TLVMessage m;
    m.addGroup(kGuiCfgAddressGroup);
    m.addInt32(1, (10u << 24) | (n & 0xFFFF));
    return m.getPacket();
}

bool infoIsWhole(GuiInfo const& info) {
    if (info.bytesRx == 0 && info.encrType[0] == '\0')
        return true;  // before the first reply
    std::string n = std::to_string(info.bytesRx);
    return info.bytesTx == 2 * info.bytesRx && info.encrType == "E" + n &&
           info.comprType == "C" + n && info.qxMode == "M" + n &&
           info.tunnelStatus == (info.bytesRx % 2 == 1 ? kGuiTunnelUp : kGuiTunnelReconnecting);
}

bool sessionIsWhole(QxSessionValues const& v) {
    if (!v.cookies)
        return !v.certHash && !v.hostIp;
    std::string n = v.cookies->substr(5);
    return v.certHash && *v.certHash == "pin" + n && v.hostIp && *v.hostIp == "10.0.0." + n &&
           v.proxyPort == std::stoi(n) + 1;
}

TEST(GuiStateThreads, ReadersSeeOnlyWholeRecordsWhileTheWriterReplacesThem) {
    qxsessionStore(QxSessionValues());
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<long> snapshots{0};
    // The writer starts only once every reader has read once, so that the
    // readers overlap the writes even when the writer would be done before
    // a reader thread got the processor.
    constexpr int kReaders = 4;
    std::atomic<int> readersIn{0};

    std::thread writer([&] {
        while (readersIn.load() < kReaders)
            std::this_thread::yield();
        for (unsigned int n = 1; n <= kRounds; ++n) {
            EXPECT_TRUE(qxguiStoreInfoReply(statsReply(n)));
            EXPECT_TRUE(qxguiStoreCfgReply(cfgReply(n)));
            QxSessionValues v;
            v.cookies = "DSID=" + std::to_string(n % 200);
            v.certHash = "pin" + std::to_string(n % 200);
            v.hostIp = "10.0.0." + std::to_string(n % 200);
            v.proxyPort = static_cast<int>(n % 200) + 1;
            qxsessionStore(v);
            if (n % 50 == 0) {
                // The loop thread's doorbell comes and goes between sessions.
                int fd = -1;
                if (qxuiDoorbellOpen(&fd)) {
                    unsigned char drain[64];
                    while (recv(fd, drain, sizeof drain, 0) > 0) {
                    }
                    qxuiDoorbellClose();
                }
            }
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            bool first = true;
            while (first || !done) {
                if (!infoIsWhole(qxguiSnapshotInfo()))
                    ++broken;
                GuiCfg cfg = qxguiSnapshotCfg();
                if (cfg.ipAddr[0] != '\0' && std::string(cfg.ipAddr).rfind("10.0.", 0) != 0)
                    ++broken;
                if (!sessionIsWhole(qxsessionLoad()))
                    ++broken;
                auto cookies = qxsessionCookies();
                if (cookies && cookies->rfind("DSID=", 0) != 0)
                    ++broken;
                // Java may set a state at any time; state and reason go together.
                qxgui_update_connection_status(r + 1, (r + 1) * 10);
                GuiInfo info = qxguiSnapshotInfo();
                if (info.tunnelState >= 1 && info.tunnelState <= 4 &&
                    info.disconnectReason != info.tunnelState * 10)
                    ++broken;
                unsigned char bell = kDoorbellClose;
                qxuiDoorbellRing(&bell, 1);
                ++snapshots;
                if (first)
                    ++readersIn;
                first = false;
            }
        });
    }
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(snapshots.load(), 0);
    GuiInfo last = qxguiSnapshotInfo();
    EXPECT_EQ(last.bytesRx, kRounds);
    qxsessionStore(QxSessionValues());
}

}  // namespace
