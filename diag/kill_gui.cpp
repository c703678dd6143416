// Stopping the caller's own Java user interface (foundation/gui_stop.h) and
// noting it in the caller's service log, written with the caller's rights
// as lines of this program's log (stamped, "qxdiag[pPID.tTID]").
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag/checks.h"
#include "foundation/gui_stop.h"
#include "foundation/log.h"
#include "foundation/text_escape.h"

namespace qxdiag {

namespace {

// How long the user interface is given to end after the signal.
constexpr int kEndWaitMs = 3000;
constexpr const char kTag[] = "qxdiag";

void appendToServiceLog(const std::vector<std::string>& report) {
    std::string text;
    char line[1024];
    for (const std::string& message : report)
        if (size_t n = DSLogComposeLine(DSLogGetDefault(), kTag, 30, __FILE__, __LINE__, line,
                                        sizeof line, "%s", message.c_str()))
            text.append(line, n);
    std::string path = ds::serviceLogPathOf(getuid());
    if (path.empty()) {
        fprintf(stderr, "qxdiag: no home directory for uid %u\n", (unsigned)getuid());
        return;
    }
    std::string error;
    if (!ds::appendAsUser(path, text, getuid(), getgid(), &error))
        fprintf(stderr, "qxdiag: %s\n", DSEscaped(error).c_str());
}

}  // namespace

int killGui() {
    std::vector<std::string> report;
    int result = ds::stopJavaUi(getuid(), getpid(), kEndWaitMs, &report);
    appendToServiceLog(report);
    return result;
}

}  // namespace qxdiag
