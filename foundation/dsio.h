// DsIo: the single-threaded poll() event loop that runs the control logic
// of every program.
//
// Objects that react to the loop derive from DsIoHandler and own
// registration objects that point back at them:
//   DsIoHandle        one watched file descriptor
//   DsIoTimer         a one-shot timer counted in whole seconds
//   DsSigHandle       a claim on a set of signals
//   DsIoNotification  a deferred call to the handler itself
// DsIoDispatcher creates the one engine of the process, runs it and
// destroys it.
//
// Contract:
// - The engine and every registration object belong to the thread that
//   runs the loop; nothing here is locked. Only the signal catcher runs on
//   other threads: it marks the signal pending and wakes the loop through a
//   self-pipe, so a signal caught on any thread ends a blocked poll() at once.
//   A signal claimed as a stop signal also raises the process's stop
//   request (foundation/stop_request.h) in the catcher, so that waits
//   outside the loop and on other threads end at once too.
// - The loop never opens, closes or deletes anything it is given. A handler
//   may delete itself, its registrations or other registrations while it is
//   being called; the loop never touches a withdrawn registration afterwards.
// - Registrations are not copyable; their destructors withdraw them.
// - Timers run on a monotonic clock in 64-bit seconds (DsIoTime). Tests can
//   replace the clock with DsIoSetClockForTesting.
// - Violated invariants (a second engine, a descriptor registered twice, a
//   missing handler, ...) stop the program with a logged assertion, in every
//   build.
// - Trace lines (level 50, tag "dsio"): once its poll() has returned, a
//   pass writes "poll waiting for ..." (what it waited for) and "poll got
//   return value of ...", and "calling <handle> <name>" before each
//   handleIo. A handle, timer or notification marked quiet (setQuiet) is
//   one that other parties can make ready as often as they like (a
//   listener on a port every local user may connect to, a datagram socket
//   anyone may send to, the tun device that carries others' traffic, and
//   the notifications that continue their batches): its dispatch writes no
//   line, and a pass whose poll() returned for nothing but quiet handles,
//   due quiet timers and queued quiet notifications writes none at all.
//   So what such parties cause adds no trace line.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdint.h>

class DsIoHandle;
class DsIoTimer;
class DsSigHandle;
class DsIoNotification;
class DsIoImpl;

// Seconds on the loop's monotonic clock.
typedef int64_t DsIoTime;

// Base class of every object the loop calls. A handler overrides exactly
// the operations for which it registers something; the defaults stop the
// program.
class DsIoHandler {
public:
    virtual ~DsIoHandler() = 0;
    // A watched descriptor is ready (or reports an error or hang-up).
    // Returning false withdraws the handle.
    virtual bool handleIo(DsIoHandle* h);
    // A timer expired; it is unarmed before this call. Result ignored.
    virtual bool handleTimer(DsIoTimer* t);
    // A queued notification is delivered; it is idle again before this
    // call, so it may be queued again (delivered in the next pass). Result
    // ignored.
    virtual bool handleNotification(DsIoNotification* n);
    // A claimed signal arrived. Returning false cancels the whole claim.
    virtual bool handleSignal(DsSigHandle* s, int signal);
    // Name shown in trace lines.
    virtual const char* getName();
};

// One watched descriptor. Registered exactly while its descriptor is not
// kInvalidHandle. The descriptor stays owned by the caller: unregister it
// before closing it.
class DsIoHandle {
public:
    typedef int fd_t;
    static constexpr fd_t kInvalidHandle = -1;
    enum { kRead = POLLIN, kWrite = POLLOUT };

    explicit DsIoHandle(DsIoHandler* h = nullptr);
    ~DsIoHandle();
    DsIoHandle(const DsIoHandle&) = delete;
    DsIoHandle& operator=(const DsIoHandle&) = delete;

    void setHandler(DsIoHandler* h);
    DsIoHandler* getHandler() const { return m_cb; }

    // Starts watching fd for reads. False (logged) only when the engine's
    // table cannot grow.
    bool registerFd(fd_t fd);
    // Replaces the read and write interest. The handle must be registered.
    void wantEvents(bool read, bool write);
    bool wantEvents() const { return m_events != 0; }
    bool wantReads() const { return (m_events & kRead) != 0; }
    bool wantWrites() const { return (m_events & kWrite) != 0; }
    // Stops watching; the descriptor is not closed.
    void unregister();
    bool isRegistered() const { return m_handle != kInvalidHandle; }
    fd_t getFd() const { return m_handle; }
    // Quiet: its dispatch writes no trace line (see the contract above).
    // Kept across registrations; off at construction.
    void setQuiet(bool quiet) { m_quiet = quiet; }

private:
    friend class DsIoImpl;
    DsIoHandler* m_cb;
    fd_t m_handle;
    int m_events;
    bool m_quiet = false;
};

