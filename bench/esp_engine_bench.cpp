// The ESP engine's two per-packet paths at 1400 bytes, AES-128-CBC with
// HMAC-SHA1-96, each next to a baseline measured in the same run,
// interleaved with it:
//   tun_to_udp  tun device -> receiveFromTun -> encapsulate -> UDP to a
//               loopback sink, flushed at the end of each read burst of 32
//               (one segmented send per run of equal sizes, else sendmmsg);
//               baseline: the codec plus one sendto per packet.
//   udp_to_tun  40 datagrams waiting on the socket -> one readiness at a
//               time (recvmmsg, at most 10 datagrams) -> dispatchUdp ->
//               decapsulate -> tun; baseline: one recvfrom per datagram
//               plus the codec. The peer sends them as one with UDP
//               segmentation, as a GSO-capable gateway (or a NIC that
//               coalesces) delivers them: the engine's socket takes them in
//               one piece (UDP_GRO), the baseline's gets them one by one.
//               udp_to_tun_single (reported, not held to a target) has the
//               peer send them one by one.
// The sink's draining and the queuing of datagrams are not timed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "ipsec/qx_engine.h"
#include "ipsec/tests/segmented_send.h"
#include "ipsec/tests/test_sa.h"
#include "ipsec/udp_socket.h"

#include "alloc_counter.h"
#include "recording_reporter.h"

