// session_host: the service side of the control channel for the end-to-end
// tests and the main job, until the service program runs sessions itself:
// the loopback acceptor and the tunnel sessions on one event loop, as the
// service runs them.
//
//   session_host [--port N] [--log-level N]
//
// At start it gives back the resolver and hosts files and the journaled
// routes an earlier session left (as the service does), listens on 127.0.0.1:N (4242 by default; 0:
// a port the kernel picks), prints "PORT <n>" and "READY", and serves one
// user interface at a time. SIGTERM, SIGINT or the end of its standard
// input end every session (reason 0); it exits once the last one has gone.
// Its log goes to standard error. Runs as root inside the end-to-end
// namespaces only: sessions change the host's routes and files.
//
// Built with QX_COUNT_ALLOCS (the benchmark's session_host_counted) it
// counts every allocation of the process and answers the input line
// "allocs" with "ALLOCS <count>".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/qxipc.h"
#include "foundation/dsio.h"
#include "foundation/log.h"
#include "session/route_journal.h"
#include "session/session.h"
#include "session/sysdeps.h"
#include "tests/kmp_rig/program_log.h"
#include "tests/support/program_io.h"

#ifdef QX_COUNT_ALLOCS
#include "bench/alloc_counter.h"
#endif

namespace {

// Ends every session on SIGTERM and SIGINT.
class Stopper : public DsIoHandler {
public:
    bool stopping = false;
    void stop() {
        if (!stopping)
            DS_LOG("qxsvc", 30, "stopping: ending every session");
        stopping = true;
        IpsecSession::disconnectAll();
    }
    bool handleSignal(DsSigHandle*, int) override {
        stop();
        return true;
    }
    const char* getName() override { return "Stopper"; }
};

int usage() {
    fprintf(stderr, "usage: session_host [--port N] [--log-level N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = kIpcDefaultPort;
    int logLevel = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = strtol(argv[++i], nullptr, 10);
        else if (a == "--log-level" && i + 1 < argc)
            logLevel = atoi(argv[++i]);
        else
            return usage();
    }
    if (port < 0 || port > 65535)
        return usage();
    signal(SIGPIPE, SIG_IGN);
    kmprig::openProgramLog("qxsvc", logLevel);
    // As the service's start: what a killed predecessor left goes first.
    restoreDNSSettings(nullptr);
    RestoreJournaledRoutes();
    {
        DsIoDispatcher loop;
        IpcAcceptor acceptor(static_cast<unsigned short>(port));
        if (!acceptor.init()) {
            fprintf(stderr, "session_host: cannot listen on port %ld\n", port);
            return 1;
        }
        IpcSetSessionDirectory(IpsecSession::directory());
        Stopper stopper;
        DsSigHandle signals(&stopper);
        signals.addSignal(SIGTERM);
        signals.addSignal(SIGINT);
        qxprog::LineInput input(0, [&](const std::string& line, bool eof) {
            if (eof) {
                stopper.stop();
                return;
            }
#ifdef QX_COUNT_ALLOCS
            if (line == "allocs") {
                printf("ALLOCS %lu\n", g_allocs.load());
                fflush(stdout);
            }
#else
            (void)line;
#endif
        });
        printf("PORT %u\nREADY\n", acceptor.getPort());
        fflush(stdout);
        while (!(stopper.stopping && IpsecSession::count() == 0))
            if (!loop.dispatchEvent())
                break;
        signals.cancel();
        IpcSetSessionDirectory(nullptr);
    }
    DSLogSetDefault(nullptr);
    return 0;
}
