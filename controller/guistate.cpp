/*
 * Keeps the status and configuration records, their last replies and the last reported state under
 * g_gui_info_lock. Storing a reply copies its bytes into g_info_pkt or g_cfg_pkt, rebuilds the
 * record from that copy with qxuiUpdateInfo or qxuiUpdateCfg, and puts the old reply back when
 * parsing fails. State reports set tunnelState and disconnectReason together and clear
 * tunnelStatus for states 7 and 8; qxuiUpdateInfo then leaves tunnelStatus alone, so statistics
 * arriving after the end cannot raise it again. g_last_reported_state drops repeated states,
 * qxgui_report_end passes that filter, and qxgui_reset_reported_state clears it.
 */
#include "controller/guistate.h"

#include <stdio.h>
#include <string.h>

#include "control/dsqxuiapi.h"
#include "foundation/log.h"
#include "foundation/tlv.h"

pthread_mutex_t g_gui_info_lock = PTHREAD_MUTEX_INITIALIZER;
GuiInfo g_qxui_info;
GuiCfg g_qxui_cfg;
TLVBuffer g_info_pkt;
TLVBuffer g_cfg_pkt;

namespace {

const char kTag[] = "qxui";

// Guarded by g_gui_info_lock.
int g_last_reported_state = -1;

// Holds g_gui_info_lock for its scope, so every return path unlocks; copying is deleted so no
// second unlock can happen.
class GuiLock {
public:
    GuiLock() { pthread_mutex_lock(&g_gui_info_lock); }
    ~GuiLock() { pthread_mutex_unlock(&g_gui_info_lock); }
    GuiLock(GuiLock const&) = delete;
    GuiLock& operator=(GuiLock const&) = delete;
};

// A string attribute of the statistics group as record text: absent or
// unterminated gives "", anything but printable ASCII becomes '?', at most
// kGuiTextSize - 1 characters.
void copyText(TLVMessage const& msg, TLVGroup const* group, unsigned short attr, char* out) {
    char const* text = msg.getString(msg.firstValue(group, attr));
    size_t n = 0;
    if (text) {
        // Stops at the terminator or after kGuiTextSize - 1 characters, so out always has room for
        // the terminator: a 300-character text gives 255 characters with out[255] = '\0'.
        for (; text[n] && n < kGuiTextSize - 1; ++n) {
            unsigned char c = static_cast<unsigned char>(text[n]);
            // A byte such as 0xE9 or a tab becomes '?', which keeps the record's texts printable
            // ASCII.
            out[n] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        }
    }
    out[n] = '\0';
}

// Replaces a stored reply and updates its record; restores the old reply
// when the new one is malformed. The caller holds the lock.
bool storeReply(TLVBuffer& stored, TLVBuffer const& reply, bool (*update)()) {
    // The copy is taken before stored is emptied, because update() parses the global stored reply,
    // not `reply`.
    TLVBuffer previous = stored;
    // Emptied first because append adds after what is there; without this the new bytes would
    // follow the old reply.
    stored = TLVBuffer();
    stored.append(reply.data(), reply.size());
    if (update())
        return true;
    // Both update functions return false before writing any field, so restoring the reply is all a
    // failure needs.
    stored = previous;
    return false;
}

// Whether a state says that no session runs: nothing is then being
// re-established, whatever the last statistics said.
bool nothingRuns(int state) { return state == kGuiStateDisconnected || state == kGuiStateError; }

// Sets the pair; the caller holds the lock.
void setReportedState(int state, int reason) {
    g_qxui_info.tunnelState = state;
    g_qxui_info.disconnectReason = reason;
    // Only states 7 and 8 clear tunnelStatus; any other state leaves it as the last statistics set
    // it.
    if (nothingRuns(state))
        g_qxui_info.tunnelStatus = kGuiTunnelNone;
    g_last_reported_state = state;
}

}  // namespace

int qxgui_update_connection_status(int state, int reason) {
    GuiLock lock;
    // A repeat with another reason is dropped: 7 with -1, then 7 with -202, leaves the reason -1.
    if (state != g_last_reported_state)
        setReportedState(state, reason);
    return 0;
}

int qxgui_report_end(int state, int reason) {
    GuiLock lock;
    setReportedState(state, reason);
    return 0;
}

void qxgui_reset_reported_state() {
    GuiLock lock;
    // -1 is no GuiConnState, so the next report always passes the filter.
    g_last_reported_state = -1;
    // Value-initialized: counters, state and reason 0, texts empty.
    g_qxui_info = GuiInfo();
    g_qxui_cfg = GuiCfg();
}

bool qxuiUpdateInfo() {
    TLVMessage msg;
    if (!msg.setPacket(g_info_pkt)) {
        DS_LOG(kTag, 10, "statistics reply is not a valid message");
        return false;
    }
    TLVGroup const* stats = msg.getGroup(kUiGroupStats);
    if (!stats) {
        DS_LOG(kTag, 10, "statistics reply without statistics group");
        return false;
    }
    GuiInfo& info = g_qxui_info;
    info.bytesRx = static_cast<int>(msg.getInt32(msg.firstValue(stats, 3)));
    info.bytesTx = static_cast<int>(msg.getInt32(msg.firstValue(stats, 4)));
    copyText(msg, stats, 12, info.encrType);
    copyText(msg, stats, 13, info.comprType);
    copyText(msg, stats, 14, info.qxMode);
    // Once state 7 or 8 is reported, statistics leave tunnelStatus at kGuiTunnelNone; otherwise
    // attribute 15 equal to 1 gives kGuiTunnelUp and any other value kGuiTunnelReconnecting.
    if (!nothingRuns(info.tunnelState))
        info.tunnelStatus =
            msg.getInt32(msg.firstValue(stats, 15)) == 1 ? kGuiTunnelUp : kGuiTunnelReconnecting;
    return true;
}

bool qxuiUpdateCfg() {
    TLVMessage msg;
    if (!msg.setPacket(g_cfg_pkt)) {
        DS_LOG(kTag, 10, "configuration reply is not a valid message");
        return false;
    }
    unsigned int addr = 0;
    if (!msg.getInt32(kGuiCfgAddressGroup, 1, addr)) {
        DS_LOG(kTag, 10, "configuration reply without client address");
        return false;
    }
    snprintf(g_qxui_cfg.ipAddr, sizeof g_qxui_cfg.ipAddr, "%u.%u.%u.%u", (addr >> 24) & 0xFF,
             (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
    DS_LOG(kTag, 40, "client addr = %s", g_qxui_cfg.ipAddr);
    return true;
}

bool qxguiStoreInfoReply(TLVBuffer const& reply) {
    GuiLock lock;
    // The lock is held across both storing and rebuilding, so a reader never sees the new reply
    // with the old record.
    return storeReply(g_info_pkt, reply, &qxuiUpdateInfo);
}

bool qxguiStoreCfgReply(TLVBuffer const& reply) {
    GuiLock lock;
    return storeReply(g_cfg_pkt, reply, &qxuiUpdateCfg);
}

GuiInfo qxguiSnapshotInfo() {
    GuiLock lock;
    return g_qxui_info;
}

GuiCfg qxguiSnapshotCfg() {
    GuiLock lock;
    return g_qxui_cfg;
}
