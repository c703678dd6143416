// Helpers shared by the tun device and route tests: an owner that records what the tun
// device and the route monitor ask of it, a packet builder, builders of the
// gateway's configuration attributes, readers of the kernel's view (routes,
// addresses) through iproute2 and of the IPv6 firewall, and a snapshot of
// the host state a test must give back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bigendian.h"
#include "foundation/tests/dsio_test_util.h"
#include "foundation/tlv.h"
#include "ipsec/tun_adapter.h"
#include "session/tunnel_owner.h"
#include "tests/support/file_text.h"
#include "tests/support/host_sandbox.h"

namespace qxtest {

// The event loop's clock replaced by LoopClock for the life of a fixture;
// declare it before the DsIoDispatcher, which reads the clock.
struct TestLoopClock {
    TestLoopClock() {
        LoopClock::now = 1000;
        DsIoSetClockForTesting(&LoopClock::read);
    }
    ~TestLoopClock() { DsIoSetClockForTesting(nullptr); }
};

class RecordingOwner : public TunnelOwner {
public:
    unsigned int mtu = 1500;
    std::vector<std::pair<int, TLVMessage>> sent;
    std::vector<QxDisconnectReason> reasons;
    // Runs inside disconnect (for instance to delete the caller).
    std::function<void()> onDisconnect;

    unsigned int getMtuToVrx() override { return mtu; }
    bool sendKmpMessage(int type, const TLVMessage& msg) override {
        sent.emplace_back(type, msg);
        return true;
    }
    bool disconnect(QxDisconnectReason reason) override {
        reasons.push_back(reason);
        if (onDisconnect) onDisconnect();
        return true;
    }
};

inline uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// An IPv4 address attribute (4 bytes, network order).
inline void addAddr(TLVMessage& m, unsigned short attr, const char* text) {
    uint32_t a = ip(text);
    m.addValue(attr, 4, reinterpret_cast<unsigned char*>(&a));
}

// A route attribute: destination and mask (8 bytes, network order).
inline void addRoute(TLVMessage& m, unsigned short attr, const char* dest, const char* mask) {
    uint32_t r[2] = {ip(dest), ip(mask)};
    m.addValue(attr, 8, reinterpret_cast<unsigned char*>(r));
}

// The tun device's callback: keeps a copy of every packet.
class RecordingCallback : public IpsecTunAdapterCallback {
public:
    std::vector<std::vector<unsigned char>> packets;
    int flushes = 0;
    bool result = true;
    // Runs inside receiveFromTun (for instance to delete the device).
    std::function<void()> onPacket;

    bool receiveFromTun(TLVBuffer& packet, bool) override {
        packets.emplace_back(packet.data(), packet.data() + packet.size());
        if (onPacket) onPacket();
        return result;
    }
    void flush() override { ++flushes; }
    // IPv4 packets to this destination.
    int countTo(const char* dst) const {
        int n = 0;
        uint32_t d = ip(dst);
        for (const auto& p : packets)
            if (p.size() >= 20 && memcmp(&p[16], &d, 4) == 0) ++n;
        return n;
    }
};

inline uint16_t ipChecksum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += DSGetBE16(p + i);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP datagram (no UDP checksum) of `total` bytes in all.
inline std::vector<unsigned char> udpPacket(const char* src, const char* dst, uint16_t dport,
                                            size_t total, unsigned char fill = 0x5a) {
    unsigned char h[28] = {};
    h[0] = 0x45;
    DSPutBE16(&h[2], static_cast<uint16_t>(total));
    h[8] = 64;
    h[9] = 17;
    uint32_t s = ip(src), d = ip(dst);
    memcpy(&h[12], &s, 4);
    memcpy(&h[16], &d, 4);
    DSPutBE16(&h[10], ipChecksum(h, 20));
    DSPutBE16(&h[20], 40000);
    DSPutBE16(&h[22], dport);
    DSPutBE16(&h[24], static_cast<uint16_t>(total - 20));
    std::vector<unsigned char> p(h, h + (total < 28 ? total : 28));
    p.resize(total, fill);
    return p;
}

// The gateway's configuration: client address and mask, one DNS server,
// and the tunnel MTU when mtu is not 0.
inline TLVMessage configMessage(const char* client, const char* mask, unsigned mtu) {
    TLVMessage m;
    m.addGroup(1);
    uint32_t a = ip(client), k = ip(mask);
    m.addValue(1, 4, reinterpret_cast<unsigned char*>(&a));
    m.addValue(2, 4, reinterpret_cast<unsigned char*>(&k));
    m.addGroup(2);
    uint32_t dns = ip("10.9.0.53");
    m.addValue(1, 4, reinterpret_cast<unsigned char*>(&dns));
    m.addString(2, "corp.test");
    if (mtu) {
        m.addGroup(6);
        m.addInt32(2, mtu);
    }
    return m;
}

// The main table as iproute2 sees it: one "dst gateway dev metric" line
// per route, sorted; with attributes, each line goes on with the route's
// type, protocol, scope, preferred source and flags.
inline std::vector<std::string> kernelRoutes(bool attributes = false) {
    std::string out = HostSandbox::capture(
        std::string("/usr/sbin/ip -j route show table main | /usr/bin/python3 -c '"
                    "import json,sys\n"
                    "for r in json.load(sys.stdin):\n"
                    "    a = [r[\"dst\"], r.get(\"gateway\", \"-\"), r.get(\"dev\", \"-\"), r.get(\"metric\", 0)]\n"
                    "    if sys.argv[1] == \"1\":\n"
                    "        a += [r.get(\"type\", \"unicast\"), \"proto\", r.get(\"protocol\", \"-\"), \"scope\",\n"
                    "              r.get(\"scope\", \"-\"), \"src\", r.get(\"prefsrc\", \"-\"), r.get(\"flags\", [])]\n"
                    "    print(*a)' ") +
        (attributes ? "1" : "0"));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline bool hasRoute(const std::string& line) {
    std::vector<std::string> r = kernelRoutes();
    return std::find(r.begin(), r.end(), line) != r.end();
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The client's rules ("qx_client") of the IPv6 filter table, one line each.
inline std::string firewallRules() {
    return HostSandbox::capture("/usr/sbin/ip6tables-save -t filter | /usr/bin/grep qx_client");
}

// What a test must give back to the host: the main table (attributes
// included), the resolver file and the hosts file.
struct HostState {
    std::vector<std::string> routes;
    std::string resolv, hosts;
};

inline HostState captureHostState() {
    return {kernelRoutes(true), readFile("/etc/resolv.conf"), readFile("/etc/hosts")};
}

// Expects the host as it was captured.
inline void expectHostGivenBack(const HostState& before) {
    EXPECT_EQ(join(before.routes), join(kernelRoutes(true)));
    EXPECT_EQ(before.resolv, readFile("/etc/resolv.conf"));
    EXPECT_EQ(before.hosts, readFile("/etc/hosts"));
}

}  // namespace qxtest
