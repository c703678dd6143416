// The route monitor's set-up and restore of a split tunnel next to bare
// ioctls, in the same run, inside a network namespace of the benchmark's
// own: over a table of 1000 system routes, RouteMonitorBase reads the
// table, adds 1000 include routes with the conflict check on (every system
// route is tested against every include, each add journaled before it is
// made), reads them back into the journal in one flush as the session does
// once its routes are in, and restores them all; the
// baseline adds and deletes the same 1000 routes with bare SIOCADDRT and
// SIOCDELRT. Ratio: time of the monitor over bare, at most 3.
//
// --smoke as the first argument: one pass of each case; the ratio is
// printed but not gated.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/dsio.h"
#include "session/netif.h"
#include "session/routemon.h"

#include "bench_run.h"
#include "host_bench.h"

namespace {

const char kBench[] = "route_bench";
const int kRoutes = 1000;
const double kTarget = 3.0;

uint32_t addr(const char* a) {
    in_addr v{};
    inet_pton(AF_INET, a, &v);
    return v.s_addr;
}

// The include routes: 172.16.0.0/24, 172.16.1.0/24, ... (no system route
// lies inside them).
uint32_t include(int i) {
    unsigned char b[4] = {172, static_cast<unsigned char>(16 + i / 256),
                          static_cast<unsigned char>(i % 256), 0};
    uint32_t a;
    memcpy(&a, b, 4);
    return a;
}

const uint32_t kMask24 = addr("255.255.255.0");
const uint32_t kTunnel = addr("10.9.0.2");

void BM_Monitor(benchmark::State& st) {
    BenchOwner owner;
    for (auto _ : st) {
        RouteMonitorBase m(&owner);
        if (m.init(addr("198.18.0.1")) != 0) {
            st.SkipWithError("init failed");
            break;
        }
        m.setTunnelAddr(kTunnel);
        m.checkRouteConflicts(true);
        for (int i = 0; i < kRoutes; ++i)
            if (m.addRoute(include(i), kMask24, kTunnel, m.getQxMetric(), 0, nullptr) != 0) {
                st.SkipWithError("addRoute failed");
                return;
            }
        // As the session does once the configuration's routes are in: the
        // read-back of all of them into the journal.
        m.flushJournal();
        m.restoreRoutes();
    }
}

void BM_Bare(benchmark::State& st) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char dev[IFNAMSIZ + 1];
    struct rtentry rt;
    for (auto _ : st) {
        for (unsigned long request : {SIOCADDRT, SIOCDELRT})
            for (int i = 0; i < kRoutes; ++i) {
                NetifFillRoute(&rt, dev, include(i), kMask24, kTunnel, 2, nullptr);
                if (ioctl(fd, request, &rt) != 0) {
                    st.SkipWithError("bare ioctl failed");
                    close(fd);
                    return;
                }
            }
    }
    close(fd);
}

// A "physical" veth with a default route, a tun holding the tunnel address,
// and 1000 system routes via the physical gateway.
bool setUp(std::string* why) {
    if (!runAll({"/usr/sbin/ip link add phy0 type veth peer name phy0p",
                 "/usr/sbin/ip addr add 198.18.0.2/24 dev phy0", "/usr/sbin/ip link set phy0 up",
                 "/usr/sbin/ip link set phy0p up",
                 "/usr/sbin/ip route add default via 198.18.0.1 dev phy0",
                 "/usr/sbin/ip tuntap add dev qxb0 mode tun",
                 "/usr/sbin/ip addr add 10.9.0.2/32 dev qxb0", "/usr/sbin/ip link set qxb0 up"})) {
        *why = "cannot build the interfaces";
        return false;
    }
    FILE* ip = popen("/usr/sbin/ip -batch -", "w");
    if (!ip) {
        *why = "cannot run ip";
        return false;
    }
    for (int i = 0; i < kRoutes; ++i)
        fprintf(ip, "route add 10.%d.%d.0/24 via 198.18.0.1 metric %d\n", i / 250, i % 250, i % 7);
    if (pclose(ip) != 0) {
        *why = "cannot add the system routes";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run(kBench, argc, argv, {0.3, 5, true});
    std::string why;
    if (!enterPrivateNetns(&why) || !setUp(&why))
        return skipBench(kBench, why, run.smoke());
    DsIoDispatcher loop;

    for (auto* b : {benchmark::RegisterBenchmark("monitor_1000", BM_Monitor),
                    benchmark::RegisterBenchmark("bare_1000", BM_Bare)}) {
        b->Unit(benchmark::kMillisecond)->UseRealTime();
        if (run.smoke())
            b->Iterations(1);
    }
    if (!run.execute())
        return 1;
    const qxbench::CaseResult* ours = run.find("monitor_1000");
    const qxbench::CaseResult* bare = run.find("bare_1000");
    if (ours && bare && bare->bestSeconds > 0)
        run.gate("setup_restore_1000", ours->bestSeconds / bare->bestSeconds, "<=", kTarget);
    return run.finish();
}
