/*
 * Runs one script child at a time and holds it to a time limit from the event loop. start
 * registers a timerfd for the limit and, where one can be had, a pidfd that becomes readable when
 * the child ends. At the limit the child's process group gets SIGHUP, then SIGKILL after the grace
 * time, and after one more grace it is given up. hasEnded checks with WNOWAIT, so the group id
 * stays the child's own until reapAndReport reaps it and tells the listener whether it ended by
 * itself. Without a pidfd, the owner calls checkEnded on SIGCHLD.
 */
#include "controller/script_run.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "controller/service_process.h"
#include "foundation/log.h"

namespace {

const char kTag[] = "script";

}  // namespace

ScriptRun::ScriptRun(Listener* listener)
    : m_listener(listener), m_pidfdHandle(this), m_timerHandle(this) {}

ScriptRun::~ScriptRun() {
    if (!running())
        return;
    DS_LOG(kTag, 10, "script %d still running at the end: killing its group", (int)m_pid);
    kill(-m_pid, SIGKILL);
    // Blocks for at most about m_graceMs, in sleeps of 10 ms: a grace of 500 ms allows 50 of them.
    // A child that has still not ended is left unreaped.
    for (int waited = 0; !hasEnded() && waited < m_graceMs; waited += 10)
        usleep(10000);
    if (hasEnded())
        waitpid(m_pid, nullptr, WNOHANG);
    release();
    m_pid = 0;
}

void ScriptRun::setLimitsForTesting(int limitMs, int graceMs) {
    m_limitMs = limitMs;
    m_graceMs = graceMs;
}

bool ScriptRun::start(QxuiScriptStarter starter, std::string const& path) {
    if (running()) {
        DS_LOG(kTag, 10, "script %d still runs: %s not started", (int)m_pid, path.c_str());
        return false;
    }
    // Without its timer a script could not be held to its limit.
    int timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerfd < 0) {
        DS_LOG(kTag, 10, "no timer for the limit (%s): %s not started", strerror(errno),
               path.c_str());
        return false;
    }
    pid_t pid = starter ? starter(path.c_str()) : -1;
    // A result of 0 or less counts as a failed start; the timerfd is closed so nothing stays
    // behind.
    if (pid <= 0) {
        close(timerfd);
        return false;
    }
    m_pid = pid;
    m_phase = Phase::kRunning;
    m_timerfd = timerfd;
    m_timerHandle.registerFd(m_timerfd);
    // The limit counts from the start.
    armTimer(m_limitMs);
    // Its own child: the pid stays its own until it is reaped.
    m_pidfd = qxapp::pinProcess(pid);
    if (m_pidfd >= 0)
        m_pidfdHandle.registerFd(m_pidfd);
    else
        DS_LOG(kTag, 30, "no pidfd for script %d (%s): its end is seen on SIGCHLD", (int)pid,
               strerror(errno));
    DS_LOG(kTag, 30, "started script %s, pid %d", path.c_str(), (int)pid);
    return true;
}

void ScriptRun::stop() {
    if (running())
        hangUp("being stopped");
}

void ScriptRun::checkEnded() {
    if (running() && hasEnded())
        reapAndReport();
}

bool ScriptRun::hasEnded() const {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT: the child stays unreaped, so its pid (its group's id) is
    // still its own when the group is killed.
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;  // reaped by someone else: it has ended
    // With WNOHANG a still-running child leaves si_pid at 0, so this comparison tells running from
    // ended.
    return info.si_pid == m_pid;
}

void ScriptRun::hangUp(const char* why) {
    if (m_phase != Phase::kRunning)
        return;
    DS_LOG(kTag, 30, "script %d %s: SIGHUP to its group, SIGKILL in %d ms", (int)m_pid, why,
           m_graceMs);
    // -m_pid signals the whole process group whose id is the child's pid.
    if (kill(-m_pid, SIGHUP) != 0)
        DS_LOG(kTag, 10, "Could not kill child script: %s", strerror(errno));
    m_phase = Phase::kHungUp;
    armTimer(m_graceMs);
}

void ScriptRun::onTimer() {
    if (hasEnded()) {
        reapAndReport();
        return;
    }
    switch (m_phase) {
    case Phase::kRunning:
        hangUp("still running at its limit");
        break;
    case Phase::kHungUp:
        DS_LOG(kTag, 30, "script %d outlived SIGHUP: SIGKILL to its group", (int)m_pid);
        kill(-m_pid, SIGKILL);
        m_phase = Phase::kKilled;
        armTimer(m_graceMs);
        break;
    // The listener hears false, and the child stays unreaped.
    case Phase::kKilled:
        DS_LOG(kTag, 10, "script %d did not end %d ms after SIGKILL: given up", (int)m_pid,
               m_graceMs);
        release();
        m_pid = 0;
        m_listener->scriptEnded(false);
        break;
    }
}

void ScriptRun::reapAndReport() {
    // kRunning means no SIGHUP was ever sent, so the script ended by itself within its limit.
    bool byItself = m_phase == Phase::kRunning;
    // Members of a stopped script's group that outlived it end with it.
    if (!byItself)
        kill(-m_pid, SIGKILL);
    int status = 0;
    pid_t r;
    // Waits only briefly: each caller has already seen hasEnded report the end.
    while ((r = waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    DS_LOG(kTag, 30, "Child script completed execution %d, status 0x%x%s", (int)r,
           static_cast<unsigned>(status), byItself ? "" : " (ended by this process)");
    release();
    m_pid = 0;
    m_listener->scriptEnded(byItself);
}

void ScriptRun::armTimer(int ms) {
    struct itimerspec t;
    memset(&t, 0, sizeof t);
    // 1500 ms gives 1 s and 500000000 ns; 0 ms leaves both fields zero, which disarms the timer.
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (timerfd_settime(m_timerfd, 0, &t, nullptr) != 0)
        DS_LOG(kTag, 10, "timerfd_settime failed: %s", strerror(errno));
}

bool ScriptRun::handleIo(DsIoHandle* h) {
    // Always true: the listener may have started the next script on the
    // same handles meanwhile, which false would withdraw.
    if (h == &m_timerHandle) {
        uint64_t expirations;
        // Reading clears the expiration count, so the fd stops being readable until the next
        // expiry.
        if (read(m_timerfd, &expirations, sizeof expirations) == sizeof expirations)
            onTimer();
    } else if (h == &m_pidfdHandle) {
        checkEnded();
    }
    return true;
}

void ScriptRun::release() {
    if (m_pidfdHandle.isRegistered())
        m_pidfdHandle.unregister();
    if (m_timerHandle.isRegistered())
        m_timerHandle.unregister();
    if (m_pidfd >= 0)
        close(m_pidfd);
    if (m_timerfd >= 0)
        close(m_timerfd);
    // Reset to -1, so a later release closes nothing twice.
    m_pidfd = -1;
    m_timerfd = -1;
}
