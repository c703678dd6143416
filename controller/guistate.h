// The controller's state shared with the Java threads: the status record
// (GuiInfo), the configuration record (GuiCfg), the last statistics and
// configuration replies, and the connection state, all under one mutex.
//
// Contract:
// - One instance per process, from the library's load to its unload: after
//   a session the records keep the last values until the controller's next
//   start clears them (qxgui_reset_reported_state), so that nothing of the
//   last session shows while the next one starts.
// - Writers: the controller's loop thread (QXUI) replaces a stored reply and
//   updates the record from it; any thread may report a connection state.
//   Readers on any thread copy a record under the lock (qxguiSnapshotInfo,
//   qxguiSnapshotCfg) and call Java without holding it.
// - Replies come from another process: one that does not parse, or lacks
//   the group the record is made from, is a failed reply. It changes
//   nothing (neither the stored reply nor the record) and is logged.
// - Texts in the records are printable ASCII, cut to 255 characters and
//   terminated, so they can be handed to Java as they are.
#pragma once

#include <pthread.h>

#include "foundation/packet.h"

// Values of GuiInfo::tunnelState.
enum GuiConnState : int {
    kGuiStateOpened = 2,         // the service accepted the open request
    kGuiStateConnected = 3,      // the tunnel is up
    kGuiStateDisconnecting = 5,  // the disconnect notification arrived
    kGuiStateDisconnected = 7,   // the session is over
    kGuiStateError = 8,          // the controller could not start (reason: QxuiError)
};

// Why a start failed: the reason that goes with kGuiStateError, and the
// result of the controller's entry.
enum QxuiError : int {
    kQxuiErrFork = -102,         // the service could not be started or reached
    kQxuiErrServiceBusy = -103,  // the user's service serves another session of the user's
    kQxuiErrUsage = -201,        // incomplete or invalid options
    kQxuiErrCredentials = -202,  // wrong user, password or realm
    kQxuiErrProxy = -203,        // the proxy asked for credentials
    kQxuiErrGateway = -301,      // any other sign-in failure
    kQxuiErrResolve = -302,      // the gateway's name does not resolve
};

// Values of GuiInfo::tunnelStatus.
constexpr int kGuiTunnelNone = 0;          // no statistics yet, or the session is over
constexpr int kGuiTunnelUp = 3;            // not reconnecting
constexpr int kGuiTunnelReconnecting = 4;

constexpr unsigned int kGuiTextSize = 256;

struct GuiInfo {
    int bytesRx;                  // statistics 201/3
    int bytesTx;                  // statistics 201/4
    char encrType[kGuiTextSize];  // 201/12
    char comprType[kGuiTextSize]; // 201/13
    char qxMode[kGuiTextSize];    // 201/14
    int tunnelStatus;             // kGuiTunnelUp when 201/15 is 1, else kGuiTunnelReconnecting;
                                  // kGuiTunnelNone before the first statistics and while
                                  // tunnelState is 7 or 8
    int tunnelState;              // a GuiConnState, 0 before the first report
    int disconnectReason;         // goes with tunnelState; -1 when there is none
};

struct GuiCfg {
    char ipAddr[kGuiTextSize];    // the tunnel address, dotted
};

// The configuration reply's group that holds the client address.
constexpr unsigned short kGuiCfgAddressGroup = 1;  // attribute 1: int32 address

extern pthread_mutex_t g_gui_info_lock;
extern GuiInfo g_qxui_info;   // guarded by g_gui_info_lock
extern GuiCfg g_qxui_cfg;     // guarded by g_gui_info_lock
extern TLVBuffer g_info_pkt;  // last successful statistics reply, guarded
extern TLVBuffer g_cfg_pkt;   // last successful configuration reply, guarded

// Reports a connection state. Nothing happens when the state equals the
// last reported one (even with another reason); otherwise tunnelState and
// disconnectReason are set together, and with state 7 or 8 tunnelStatus
// becomes kGuiTunnelNone (it stays so until a state that runs a session is
// reported and statistics come). Any thread. Returns 0.
int qxgui_update_connection_status(int state, int reason);
// Reports how a call of the controller's entry ends (state 7 with the
// session's reason, or 8 with the start's code): as
// qxgui_update_connection_status, but taken even when the state equals the
// last reported one, so that a pair the user interface set meanwhile
// (qxuiAPIUpdateConnectionStatus, 7 with -1 say) never hides the end and
// the getters agree with what the call returns. Called once per call, by
// whatever ends it. Any thread. Returns 0.
int qxgui_report_end(int state, int reason);
// For a new start of the controller: clears both records to their values
// before any report (state, reason, counters 0, texts empty) and forgets
// the last reported state, so that the next report is taken whatever it
// is. Any thread.
void qxgui_reset_reported_state();

// Rebuild g_qxui_info / g_qxui_cfg from g_info_pkt / g_cfg_pkt. The caller
// holds g_gui_info_lock. False, and the record unchanged, when the stored
// reply is malformed.
bool qxuiUpdateInfo();
bool qxuiUpdateCfg();

// Store a successful reply (status 0) and update the record from it, under
// the lock. The bytes are copied. A malformed reply leaves the stored reply
// and the record as they were and returns false.
bool qxguiStoreInfoReply(TLVBuffer const& reply);
bool qxguiStoreCfgReply(TLVBuffer const& reply);

// Copies of the records, taken under the lock.
GuiInfo qxguiSnapshotInfo();
GuiCfg qxguiSnapshotCfg();
