// One run of a user's script (the connect or the disconnect script) as a
// child that the controller's event loop watches, so that the loop goes on
// serving the service, the doorbell and the signals while the script runs.
//
// The child is started by a starter (qx_start_script: a process group of
// its own). Its end is seen through a pidfd registered with the loop; where
// the kernel gives none, through the owner's SIGCHLD (checkEnded). A timer
// descriptor keeps the limit: a script still running kScriptLimitMs after
// its start gets SIGHUP with its whole process group, and SIGKILL
// kScriptGraceMs later; stop() does the same at once. A child that ended
// after such a SIGHUP has its group killed before it is reaped, so members
// that outlived it end too (its pid, the group's id, is still its own
// then). A child that SIGKILL has not ended within another kScriptGraceMs
// is given up (logged, left unreaped), so that nothing waits without bound.
//
// Contract:
// - The loop's thread only, like the QXUI that owns it; the engine
//   (DsIoDispatcher) must exist while a script runs.
// - One script at a time. The listener is called from the loop once per
//   start, after the child has been reaped (or given up) and every
//   registration of the run withdrawn: it may start the next script on this
//   object, but must not delete it.
// - The destructor ends a script that still runs (SIGKILL to its group)
//   and reaps it, waiting kScriptGraceMs at most; the listener is not
//   called then.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/dsio.h"

// Starts the script at `path` as a child leading its own process group;
// its pid, or -1 when it could not be started.
typedef pid_t (*QxuiScriptStarter)(const char* path);

// How long a script may run before it is ended, and how long SIGKILL
// follows SIGHUP.
constexpr int kScriptLimitMs = 20000;
constexpr int kScriptGraceMs = 1000;

class ScriptRun : public DsIoHandler {
public:
    class Listener {
    public:
        // The script has ended: byItself is false when it was ended at its
        // limit or by stop().
        virtual void scriptEnded(bool byItself) = 0;

    protected:
        ~Listener() = default;
    };

    explicit ScriptRun(Listener* listener);
    ~ScriptRun() override;
    ScriptRun(ScriptRun const&) = delete;
    ScriptRun& operator=(ScriptRun const&) = delete;

    // Starts the script at `path` with `starter` and watches it. False
    // (logged) when it could not be started; nothing is watched then.
    bool start(QxuiScriptStarter starter, std::string const& path);
    // Ends the running script as at its limit: SIGHUP to its group now,
    // SIGKILL a grace period later unless it ended. Nothing when none runs
    // or it is being ended already.
    void stop();
    // After SIGCHLD: reaps the script when it has ended (the pidfd's work
    // where the kernel gives none).
    void checkEnded();
    bool running() const { return m_pid > 0; }

    // For tests: other limits than kScriptLimitMs and kScriptGraceMs.
    void setLimitsForTesting(int limitMs, int graceMs);

    bool handleIo(DsIoHandle* h) override;
    const char* getName() override { return "ScriptRun"; }

private:
    enum class Phase { kRunning, kHungUp, kKilled };

    // SIGHUP to the group; SIGKILL follows after the grace period.
    void hangUp(const char* why);
    void onTimer();
    // True when the child has ended (it is not reaped by this).
    bool hasEnded() const;
    // The child has ended: its group ended when it was being stopped, the
    // child reaped, the listener told.
    void reapAndReport();
    void armTimer(int ms);
    // Withdraws the registrations and closes the descriptors.
    void release();

    Listener* m_listener;
    pid_t m_pid = 0;
    Phase m_phase = Phase::kRunning;
    int m_pidfd = -1;
    int m_timerfd = -1;
    DsIoHandle m_pidfdHandle;
    DsIoHandle m_timerHandle;
    int m_limitMs = kScriptLimitMs;
    int m_graceMs = kScriptGraceMs;
};
