// What the ipsec fuzz targets share: a check that stops the run, a tun
// device that takes every packet, and an event loop on a clock that stands
// still, whose passes never wait. One per process, made at the first input
// and never destroyed (libFuzzer runs inputs until the process ends).
#pragma once

#include "foundation/dsio.h"
#include "ipsec/tests/rig_parts.h"
#include "ipsec/tun_adapter.h"

// Ends the run (a crash libFuzzer reports) when `c` does not hold.
#define FUZZ_CHECK(c)         \
    do {                      \
        if (!(c))             \
            __builtin_trap(); \
    } while (0)

namespace ipsecfuzz {

struct NullTun : IpsecTunAdapter {
    bool sendToTun(TLVBuffer&) override { return true; }
};

// The loop on a clock that stays at 1000 seconds.
class FuzzLoop {
public:
    FuzzLoop() {
        DsIoSetClockForTesting([] { return DsIoTime(1000); });
        m_loop = new DsIoDispatcher();
        m_pass = new ipsectest::LoopPass();
    }
    // One pass that runs whatever is due without waiting.
    void pass() { m_pass->run(*m_loop); }

private:
    DsIoDispatcher* m_loop;
    ipsectest::LoopPass* m_pass;
};

}  // namespace ipsecfuzz
