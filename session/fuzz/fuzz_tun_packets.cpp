// Packets that cross the tun device, from any bytes: the write path's walk
// over back-to-back packets (what a gateway sends) and the read path's
// checks (what the kernel hands over). Nothing is read outside the bytes,
// the walk always ends, and only whole IPv4 packets get through.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/bigendian.h"
#include "foundation/packet.h"
#include "session/adapter.h"
#include "session/ipv4_packet.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

class Sink : public IpsecTunAdapterCallback {
public:
    size_t expected = 0;
    unsigned passed = 0;
    bool receiveFromTun(TLVBuffer& packet, bool) override {
        check(packet.size() == expected);
        check(packet.data()[0] >> 4 == 4);
        check(DSGetBE16(packet.data() + 2) == packet.size());
        ++passed;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t seen = 0;
    unsigned count = 0;
    Ipv4WalkResult r = walkIpv4Packets(data, size, [&](const unsigned char* p, unsigned len) {
        check(p == data + seen);
        check(len >= 20 && seen + len <= size);
        check(p[0] >> 4 == 4 && DSGetBE16(p + 2) == len);
        if (++count % 7 == 0)
            return false;  // a sink that fails now and then
        seen += len;
        return true;
    });
    check(r.offset == seen);
    check(r.writeFailed || r.verdict != kIpv4Ok || seen == size);

    static AdapterBase* adapter = new AdapterBase(nullptr);
    static Sink sink;
    adapter->setAdapterCallback(&sink);
    const uint32_t bad = adapter->badPackets(), read = adapter->packetsRead();
    sink.expected = size < AdapterBase::kReadBufferSize ? size : AdapterBase::kReadBufferSize;
    sink.passed = 0;
    std::vector<char> copy(data, data + size);
    adapter->hookSendToGw(copy.data(), static_cast<int>(copy.size()));
    check(adapter->packetsRead() - read == sink.passed);
    check(adapter->badPackets() - bad + sink.passed == (size > 0 ? 1u : 0u));
    return 0;
}
