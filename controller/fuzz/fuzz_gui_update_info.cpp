// Any bytes as a statistics reply from the service: the record is either
// rebuilt from a well-formed reply, with printable, terminated texts, or
// left exactly as it was together with the stored reply.
#include <cstdint>
#include <cstring>

#include "controller/guistate.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void checkText(char const* text) {
    size_t n = strnlen(text, kGuiTextSize);
    check(n < kGuiTextSize);
    for (size_t i = 0; i < n; ++i)
        check(text[i] >= 0x20 && text[i] < 0x7F);
}

bool sameInfo(GuiInfo const& a, GuiInfo const& b) {
    return a.bytesRx == b.bytesRx && a.bytesTx == b.bytesTx &&
           strcmp(a.encrType, b.encrType) == 0 && strcmp(a.comprType, b.comprType) == 0 &&
           strcmp(a.qxMode, b.qxMode) == 0 && a.tunnelStatus == b.tunnelStatus &&
           a.tunnelState == b.tunnelState && a.disconnectReason == b.disconnectReason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    GuiInfo before = qxguiSnapshotInfo();
    pthread_mutex_lock(&g_gui_info_lock);
    TLVBuffer storedBefore = g_info_pkt;
    pthread_mutex_unlock(&g_gui_info_lock);

    bool ok = qxguiStoreInfoReply(TLVBuffer(data, static_cast<unsigned int>(size)));

    GuiInfo after = qxguiSnapshotInfo();
    checkText(after.encrType);
    checkText(after.comprType);
    checkText(after.qxMode);
    check(after.tunnelStatus == kGuiTunnelUp || after.tunnelStatus == kGuiTunnelReconnecting ||
          (after.tunnelStatus == 0 && sameInfo(before, after)));
    pthread_mutex_lock(&g_gui_info_lock);
    TLVBuffer storedAfter = g_info_pkt;
    pthread_mutex_unlock(&g_gui_info_lock);
    if (ok) {
        check(storedAfter.size() == size && memcmp(storedAfter.data(), data, size) == 0);
    } else {
        check(sameInfo(before, after));
        check(storedAfter.data() == storedBefore.data() && storedAfter.size() == storedBefore.size());
    }
    return 0;
}
