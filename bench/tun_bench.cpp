// The tun device's packet paths next to bare system calls on the same
// device, in the same run, inside a network namespace of the benchmark's
// own:
//   read   the kernel routes K datagrams into the tun (not timed); the
//          timed part is AdapterBase::handleIo handing each packet to a
//          counting callback, against a bare read() loop on the same
//          descriptor;
//   write  sendToTun with one and with eight packets per buffer, against a
//          bare write() per packet (the packets go to a blackhole route).
// At 1400 and 64 bytes. Every allocation of the process is counted; the
// adapter's paths must make none. Ratios: packets per second of the
// adapter over bare, at least 0.9 each.
//
// --smoke as the first argument: a short run of every case; allocation
// checks enforced, ratios printed but not gated.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bigendian.h"
#include "foundation/dsio.h"
#include "foundation/tlv.h"
#include "session/adapter.h"

#include "alloc_counter.h"
#include "bench_run.h"
#include "host_bench.h"

namespace {

const char kBench[] = "tun_bench";
const int kBurst = 256;  // datagrams queued on the device per read iteration
const double kTarget = 0.9;

class CountingCallback : public IpsecTunAdapterCallback {
public:
    unsigned long packets = 0;
    unsigned long bytes = 0;
    bool receiveFromTun(TLVBuffer& packet, bool) override {
        ++packets;
        bytes += packet.size();
        return true;
    }
};

struct Rig {
    BenchOwner owner;
    CountingCallback callback;
    AdapterBase* adapter = nullptr;
    int feed = -1;
};
Rig* g_rig;

uint32_t addr(const char* a) {
    in_addr v{};
    inet_pton(AF_INET, a, &v);
    return v.s_addr;
}

// UDP datagrams of `size` bytes in all, each routed into the tun.
bool feed(size_t size, int count) {
    static char payload[2048];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr("10.99.0.5");
    to.sin_port = htons(9);
    for (int i = 0; i < count; ++i)
        if (sendto(g_rig->feed, payload, size - 28, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return false;
    return true;
}

// An IPv4 UDP packet toward the blackhole route.
std::vector<unsigned char> packet(size_t size) {
    unsigned char h[28] = {};
    h[0] = 0x45;
    DSPutBE16(&h[2], static_cast<uint16_t>(size));
    h[8] = 64;
    h[9] = 17;
    uint32_t s = addr("10.99.0.7"), d = addr("10.98.0.5");
    memcpy(&h[12], &s, 4);
    memcpy(&h[16], &d, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += DSGetBE16(&h[i]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    DSPutBE16(&h[10], static_cast<uint16_t>(~sum));
    DSPutBE16(&h[22], 9);
    DSPutBE16(&h[24], static_cast<uint16_t>(size - 20));
    std::vector<unsigned char> p(h, h + 28);
    p.resize(size, 0x5a);
    return p;
}

void report(benchmark::State& st, unsigned long packets, unsigned long allocs, size_t size) {
    st.SetBytesProcessed(static_cast<int64_t>(packets * size));
    st.counters["allocs_per_packet"] =
        packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0;
}

void BM_Read(benchmark::State& st, size_t size, bool bare) {
    static unsigned char buf[65536];
    AdapterBase* a = g_rig->adapter;
    unsigned long packets = 0, allocs = 0;
    for (auto _ : st) {
        if (!feed(size, kBurst)) {
            st.SkipWithError("feeding the tun failed");
            break;
        }
        const unsigned long before = g_allocs.load(), start = g_rig->callback.packets;
        auto t0 = std::chrono::steady_clock::now();
        unsigned long got = 0;
        if (bare) {
            while (read(a->getFd(), buf, sizeof buf) > 0) ++got;
        } else {
            // As the loop would: handleIo while the device has packets
            // (its last call ends on EAGAIN, as the bare loop does).
            while (g_rig->callback.packets - start < static_cast<unsigned long>(kBurst)) {
                unsigned long was = g_rig->callback.packets;
                a->handleIo(a->getIoHandle());
                if (g_rig->callback.packets == was) break;
            }
            got = g_rig->callback.packets - start;
        }
        auto t1 = std::chrono::steady_clock::now();
        allocs += g_allocs.load() - before;
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (got != static_cast<unsigned long>(kBurst)) {
            st.SkipWithError("the tun did not deliver every datagram");
            break;
        }
        packets += got;
    }
    report(st, packets, allocs, size);
}

void BM_Write(benchmark::State& st, size_t size, int perBuffer) {
    std::vector<unsigned char> bytes;
    const std::vector<unsigned char> one = packet(size);
    for (int i = 0; i < (perBuffer ? perBuffer : 1); ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    TLVBuffer buffer(bytes.data(), static_cast<unsigned>(bytes.size()));
    AdapterBase* a = g_rig->adapter;
    const unsigned long before = g_allocs.load();
    for (auto _ : st) {
        bool ok = perBuffer ? a->sendToTun(buffer)
                            : write(a->getFd(), one.data(), size) == static_cast<ssize_t>(size);
        if (!ok) {
            st.SkipWithError("writing to the tun failed");
            break;
        }
    }
    const unsigned long packets = st.iterations() * static_cast<unsigned long>(perBuffer ? perBuffer : 1);
    report(st, packets, g_allocs.load() - before, size);
}

bool setUp(std::string* why) {
    if (!runAll({"/usr/sbin/sysctl -qw net.ipv6.conf.default.disable_ipv6=1"})) {
        *why = "cannot turn IPv6 off in the namespace";
        return false;
    }
    static DsIoDispatcher loop;  // configure registers the device with it
    g_rig = new Rig;
    g_rig->adapter = new AdapterBase(&g_rig->owner);
    g_rig->adapter->setAdapterCallback(&g_rig->callback);
    if (!g_rig->adapter->open()) {
        *why = "cannot open /dev/net/tun";
        return false;
    }
    TLVMessage cfg;
    uint32_t a = addr("10.9.0.2"), m = addr("255.255.255.0"), dns = addr("10.9.0.53");
    cfg.addGroup(1);
    cfg.addValue(1, 4, reinterpret_cast<unsigned char*>(&a));
    cfg.addValue(2, 4, reinterpret_cast<unsigned char*>(&m));
    cfg.addGroup(2);
    cfg.addValue(1, 4, reinterpret_cast<unsigned char*>(&dns));
    if (!g_rig->adapter->configure(cfg)) {
        *why = "cannot configure the tun";
        return false;
    }
    const std::string dev = g_rig->adapter->getInterfaceName();
    if (!runAll({"/usr/sbin/ip link set " + dev + " txqueuelen 10000",
                 "/usr/sbin/ip route add 10.99.0.0/24 dev " + dev,
                 "/usr/sbin/ip route add blackhole 10.98.0.0/16"})) {
        *why = "cannot route into the tun";
        return false;
    }
    g_rig->feed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    setsockopt(g_rig->feed, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return g_rig->feed >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run(kBench, argc, argv, {0.2, 6, true});
    std::string why;
    if (!enterPrivateNetns(&why) || !setUp(&why))
        return skipBench(kBench, why, run.smoke());

    // Long enough in the smoke run too that a start-up allocation does not
    // count as one per packet.
    const double minTime = run.smoke() ? 0.02 : 0.2;
    for (size_t size : {1400, 64}) {
        const std::string s = std::to_string(size);
        benchmark::RegisterBenchmark(("read_" + s).c_str(), BM_Read, size, false)
            ->UseManualTime()->MinTime(minTime);
        benchmark::RegisterBenchmark(("bare_read_" + s).c_str(), BM_Read, size, true)
            ->UseManualTime()->MinTime(minTime);
        for (int per : {1, 8})
            benchmark::RegisterBenchmark(("write" + std::to_string(per) + "_" + s).c_str(),
                                         BM_Write, size, per)
                ->UseRealTime()->MinTime(minTime);
        benchmark::RegisterBenchmark(("bare_write_" + s).c_str(), BM_Write, size, 0)
            ->UseRealTime()->MinTime(minTime);
    }
    if (!run.execute())
        return 1;
    for (const char* size : {"1400", "64"}) {
        const std::string s = size;
        run.speedRatio("read_" + s, "read_" + s, "bare_read_" + s, ">=", kTarget);
        run.speedRatio("write1_" + s, "write1_" + s, "bare_write_" + s, ">=", kTarget);
        run.speedRatio("write8_" + s, "write8_" + s, "bare_write_" + s, ">=", kTarget);
    }
    run.checkAllocations("read_", 0);
    run.checkAllocations("write", 0);
    return run.finish();
}