namespace {

const unsigned kInner = 1400;
const int kBurst = 32;   // packets per tun read burst
const int kQueued = 40;  // datagrams waiting on the socket per round (one segmented send)
const double kTarget = 1.10;
const int kSocketBuffer = 4 << 20;

struct Case {
    const char* name;
    const char* engine;
    const char* baseline;
    bool gated;
};
const Case kCases[] = {
    {"tun_to_udp", "BM_EngineTunToUdp", "BM_CodecSendto", true},
    {"udp_to_tun", "BM_EngineUdpToTun", "BM_RecvfromDecapsulate", true},
    {"udp_to_tun_single", "BM_EngineUdpToTunSingly", "BM_RecvfromDecapsulateSingly", false},
};

sockaddr_in loopbackAny() {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::vector<uint8_t> innerPacket() {
    std::vector<uint8_t> p(kInner);
    for (unsigned i = 0; i < kInner; ++i)
        p[i] = static_cast<uint8_t>(i * 7 + 3);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(kInner >> 8);
    p[3] = static_cast<uint8_t>(kInner);
    return p;
}

// A UDP socket on 127.0.0.1 with room for many datagrams.
struct Socket {
    Socket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopbackAny();
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    ~Socket() { close(fd); }
    // Reads whatever is waiting.
    void drain() {
        static uint8_t bufs[kBurst][2048];
        static iovec iov[kBurst];
        static mmsghdr msgs[kBurst];
        for (int i = 0; i < kBurst; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = mmsghdr();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (recvmmsg(fd, msgs, kBurst, MSG_DONTWAIT, nullptr) > 0) {
        }
    }
    int fd;
    sockaddr_in addr = {};
};

// The gateway's side: fresh ESP datagrams for a receiver, queued with one
// sendmmsg.
struct Sender {
    Sender(uint32_t spi)
        : sa(kIpsecOutbound, loopbackSaParams(loopbackAny()), spi, kTestKeys, nullptr) {
        const std::vector<uint8_t> inner = innerPacket();
        for (int i = 0; i < kQueued; ++i) {
            datagrams[i].resize(IpsecQxSA::kEspBufferSize);
            std::memcpy(plain[i], inner.data(), kInner);
        }
    }
    void queue(const sockaddr_in& to, bool segmented) {
        mmsghdr msgs[kQueued];
        iovec iov[kQueued];
        for (int i = 0; i < kQueued; ++i) {
            size_t n = sa.encapsulate(datagrams[i].data(), plain[i], kInner);
            iov[i] = {datagrams[i].data(), n};
            msgs[i] = mmsghdr();
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        if (segmented) {
            sendSegmented(sock.fd, to, iov, kQueued);
            return;
        }
        int sent = 0;
        while (sent < kQueued) {
            int n = sendmmsg(sock.fd, msgs + sent, kQueued - sent, 0);
            if (n <= 0)
                break;
            sent += n;
        }
    }
    Socket sock;
    IpsecQxSA sa;
    uint8_t plain[kQueued][kInner];
    std::vector<uint8_t> datagrams[kQueued];
};

struct NullCallback : IpsecEngineCallback {
    bool handleIpsecEvent(uint32_t, IpsecEngineEvent, TLVBuffer&) override { return true; }
};

// A tun device that only counts what it is given.
struct CountingTun : IpsecTunAdapter {
    bool sendToTun(TLVBuffer& p) override {
        ++count;
        benchmark::DoNotOptimize(p.data());
        return true;
    }
    size_t count = 0;
};

void report(benchmark::State& state, unsigned long allocs, int perIteration) {
    const double packets = static_cast<double>(state.iterations()) * perIteration;
    state.SetBytesProcessed(static_cast<int64_t>(packets * kInner));
    state.counters["allocs_per_packet"] = static_cast<double>(allocs) / packets;
}

// An engine with installed SAs whose peer is `remote`.
IpsecQxEngine* newEngine(IpsecEngineCallback* cb, IpsecTunAdapter* tun, const sockaddr_in& remote,
                         uint32_t* spiIn) {
    auto* engine = new IpsecQxEngine(cb);
    engine->setTunAdapter(tun);
    IpsecSaParams p = loopbackSaParams(remote);
    engine->addSpdEntry(1, nullptr, 0, p);
    *spiIn = engine->reserveSpi(nullptr);
    engine->addSadEntry(1, p, *spiIn, kTestKeys, htonl(0x1234), kTestKeys);
    return engine;
}

// Bursts of kBurst packets to the sink, after a warm-up; the sink is
// drained between bursts, untimed.
template <class Burst>
void measureSends(benchmark::State& state, Burst burst, Socket& sink) {
    for (int warm = 0; warm < 4; ++warm) {
        burst();
        sink.drain();
    }
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        burst();
        state.PauseTiming();
        sink.drain();
        state.ResumeTiming();
    }
    report(state, g_allocs.load() - before, kBurst);
}

void BM_EngineTunToUdp(benchmark::State& state) {
    Socket sink;
    NullCallback cb;
    CountingTun tun;
    uint32_t spiIn;
    IpsecQxEngine* engine = newEngine(&cb, &tun, sink.addr, &spiIn);
    // The device reads into its own buffer and hands a view of it on.
    const std::vector<uint8_t> inner = innerPacket();
    TLVBuffer view(inner.data(), kInner);
    auto burst = [&] {
        for (int i = 0; i < kBurst; ++i)
            tun.receiveFromTun(view);
        tun.flushToCallback();
    };
    measureSends(state, burst, sink);
    if (engine->udpSocket()->sendErrors())
        state.SkipWithError("datagrams were lost");
    delete engine;
}

void BM_CodecSendto(benchmark::State& state) {
    Socket sink, out;
    IpsecQxSA sa(kIpsecOutbound, loopbackSaParams(sink.addr), htonl(0x1234), kTestKeys, nullptr);
    const std::vector<uint8_t> inner = innerPacket();
    uint8_t esp[2048];
    auto burst = [&] {
        for (int i = 0; i < kBurst; ++i) {
            size_t n = sa.encapsulate(esp, inner.data(), kInner);
            sendto(out.fd, esp, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sink.addr),
                   sizeof sink.addr);
        }
    };
    measureSends(state, burst, sink);
}

void engineUdpToTun(benchmark::State& state, bool segmented) {
    NullCallback cb;
    CountingTun tun;
    uint32_t spiIn;
    Socket peerSocket;
    IpsecQxEngine* engine = newEngine(&cb, &tun, peerSocket.addr, &spiIn);
    IpsecUdpSocket* sock = engine->udpSocket();
    setsockopt(sock->sock(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    Sender sender(spiIn);
    bool lost = false;
    // One readiness at a time, as the loop would call it, until all came.
    auto drain = [&] {
        const size_t want = tun.count + kQueued;
        while (tun.count < want) {
            const size_t had = tun.count;
            IpsecUdpSocket::handleSocketIo(sock);
            if (tun.count == had) {
                lost = true;
                break;
            }
        }
    };
    for (int warm = 0; warm < 4; ++warm) {
        sender.queue(sock->addr(), segmented);
        drain();
    }
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        state.PauseTiming();
        sender.queue(sock->addr(), segmented);
        state.ResumeTiming();
        drain();
    }
    report(state, g_allocs.load() - before, kQueued);
    if (lost)
        state.SkipWithError("datagrams were lost");
    delete engine;
}

void recvfromDecapsulate(benchmark::State& state, bool segmented) {
    Socket in;
    CountingTun tun;
    const uint32_t spi = htonl(0x4321);
    // Decapsulates exactly as an inbound SA does, without the SPI table.
    IpsecQxSA sa(kIpsecOutbound, loopbackSaParams(loopbackAny()), spi, kTestKeys, nullptr);
    Sender sender(spi);
    TLVBuffer buf;
    bool lost = false;
    auto drain = [&] {
        for (int i = 0; i < kQueued; ++i) {
            buf.resize(0);
            buf.reserve(IpsecUdpSocket::kRoom);
            sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(in.fd, buf.data(), buf.capacity(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                lost = true;
                break;
            }
            buf.resize(static_cast<unsigned>(n));
            if (sa.decapsulate(buf))
                tun.sendToTun(buf);
        }
    };
    for (int warm = 0; warm < 4; ++warm) {
        sender.queue(in.addr, segmented);
        drain();
    }
    const unsigned long before = g_allocs.load();
    for (auto _ : state) {
        state.PauseTiming();
        sender.queue(in.addr, segmented);
        state.ResumeTiming();
        drain();
    }
    report(state, g_allocs.load() - before, kQueued);
    if (lost)
        state.SkipWithError("datagrams were lost");
}

void BM_EngineUdpToTun(benchmark::State& state) {
    engineUdpToTun(state, true);
}
void BM_EngineUdpToTunSingly(benchmark::State& state) {
    engineUdpToTun(state, false);
}
void BM_RecvfromDecapsulate(benchmark::State& state) {
    recvfromDecapsulate(state, true);
}
void BM_RecvfromDecapsulateSingly(benchmark::State& state) {
    recvfromDecapsulate(state, false);
}

// Best rates (as BestRateReporter) and the allocations of every run.
class Reporter : public BestRateReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            auto it = r.counters.find("allocs_per_packet");
            if (it != r.counters.end()) {
                double& worst = allocs[r.run_name.function_name];
                worst = std::max(worst, static_cast<double>(it->second));
            }
            if (r.error_occurred)
                errors.push_back(r.run_name.function_name + ": " + r.error_message);
        }
        BestRateReporter::ReportRuns(runs);
    }
    std::map<std::string, double> allocs;
    std::vector<std::string> errors;
};

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (smoke) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    DsIoDispatcher loop;  // the engine's socket registers with it
    const double minTime = smoke ? 0.05 : 0.5;
    const int reps = smoke ? 1 : 7;
    for (auto fn : {std::make_pair("BM_EngineTunToUdp", &BM_EngineTunToUdp),
                    std::make_pair("BM_CodecSendto", &BM_CodecSendto),
                    std::make_pair("BM_EngineUdpToTun", &BM_EngineUdpToTun),
                    std::make_pair("BM_RecvfromDecapsulate", &BM_RecvfromDecapsulate),
                    std::make_pair("BM_EngineUdpToTunSingly", &BM_EngineUdpToTunSingly),
                    std::make_pair("BM_RecvfromDecapsulateSingly", &BM_RecvfromDecapsulateSingly)})
        benchmark::RegisterBenchmark(fn.first, fn.second)
            ->MinTime(minTime)
            ->Repetitions(reps)
            ->UseRealTime();
    Reporter reporter;
    runInterleaved(argc, argv, &reporter);
    benchmark::Shutdown();

