// The per-packet path of the byte buffer, the TLV encoding and the exchange
// framing, next to the bare cost of copying the same 1400 bytes, measured in
// the same run.
//
// Every allocation of the process (malloc and friends, which operator new
// reaches too) is counted; each benchmark reports the allocations per packet
// of its timed loop, which starts warm. After the run each path's time is
// reported as a multiple of the 1400-byte copy (lower is better), and the
// binary fails when a warm per-packet path allocated.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/dsipc.h"
#include "foundation/bigendian.h"
#include "foundation/tlv.h"

#include "alloc_counter.h"
#include "bench_run.h"

namespace {

constexpr unsigned int kPacket = 1400;
constexpr unsigned int kDataMessageType = 300;

std::vector<unsigned char> packetBytes() {
    std::vector<unsigned char> p(kPacket);
    for (unsigned int i = 0; i < kPacket; ++i)
        p[i] = static_cast<unsigned char>(i * 31);
    p[0] = 0x45;
    return p;
}

void report(benchmark::State& state, unsigned long allocs) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// Baseline: copying the packet once.
void BM_Copy1400(benchmark::State& state) {
    std::vector<unsigned char> src = packetBytes(), dst(kPacket);
    unsigned long before = g_allocs.load();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kPacket);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, g_allocs.load() - before);
}

// Puts the data message's TLV headers (group 1, attribute 1) in front of
// the packet.
void prependTlvHeaders(TLVBuffer& pkt) {
    unsigned int len = pkt.size();
    pkt.prepend(nullptr, 12);
    unsigned char* p = pkt.data();
    DSPutBE16(p, 1);
    DSPutBE32(p + 2, len + 6);
    DSPutBE16(p + 6, 1);
    DSPutBE32(p + 8, len);
}

// The buffer operations of one packet: TLV headers and frame header put in
// front, the frame appended to the receiver's buffer, the receiver drops it
// from the front, the sender drops the headers again.
void BM_BufferPacketPath(benchmark::State& state) {
    std::vector<unsigned char> bytes = packetBytes();
    TLVBuffer pkt, rx;
    pkt.append(bytes.data(), kPacket);
    rx.reserve(4 * kPacket);
    unsigned char header[kDsIpcFrameHeaderSize] = {};
    unsigned long before = g_allocs.load();
    for (auto _ : state) {
        prependTlvHeaders(pkt);
        DSPutBE32(header + 16, pkt.size());
        pkt.prepend(header, kDsIpcFrameHeaderSize);
        rx.append(pkt);
        rx.ltrim(pkt.size());
        pkt.ltrim(kDsIpcFrameHeaderSize + 12);
        benchmark::DoNotOptimize(rx.data());
    }
    report(state, g_allocs.load() - before);
}

// A connection whose transport is the peer's receive buffer: each frame
// sent is appended there and dispatched at once, as the loopback transport
// would after its read.
class LoopConnection : public DsIpcConnection {
public:
    DsIpcConnection* peer = nullptr;
    bool send(TLVBuffer& frame) override {
        m_rx.append(frame);
        while (unsigned int used = peer->dispatchMessage(m_rx.data(), m_rx.size()))
            m_rx.ltrim(used);
        return true;
    }

private:
    TLVBuffer m_rx;
};

class ReadingExchange : public DsIpcExchange {
public:
    unsigned long bytes = 0;
    bool handleMessage(unsigned int, TLVBuffer const& payload) override {
        TLVMessage msg;
        if (!msg.setPacket(payload))
            return false;
        TLVAttr const* a = msg.firstValue(1, 1);
        bytes += msg.getLength(a);
        return true;
    }
};

// The whole framing path of a data message: sent on an exchange (frame
// header in front of a private copy), received into the peer's buffer,
// dispatched as a view, parsed and read in place.
void BM_ExchangePacketPath(benchmark::State& state) {
    std::vector<unsigned char> bytes = packetBytes();
    LoopConnection a, b;
    a.peer = &b;
    b.peer = &a;
    ReadingExchange sender, receiver;
    sender.initiate(&a);
    receiver.accept(&b, sender.getId());
    // The receiver's first reply teaches the sender its id.
    receiver.sendMessage(kDataMessageType, TLVBuffer());

    TLVBuffer pkt;
    pkt.append(bytes.data(), kPacket);
    prependTlvHeaders(pkt);
    for (int warm = 0; warm < 2; ++warm)
        sender.sendMessage(kDataMessageType, pkt);
    unsigned long before = g_allocs.load();
    for (auto _ : state)
        sender.sendMessage(kDataMessageType, pkt);
    report(state, g_allocs.load() - before);
    benchmark::DoNotOptimize(receiver.bytes);
}

// Building a data message that carries the packet, in a message that is
// reused from packet to packet.
void BM_BuildDataMessage(benchmark::State& state) {
    std::vector<unsigned char> bytes = packetBytes();
    TLVMessage msg;
    msg.addGroup(1);
    msg.addValue(1, kPacket, bytes.data());
    unsigned long before = g_allocs.load();
    for (auto _ : state) {
        msg.clear();
        msg.addGroup(1);
        msg.addValue(1, kPacket, bytes.data());
        benchmark::DoNotOptimize(msg.getPacket().data());
    }
    report(state, g_allocs.load() - before);
}

// Parsing a received data message (a view) and reading the packet in place.
void BM_ParseDataMessage(benchmark::State& state) {
    std::vector<unsigned char> bytes = packetBytes();
    TLVMessage built;
    built.addGroup(1);
    built.addValue(1, kPacket, bytes.data());
    std::vector<unsigned char> wire(built.getPacket().data(),
                                    built.getPacket().data() + built.getPacket().size());
    unsigned long before = g_allocs.load();
    for (auto _ : state) {
        TLVBuffer view(wire.data(), static_cast<unsigned int>(wire.size()));
        TLVMessage msg;
        bool ok = msg.setPacket(view);
        TLVAttr const* a = msg.firstValue(1, 1);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(msg.getLength(a));
    }
    report(state, g_allocs.load() - before);
}

BENCHMARK(BM_Copy1400);
BENCHMARK(BM_BufferPacketPath);
BENCHMARK(BM_ExchangePacketPath);
BENCHMARK(BM_BuildDataMessage);
BENCHMARK(BM_ParseDataMessage);


}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run("tlv_bench", argc, argv, {0.2, 5, true});
    if (!run.execute()) return 1;
    const double copy = run.speed("BM_Copy1400");
    const struct {
        const char* name;
        const char* key;
    } paths[] = {{"buffer_path_in_copies", "BM_BufferPacketPath"},
                 {"exchange_path_in_copies", "BM_ExchangePacketPath"},
                 {"build_data_message_in_copies", "BM_BuildDataMessage"},
                 {"parse_data_message_in_copies", "BM_ParseDataMessage"}};
    for (const auto& p : paths) {
        const double speed = run.speed(p.key);
        if (copy > 0 && speed > 0) run.report(p.name, copy / speed);
    }
    run.checkAllocations("BM_", 0.0);
    return run.finish();
}
