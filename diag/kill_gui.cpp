// Stopping the caller's own Java user interface (foundation/gui_stop.h) and
// noting it in the caller's service log, written with the caller's rights.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "diag/checks.h"
#include "foundation/gui_stop.h"

namespace qxdiag {

namespace {

// How long the user interface is given to end after the signal.
constexpr int kEndWaitMs = 3000;

void appendToServiceLog(const std::string& text) {
    std::string path = ds::serviceLogPathOf(getuid());
    if (path.empty()) {
        fprintf(stderr, "qxdiag: no home directory for uid %u\n", (unsigned)getuid());
        return;
    }
    std::string error;
    if (!ds::appendAsUser(path, text, getuid(), getgid(), &error))
        fprintf(stderr, "qxdiag: %s\n", error.c_str());
}

}  // namespace

int killGui() {
    std::string report;
    int result = ds::stopJavaUi(getuid(), getpid(), kEndWaitMs, &report);
    appendToServiceLog(report);
    return result;
}

}  // namespace qxdiag
