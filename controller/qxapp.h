// The controller's entry and the functions around it that the JNI bridge
// and QXUI call. qxapp_pending.cpp holds stand-ins until the entry (option
// parsing, sign-in, finding and starting the service) is built; each
// stand-in logs and fails.
//
// Contract for the entry, when it replaces the stand-ins:
// - qxapp::main runs on the calling Java thread and returns 0 after a
//   session or a QxuiError (guistate.h) after reporting state 8 with it.
// - Before it signs in or starts anything it clears the sign-out request
//   (session_values.h), stores the new session's values with
//   qxsessionStore, and sets svc_pid and g_qxsvc_log_level.
#pragma once

#include "controller/session_values.h"

namespace qxapp {
// The controller's entry, called by the JNI entry points with the argument
// vector they built (element 0: the path of the service program).
int main(int argc, char** argv);
}  // namespace qxapp

// Sends SIGQUIT to the service found or started by the entry; returns
// kill's result, or svc_pid when it is not positive.
int qxui_kill_qxsvc();
// Signs the session out of the gateway with the given values.
int qxui_signout_gateway(QxSessionValues const& session);
// Uploads the logs to the gateway of the given session (never through a
// proxy).
int qxui_upload_logs(QxSessionValues const& session);

// The mapped level (0 to 50) that QXUI sends to the service.
extern int g_qxsvc_log_level;
