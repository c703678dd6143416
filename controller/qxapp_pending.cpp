// Stand-ins for the controller's entry (see qxapp.h): each logs and fails,
// so the JNI bridge can be loaded and driven before the entry exists.
#include "controller/qxapp.h"

#include "foundation/log.h"

int g_qxsvc_log_level = 0;

namespace {
const char kTag[] = "qxapp";
}

namespace qxapp {
int main(int, char**) {
    DS_LOG(kTag, 10, "the controller entry is not part of this build");
    return -1;
}
}  // namespace qxapp

int qxui_kill_qxsvc() {
    DS_LOG("qxui", 30, "Sending kill signal (SIGQUIT) to qxsvc... ");
    // Nothing finds or starts a service yet, so there is none to stop.
    return svc_pid.load() > 0 ? -1 : svc_pid.load();
}

int qxui_signout_gateway(QxSessionValues const&) {
    DS_LOG(kTag, 10, "signing out of the gateway is not part of this build");
    return -1;
}

int qxui_upload_logs(QxSessionValues const&) {
    DS_LOG(kTag, 10, "log upload is not part of this build");
    return -1;
}
