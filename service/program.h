// The life of qxsvc once it has taken root: what the parsed command line
// asks for. Exit statuses: 0 for -v, -K, a session that ran and a clean
// service stop; 2 for a usage error; 255 when the parameter block of -x
// fails; 1 for every other start-up failure (another instance running, no
// certificate, no password).
#pragma once

#include "service/options.h"

namespace qxsvc {

// The program's log level as the log keeps it (0, 10, ... 50); 0 until an
// option or the user interface sets one.
extern int g_svc_log_level;

// Opens the program's log ("qxsvc.log" under the invoking user's home,
// before root is taken) and makes it the default log.
void openServiceLog();

// For a run of the service or of the command-line client: makes their stop
// signals raise the stop request from now on (service/stop_signals.h).
// The log upload (-g) and the options that only print keep the signals'
// own effect.
void catchStopSignalsOfRun(const ParseResult& parsed);

// Runs what `parsed` asks for; returns the exit status.
int runProgram(const char* argv0, ParseResult* parsed);

}  // namespace qxsvc

// Frees g_host, g_cookies and g_cert_hash (wiped first).
void freeStdinParams();
