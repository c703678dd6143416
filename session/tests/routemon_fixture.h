// The fixture of the route monitor's root tests: a host sandbox, the loop
// on its test clock, a recording owner, and a tun interface that holds the
// tunnel address as the adapter leaves it.
#pragma once

#include <memory>

#include "session/routemon.h"
#include "session/tests/tunnel_test_util.h"

namespace qxtest {

const char kServer[] = "203.0.113.10";
const char kTunnel[] = "10.9.0.2";

class RouteMonitorFixture : public ::testing::Test {
protected:
    void SetUp() override { QX_ENTER_SANDBOX(sandbox); }
    void TearDown() override { monitor.reset(); }

    static void addTunnelDevice() {
        ASSERT_EQ(HostSandbox::run("/usr/sbin/ip tuntap add dev qxt0 mode tun && "
                                   "/usr/sbin/ip addr add 10.9.0.2/32 dev qxt0 && "
                                   "/usr/sbin/ip link set qxt0 up"),
                  0);
    }
    // One pass of the poll, on the test clock.
    void tick() {
        LoopClock::now += RouteMonitorBase::kPollSeconds;
        loop.dispatchEvent();
    }

    HostSandbox sandbox;
    CapturedLog log;
    TestLoopClock clock;
    DsIoDispatcher loop;
    RecordingOwner owner;
    std::unique_ptr<RouteMonitorBase> monitor;
};

}  // namespace qxtest