// A one-shot timer in whole seconds.
class DsIoTimer {
public:
    explicit DsIoTimer(DsIoHandler* h = nullptr);
    ~DsIoTimer();
    DsIoTimer(const DsIoTimer&) = delete;
    DsIoTimer& operator=(const DsIoTimer&) = delete;

    void setHandler(DsIoHandler* h);
    DsIoHandler* getHandler() const { return m_cb; }

    // (Re-)arms the timer to fire `seconds` after the loop's cached time;
    // 0 (or less) leaves it unarmed.
    void setTimer(int seconds);
    void cancel();
    bool isArmed() const { return m_armed; }
    // Absolute expiry on the loop's clock; meaningful while armed.
    DsIoTime getExpiry() const { return m_expiry; }
    // Quiet: a pass that wakes only for it writes no trace line (see the
    // contract above). Kept across arming; off at construction.
    void setQuiet(bool quiet) { m_quiet = quiet; }

private:
    friend class DsIoImpl;
    DsIoHandler* m_cb;
    DsIoTime m_expiry;
    bool m_armed;
    bool m_quiet = false;
};

// A claim on a set of signals 1 to 31. Each signal has at most one owner in
// the process. Cancelling a claim restores the disposition that was in
// place before it.
class DsSigHandle {
public:
    explicit DsSigHandle(DsIoHandler* h = nullptr);
    ~DsSigHandle();
    DsSigHandle(const DsSigHandle&) = delete;
    DsSigHandle& operator=(const DsSigHandle&) = delete;

    void setHandler(DsIoHandler* h);
    DsIoHandler* getHandler() const { return m_cb; }

    // Claims one more signal; false, changing nothing, when any handle
    // (this one included) already owns it. With raisesStop its catcher
    // also raises the process's stop request, before the loop sees it.
    bool addSignal(int signal, bool raisesStop = false);
    // Cancels the claim, then claims every signal 1 to 31 of the set;
    // false (and cancelled) when one of them has an owner.
    bool setSigSet(const sigset_t& set);
    // Gives up every signal of the claim.
    void cancel();
    bool hasSignal(int signal) const;

private:
    friend class DsIoImpl;
    DsIoHandler* m_cb;
    sigset_t m_set;
};

// A deferred call to the handler, delivered in the loop's next pass.
class DsIoNotification {
public:
    explicit DsIoNotification(DsIoHandler* h = nullptr);
    ~DsIoNotification();
    DsIoNotification(const DsIoNotification&) = delete;
    DsIoNotification& operator=(const DsIoNotification&) = delete;

    void setHandler(DsIoHandler* h);
    DsIoHandler* getHandler() const { return m_cb; }

    // Queues it unless it is already queued (two notifies before delivery
    // deliver once).
    void notify();
    void cancel();
    bool isQueued() const;
    // Quiet: a pass whose queue holds only quiet notifications writes no
    // trace line for them (see the contract above). Off at construction.
    void setQuiet(bool quiet) { m_quiet = quiet; }

private:
    friend class DsIoImpl;
    DsIoHandler* m_cb;
    DsIoNotification* m_older;
    DsIoNotification* m_newer;
    bool m_quiet = false;
};

// Owns the engine: construct one per process on the loop's thread, run
// dispatchEvents() there, destroy it when done (every remaining
// registration is withdrawn; handles and timers may outlive it,
// notifications and signal claims must not).
class DsIoDispatcher {
public:
    DsIoDispatcher();
    ~DsIoDispatcher();
    DsIoDispatcher(const DsIoDispatcher&) = delete;
    DsIoDispatcher& operator=(const DsIoDispatcher&) = delete;

    // Runs passes until there is nothing left to wait for (no handle, no
    // armed timer, no queued notification) or poll() fails.
    void dispatchEvents();
    // One pass; false when the loop should end.
    bool dispatchEvent();
    // The loop's cached time, in seconds on its monotonic clock.
    DsIoTime currentTime();
};

// Replaces the loop's monotonic clock (seconds); null restores the real
// one. For tests, so that timers fire without waiting.
typedef DsIoTime (*DsIoClockFn)();
void DsIoSetClockForTesting(DsIoClockFn clock);
