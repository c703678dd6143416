// HostSandbox: a private copy of the host's network and /etc for tests that
// change host state (tun devices, routes, resolver and hosts files, firewall
// rules). Nothing a test does inside it reaches the real host.
//
// Contract:
// - enter() is called from a test's SetUp on the test's main thread. The
//   first call in a process moves the whole process into a private mount
//   namespace with / made private (this needs a process without threads);
//   every call gives the calling thread a fresh network namespace with lo
//   up, and mounts a fresh overlay on /etc (lower: the host's /etc, upper:
//   a tmpfs owned by the sandbox), so each test starts from the host's
//   files and its changes vanish with it.
// - With Options::uplink a "physical" veth pair is added: phy0
//   198.18.0.2/24 here, its peer phy0p 198.18.0.1/24 in a peer network
//   namespace held by a child process, and a default route via 198.18.0.1
//   metric 0. peerRun() runs a command in the peer namespace.
// - With Options::privateRun (the default) a fresh tmpfs is mounted on
//   /run, so what a program keeps there (lock files, sockets, the route
//   journal) is the test's own and never the host's.
// - leave() (also run by the destructor) kills the peer child, unmounts the
//   overlay, /run and the tmpfs and removes the sandbox's directory. A
//   killed test leaves nothing either: the peer child dies with its parent
//   (PR_SET_PDEATHSIG), mounts live only in the private namespace, and the
//   directory is an empty mount point that leave() removes, or, after a
//   SIGKILL, an empty directory under $TMPDIR (/tmp when unset) that the
//   next run's enter() sweeps (only the sandbox's own name pattern, only
//   when empty, only when the process named in it is gone: the live
//   sandboxes of tests running beside look empty from outside their mount
//   namespace). Under the test command each row has a TMPDIR of its own,
//   which the command sweeps after a killed row.
// - Not thread-safe; one sandbox per test.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/require.h"

namespace qxtest {

class HostSandbox {
public:
    struct Options {
        bool uplink = true;
        // Size of the tmpfs that holds the overlay's upper layer and the
        // sandbox's scratch files; small values make ENOSPC reachable.
        unsigned upperKiB = 65536;
        bool privateRun = true;
    };

    HostSandbox() = default;
    ~HostSandbox() { leave(); }
    HostSandbox(const HostSandbox&) = delete;
    HostSandbox& operator=(const HostSandbox&) = delete;

    // False with a reason when the host cannot give a sandbox (not root,
    // namespaces or overlayfs refused). Use with QX_SKIP_UNLESS.
    bool enter(std::string* why);
    bool enter(const Options& options, std::string* why);
    void leave();

    // A scratch directory of the sandbox (on its tmpfs, removed by leave).
    const std::string& scratch() const { return m_scratch; }
    pid_t peerPid() const { return m_peer; }

    // Runs a shell command here (test code only: fixed commands of the
    // test's own). Returns the exit status, -1 when it did not run.
    static int run(const std::string& cmd);
    // Runs a command and returns its standard output ("" on failure).
    static std::string capture(const std::string& cmd);
    // Runs a command inside the peer namespace.
    int peerRun(const std::string& cmd) const;

private:
    bool startPeer(std::string* why);

    bool m_overlay = false;
    bool m_run = false;
    std::string m_dir;       // mount point of the sandbox's tmpfs
    std::string m_scratch;   // m_dir/scratch
    pid_t m_peer = -1;
};

}  // namespace qxtest

// In a fixture's SetUp: enters the sandbox or skips (fails under CI=true).
#define QX_ENTER_SANDBOX_WITH(sandbox, options)                          \
    do {                                                                 \
        std::string qx_sandbox_why;                                      \
        bool qx_sandbox_ok = (sandbox).enter((options), &qx_sandbox_why); \
        QX_SKIP_UNLESS(qx_sandbox_ok, "host sandbox: " + qx_sandbox_why); \
    } while (0)
#define QX_ENTER_SANDBOX(sandbox) \
    QX_ENTER_SANDBOX_WITH(sandbox, ::qxtest::HostSandbox::Options())
