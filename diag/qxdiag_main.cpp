// qxdiag: checks a host for the VPN client and prints a report (see the
// README for its options).
#include <assert.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "diag/options.h"
#include "foundation/log.h"

namespace {

// The program's own directory becomes the working directory.
void changeToProgramDirectory(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    if (!slash) return;
    std::string dir(argv0, (size_t)(slash - argv0));
    if (dir.empty()) dir = "/";
    if (chdir(dir.c_str()) != 0) {
        // Nothing below depends on the working directory.
    }
}

void openLog(const char* argv0) {
    DSLogSetDefault(DSLogCreate("Corvane Networks", "Quexa", argv0));
    assert(DSLogGetDefault() != nullptr);
    DSLog* log = DSLogGetDefault();
    DSLogSetLevel(log, 30);
    DSLogSetEnabled(log, 1);
    DSLogSetLogDir(log, ".corvane_networks/quexa/");
    if (DSLogOpen(log) < 0) DS_LOG("log", 10, "can't open logfile: %s", strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    const char* argv0 = argc > 0 && argv[0] ? argv[0] : "qxdiag";
    changeToProgramDirectory(argv0);
    openLog(argv0);
    return qxdiag::runSteps(qxdiag::planOptions(argc, argv), argv0);
}
