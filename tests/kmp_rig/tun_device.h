// TestTunDevice: a minimal real tun device (/dev/net/tun, no packet
// information header) as an IpsecTunAdapter, for the test programs that
// run inside network namespaces. It reads packets on the event loop and
// hands each to its adapter callback (the tunnel or the engine), then ends
// the burst with flush; it writes what the tunnel receives.
//
// Contract: event-loop thread only; owns its descriptor. Only for test
// programs inside private namespaces: it changes the namespace's
// interfaces and routes.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/dsio.h"
#include "foundation/packet.h"
#include "ipsec/tun_adapter.h"

namespace kmprig {

class TestTunDevice : public IpsecTunAdapter, public DsIoHandler {
public:
    // Most packets read per readiness before the burst ends.
    static const int kBurst = 64;

    ~TestTunDevice() override;
    // Creates the device (name may be empty: the kernel picks one); null
    // with a reason.
    static TestTunDevice* create(const std::string& name, std::string* why);

    // Address and prefix length (host order), MTU, and up.
    bool configure(uint32_t addr, int prefix, int mtu, std::string* why);
    // A route to dst/mask (host order) through this device.
    bool addRoute(uint32_t dst, uint32_t mask, std::string* why);

    bool sendToTun(TLVBuffer& packets) override;
    int getInterfaceIndex() override { return m_index; }
    bool handleIo(DsIoHandle* h) override;
    const char* getName() override { return "TestTunDevice"; }

    const std::string& name() const { return m_name; }
    int fd() const { return m_fd; }
    uint64_t packetsRead() const { return m_read; }
    uint64_t packetsWritten() const { return m_written; }

private:
    TestTunDevice() : m_handle(this) {}

    int m_fd = -1;
    int m_index = 0;
    std::string m_name;
    DsIoHandle m_handle;
    uint8_t m_buf[65536];
    uint64_t m_read = 0;
    uint64_t m_written = 0;
};

}  // namespace kmprig
