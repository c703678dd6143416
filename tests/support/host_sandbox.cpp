/*
 * Sets up and tears down the host sandbox. The first enter() in a process makes a private mount
 * namespace, then sweeps leftover directories. Every enter() gives the thread a new network
 * namespace and brings lo up. It then makes a directory named after the process id, mounts a sized
 * tmpfs there and overlays /etc with layers on that tmpfs. Optionally it mounts a tmpfs on /run
 * and forks a child that holds a peer network namespace linked by a veth pair. The members m_dir,
 * m_overlay, m_run and m_peer record what exists, so leave() undoes only that, both on failure
 * part-way and at the end.
 */
#include "tests/support/host_sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/temp_dir.h"

namespace qxtest {
namespace {

// Sandbox directories are "$TMPDIR/qx-sandbox.<pid>.XXXXXX": the process id
// tells a live sandbox (whose tmpfs other processes cannot see, so that to
// them it looks like an empty directory) from one a killed test left.
constexpr char kDirPrefix[] = "qx-sandbox.";

// Process-wide: set once the mount namespace is private, so later enter() calls skip unshare, the
// remount of / and the sweep.
bool g_inPrivateMountNs = false;

std::string errnoText(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

// Counts the entries of /proc/self/task other than "." and "..": true only for exactly one thread,
// false when /proc cannot be read.
bool singleThreaded() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n == 1;
}

// This process's id as the mounted /proc (the host's) knows it: a test
// that runs in a pid namespace of its own has another id there, and other
// tests judge the directory by that one.
pid_t procPid() {
    // readlink does not add a terminating zero, so the zeroed buffer, read one byte short, always
    // ends in one. A link that cannot be read, or is not a positive number, falls back to
    // getpid().
    char link[32] = {};
    if (readlink("/proc/self", link, sizeof link - 1) > 0) {
        long pid = strtol(link, nullptr, 10);
        if (pid > 0) return static_cast<pid_t>(pid);
    }
    return getpid();
}

// Empty sandbox directories left by a test that was killed: only those
// whose process is gone, never a live sandbox of a test running beside.
// Liveness is read from /proc, which sees every test's process, also from
// inside a pid namespace whose kill() would not.
void sweepStaleDirs() {
    const std::string base = tempBase();
    DIR* d = opendir(base.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, kDirPrefix, sizeof kDirPrefix - 1) != 0) continue;
        char* end = nullptr;
        long pid = strtol(e->d_name + sizeof kDirPrefix - 1, &end, 10);
        // A name must be the prefix, digits, then a dot. For example "qx-sandbox.4242.AbC123"
        // gives pid 4242 with end on the dot. This process's own directories are skipped.
        if (pid <= 0 || *end != '.' || pid == procPid()) continue;
        struct stat st;
        std::string proc = "/proc/" + std::to_string(pid);
        // Any stat error other than ENOENT counts as alive, so only a proven absence lets the
        // directory go.
        if (stat(proc.c_str(), &st) == 0 || errno != ENOENT) continue;
        rmdir((base + "/" + e->d_name).c_str());  // only if empty
    }
    closedir(d);
}

bool enterPrivateMountNs(std::string* why) {
    if (g_inPrivateMountNs) return true;
    if (!singleThreaded()) {
        *why = "the private mount namespace must be made before any thread starts";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        *why = errnoText("unshare(CLONE_NEWNS)");
        return false;
    }
    // Makes every mount under / private recursively, so the mounts made below do not propagate
    // back to the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = errnoText("making / private");
        return false;
    }
    g_inPrivateMountNs = true;
    sweepStaleDirs();
    return true;
}

}  // namespace

