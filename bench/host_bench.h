// Helpers of the benchmarks that change host state (tun devices, routes):
// the process moves into network and mount namespaces of its own (lo up,
// a private /run) before any thread starts, so everything the benchmark
// creates there vanishes with the process and the host's own network and
// /run are never touched.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "session/tunnel_owner.h"

// False, with the reason, when the process is not root or the kernel
// refuses a new namespace.
inline bool enterPrivateNetns(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNET | CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    // A private /run: what the route monitor journals there is the
    // benchmark's own.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qx-bench-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=4096k,mode=0755") != 0) {
        *why = std::string("a private /run: ") + strerror(errno);
        return false;
    }
    if (system("/usr/sbin/ip link set lo up") != 0) {
        *why = "cannot bring lo up in the private namespace";
        return false;
    }
    return true;
}

// The exit status of a benchmark that cannot run here: a smoke run passes
// with the printed reason, a full run fails (its ratios are missing).
inline int skipBench(const char* bench, const std::string& why, bool smoke) {
    std::printf("%s: skipped: %s\n", bench, why.c_str());
    return smoke ? 0 : 1;
}

// An owner for the tun device and the route monitor that asks nothing.
class BenchOwner : public TunnelOwner {
public:
    unsigned int getMtuToVrx() override { return 1500; }
    bool sendKmpMessage(int, const TLVMessage&) override { return true; }
    bool disconnect(QxDisconnectReason) override { return true; }
};

// Runs fixed commands of the benchmark's own in its namespace; false when
// one fails.
inline bool runAll(std::initializer_list<std::string> cmds) {
    for (const std::string& c : cmds)
        if (system(c.c_str()) != 0) {
            std::fprintf(stderr, "command failed: %s\n", c.c_str());
            return false;
        }
    return true;
}
