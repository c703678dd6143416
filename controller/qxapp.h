// The controller's entry and the functions around it that the JNI bridge
// and QXUI call (controller/qxapp.cpp).
//
// Contract:
// - qxapp::main runs on the calling Java thread and returns 0 after a
//   session (or after a sign-out that came before it began), a QxuiError
//   (guistate.h) after reporting state 8 with it, -1 when the service went
//   away on its own (state 7, reason -1), or -1 at once while another call
//   runs in the process (nothing reported). It never ends the process.
// - It opens the controller's log once per process (later calls only set
//   levels), clears the sign-out request and the status records
//   (guistate.h), and stores the new session's values (session_values.h)
//   once the gateway's address is known, before it signs in or starts
//   anything; the values stay after it returns.
// - It signs in only with a certificate pin, finds this user's service or
//   starts the trusted service program next to argv[0]
//   (controller/service_process.h), and runs one QXUI session. A service
//   of this user's found serving another session of the user's ends the
//   start before the name lookup and the sign-in: kQxuiErrServiceBusy
//   (controller/service_busy.h), nothing sent to the gateway.
// - A sign-out before the session began ends the start at once: the entry
//   returns 0 with state 7, reason -1, and nothing more is started. The
//   waits of the gateway's name lookup and of the sign-in (connect, proxy,
//   TLS handshake, each request and answer) end on it as the command-line
//   client's do on a stop, on this thread alone (DsThreadStop; nothing is
//   left raised for the process). The password prompt (no password, no
//   cookie) belongs to the sign-in: a sign-out ends its wait on standard
//   input at once. A sign-out that asked for the gateway's sign-out and
//   came once the sign-in had succeeded signs that new session out. A
//   sign-in that fails for another reason prints its messages and a cause
//   line ("qxapp> " and the cause in words) on standard error.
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
// A sign-out's first step: asks the entry to stop (qxuiRequestStop) and
// tells whether the entry was signing in (its password prompt included)
// when it was asked. With `gatewayToo` such a sign-out is kept for the
// session that sign-in makes, which the entry then signs out. The stop may
// end the sign-in at once, so this is taken before it is asked for. Any
// thread.
bool qxui_begin_signout(bool gatewayToo);
// Signs the current session values (session_values.h) out of the gateway:
// 0 when the request went out, -1 when it failed, -2 when there is no
// session. While the entry signs in (its password prompt included), the
// sign-out is left to the entry (it signs the new session out, if one
// comes) and the result is 0. Any thread.
int qxui_signout_gateway();
// Uploads the logs to the gateway of the given session (never through a
// proxy).
int qxui_upload_logs(QxSessionValues const& session);

// The mapped levels (0 to 50) of the controller's log and of the service,
// which QXUI sends to it.
extern int g_qxui_log_level;
extern int g_qxsvc_log_level;