int HostSandbox::run(const std::string& cmd) {
    int rc = system(cmd.c_str());
    // A command killed by a signal also yields -1, not its status.
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

std::string HostSandbox::capture(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

int HostSandbox::peerRun(const std::string& cmd) const {
    if (m_peer <= 0) return -1;
    // -n joins only the peer's network namespace; without a peer nothing runs and the result is
    // -1.
    return run("/usr/bin/nsenter -t " + std::to_string(m_peer) + " -n " + cmd);
}

bool HostSandbox::enter(std::string* why) { return enter(Options(), why); }

bool HostSandbox::enter(const Options& options, std::string* why) {
    // Tears down any earlier sandbox of this object first, so calling enter() again starts from
    // the host's files.
    leave();
    if (geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    if (!enterPrivateMountNs(why)) return false;
    if (unshare(CLONE_NEWNET) != 0) {
        *why = errnoText("unshare(CLONE_NEWNET)");
        return false;
    }
    if (run("/usr/sbin/ip link set lo up") != 0) {
        *why = "cannot bring lo up";
        leave();
        return false;
    }

    // For example "/tmp/qx-sandbox.4242.XXXXXX"; mkdtemp rewrites the X's in place, hence
    // &tmpl[0].
    std::string tmpl =
        tempBase() + "/" + kDirPrefix + std::to_string(static_cast<int>(procPid())) + ".XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        *why = errnoText("mkdtemp");
        leave();
        return false;
    }
    // Recorded before the mount so that leave() removes the directory if a later step fails.
    m_dir = tmpl;
    // With the default 65536 this is "size=65536k,mode=0755".
    std::string size = "size=" + std::to_string(options.upperKiB) + "k,mode=0755";
    if (mount("qx-sandbox", m_dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        *why = errnoText("mounting the sandbox tmpfs");
        leave();
        return false;
    }
    // The overlay's upper and work directories both live on the sandbox tmpfs, so /etc changes
    // vanish with it.
    std::string upper = m_dir + "/etc-upper", work = m_dir + "/etc-work";
    m_scratch = m_dir + "/scratch";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0 ||
        mkdir(m_scratch.c_str(), 0755) != 0) {
        *why = errnoText("mkdir in the sandbox");
        leave();
        return false;
    }
    std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("qx-etc", "/etc", "overlay", 0, opts.c_str()) != 0) {
        *why = errnoText("mounting the overlay on /etc");
        leave();
        return false;
    }
    m_overlay = true;
    if (options.privateRun) {
        if (mount("qx-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=4096k,mode=0755") != 0) {
            *why = errnoText("mounting a tmpfs on /run");
            leave();
            return false;
        }
        m_run = true;
    }
    if (options.uplink && !startPeer(why)) {
        leave();
        return false;
    }
    return true;
}

bool HostSandbox::startPeer(std::string* why) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *why = errnoText("pipe");
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *why = errnoText("fork");
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid == 0) {
        // The child dies with its parent. The getppid check catches a parent that died before the
        // prctl call took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(ready[0]);
        // Reports 'y' or 'n' through the pipe, then pauses forever: the peer namespace lasts as
        // long as this process.
        char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        close(ready[1]);
        for (;;) pause();
    }
    close(ready[1]);
    // Set before the wait, so the leave() that enter() calls after any failure here kills the
    // child.
    m_peer = pid;
    // Its answer comes at once; the margin is for a busy machine.
    char ok = 0;
    ssize_t n = -1;
    if (readableBy(ready[0], deadlineAfterMs(kLoadMarginSeconds * 1000LL)))
        n = read(ready[0], &ok, 1);
    close(ready[0]);
    // n stays -1 when no byte came in time, which selects the timeout reason. End of input (0) or
    // an 'n' selects "could not be made".
    if (n != 1 || ok != 'y') {
        *why = n < 0 ? "the peer network namespace's holder did not answer within " +
                           std::to_string(kLoadMarginSeconds) + " s"
                     : "the peer network namespace could not be made";
        return false;
    }
    std::string p = std::to_string(pid);
    if (run("/usr/sbin/ip link add phy0 type veth peer name phy0p netns " + p) != 0 ||
        run("/usr/sbin/ip addr add 198.18.0.2/24 dev phy0") != 0 ||
        run("/usr/sbin/ip link set phy0 up") != 0 ||
        peerRun("/usr/sbin/ip link set lo up") != 0 ||
        peerRun("/usr/sbin/ip addr add 198.18.0.1/24 dev phy0p") != 0 ||
        peerRun("/usr/sbin/ip link set phy0p up") != 0 ||
        run("/usr/sbin/ip route add default via 198.18.0.1 dev phy0 metric 0") != 0) {
        *why = "the uplink veth pair could not be configured";
        return false;
    }
    return true;
}

void HostSandbox::leave() {
    if (m_peer > 0) {
        killChild(m_peer, "the sandbox's peer namespace holder");
        m_peer = -1;
    }
    if (!m_dir.empty()) {
        // The overlay and /run are detached before the tmpfs that holds the overlay's layers. The
        // rmdir after it then finds an empty mount point.
        if (m_overlay) umount2("/etc", MNT_DETACH);
        m_overlay = false;
        if (m_run) umount2("/run", MNT_DETACH);
        m_run = false;
        umount2(m_dir.c_str(), MNT_DETACH);
        rmdir(m_dir.c_str());
        m_dir.clear();
        m_scratch.clear();
    }
}

}  // namespace qxtest
