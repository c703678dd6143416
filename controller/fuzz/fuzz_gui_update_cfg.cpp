// Any bytes as a configuration reply from the service: the address is
// either a dotted quad taken from a well-formed reply, or left exactly as it
// was together with the stored reply.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "controller/guistate.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    GuiCfg before = qxguiSnapshotCfg();
    pthread_mutex_lock(&g_gui_info_lock);
    TLVBuffer storedBefore = g_cfg_pkt;
    pthread_mutex_unlock(&g_gui_info_lock);

    bool ok = qxguiStoreCfgReply(TLVBuffer(data, static_cast<unsigned int>(size)));

    GuiCfg after = qxguiSnapshotCfg();
    check(strnlen(after.ipAddr, kGuiTextSize) < kGuiTextSize);
    pthread_mutex_lock(&g_gui_info_lock);
    TLVBuffer storedAfter = g_cfg_pkt;
    pthread_mutex_unlock(&g_gui_info_lock);
    if (ok) {
        unsigned a, b, c, d;
        char end;
        check(sscanf(after.ipAddr, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4);
        check(a < 256 && b < 256 && c < 256 && d < 256);
        check(storedAfter.size() == size && memcmp(storedAfter.data(), data, size) == 0);
    } else {
        check(strcmp(before.ipAddr, after.ipAddr) == 0);
        check(storedAfter.data() == storedBefore.data() && storedAfter.size() == storedBefore.size());
    }
    return 0;
}