    bool runOk = reporter.errors.empty();
    for (const std::string& e : reporter.errors)
        std::printf("run failed: %s\n", e.c_str());
    bool allocOk = true;
    for (const auto& a : reporter.allocs) {
        // OpenSSL's generator reseeds now and then (a few allocations in
        // millions of IVs); anything per packet shows far above this.
        const bool engine = a.first.rfind("BM_Engine", 0) == 0;
        if (engine && a.second >= 0.001) {
            std::printf("allocation per packet: %s %g\n", a.first.c_str(), a.second);
            allocOk = false;
        }
    }
    bool ratiosOk = true;
    for (const Case& c : kCases) {
        const double ours = reporter.rates[c.engine], base = reporter.rates[c.baseline];
        if (ours <= 0 || base <= 0) {
            std::printf("missing case: %s\n", c.name);
            ratiosOk &= !c.gated;
            continue;
        }
        const double ratio = ours / base;
        std::printf("%s: engine %.0f pps, baseline %.0f pps\n", c.name, ours / kInner,
                    base / kInner);
        if (c.gated) {
            std::printf("RATIO esp_engine_bench %s %.3f >=%.2f\n", c.name, ratio, kTarget);
            ratiosOk &= ratio >= kTarget;
        } else {
            std::printf("%s: ratio %.3f (reported only)\n", c.name, ratio);
        }
    }
    const bool ok = runOk && allocOk && (smoke || ratiosOk);
    std::printf("esp_engine_bench: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
