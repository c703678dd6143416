#include "service/kill_option.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/gui_stop.h"
#include "foundation/log.h"
#include "foundation/proc_scan.h"
#include "foundation/real_user.h"

namespace qxsvc {

namespace {

constexpr const char kTag[] = "qxsvc";
// Between the two rounds of SIGTERM to the services.
constexpr int kSecondRoundMs = 3000;

// The lines about it go to this program's own log, which is that user's
// qxsvc.log, written at every level.
void stopUserInterface(const DsRealUser& user) {
    std::vector<std::string> report;
    ds::stopJavaUi(user.uid, getpid(), 0, &report);
    for (const std::string& line : report)
        DS_LOG(kTag, kDSLogAlways, "%s", line.c_str());
}

// SIGTERM to every matching service; the pinned descriptors of those that
// got it are added to *pidfds.
void signalServices(const ds::ProcessFilter& filter, std::vector<int>* pidfds) {
    std::vector<pid_t> pids;
    if (!ds::findProcesses(filter, &pids)) {
        DS_LOG(kTag, 10, "cannot read /proc");
        return;
    }
    for (pid_t pid : pids) {
        int pidfd = -1;
        if (ds::signalIfStillMatches(pid, filter, SIGTERM, &pidfd) == 0)
            DS_LOG(kTag, 30, "kill -15 %d", (int)pid);
        if (pidfd >= 0) pidfds->push_back(pidfd);
    }
}

}  // namespace

void runKillOption() {
    const DsRealUser& user = DsGetRealUser();
    stopUserInterface(user);

    ds::ProcessFilter services;
    services.name = kServiceProcessName;
    if (user.uid != 0) {
        services.uidField = ds::ProcessFilter::Uid::kSaved;
        services.uid = user.uid;
    }
    services.exclude = getpid();
    if (!ds::setExecutableFile(&services, "/proc/self/exe")) {
        DS_LOG(kTag, 10, "cannot examine this program's executable; no service is stopped");
        return;
    }
    std::vector<int> pidfds;
    signalServices(services, &pidfds);
    if (!pidfds.empty()) {
        ds::waitForEnds(pidfds, kSecondRoundMs);
        signalServices(services, &pidfds);
    }
    for (int fd : pidfds) close(fd);
}

}  // namespace qxsvc
