// DsIoImpl: the event loop's engine, one per process (the_ioImpl), reached
// only through the registration classes of dsio.h and DsIoDispatcher.
// Belongs to the loop's thread; the signal catcher (dsio_signal.cpp) is the
// only code that runs elsewhere, and it touches only process-wide atomic
// flags and the wake-up pipe, never the engine.
#pragma once

#include <poll.h>
#include <signal.h>

#include <vector>

#include "foundation/dsio.h"
#include "foundation/keyed_ptr_array.h"

[[noreturn]] void DsIoAssertFailed(const char* expr, const char* file, int line);
// Always on: a violated invariant of the loop is a programming error.
#define DS_IO_ASSERT(c)                                                        \
    do {                                                                       \
        if (!(c)) DsIoAssertFailed(#c, __FILE__, __LINE__);                    \
    } while (0)

inline int DsIoHandleKey(const DsIoHandle* h) { return h->getFd(); }
inline DsIoTime DsIoTimerKey(const DsIoTimer* t) { return t->getExpiry(); }

class DsIoImpl {
public:
    static constexpr int kMaxSignal = 31;
    static constexpr unsigned kNotFound = ~0u;

    static DsIoImpl* the_ioImpl;
    static void init();
    static void fini();
    // The engine; asserts that it exists.
    static DsIoImpl* get();

    void dispatchEvents();
    bool dispatchEvent();
    DsIoTime currentTime();

    bool registerHandler(DsIoHandle* h);
    void unregisterHandler(DsIoHandle* h);
    bool registerTimer(DsIoTimer* t);
    void unregisterTimer(DsIoTimer* t);
    // Makes s the owner of `signal` and installs the catcher, keeping the
    // disposition it replaces; false when the catcher cannot be installed.
    // raisesStop: the catcher also raises the process's stop request.
    bool claimSignal(DsSigHandle* s, int signal, bool raisesStop = false);
    // Gives up every signal s owns, restoring the earlier dispositions.
    void unregisterSigHandler(DsSigHandle* s);
    void insertNotification(DsIoNotification* n);
    void removeNotification(DsIoNotification* n);

    // Poll time-out in seconds: -1 when no timer is armed, else the wait
    // until the earliest expiry (0 when due).
    DsIoTime nextTimer() const;
    // Poll time-out in milliseconds for this pass (clamped to int).
    int pollTimeoutMs() const;
    void processSignals();
    void notifyAll();

    bool isRegistered(const DsIoHandle* h) const;
    bool isRegistered(int fd) const;
    bool isRegistered(const DsIoTimer* t) const;
    bool isRegistered(const DsSigHandle* s) const;
    bool isQueued(const DsIoNotification* n) const;
    DsSigHandle* signalOwner(int signal) const { return m_sigOwner[signal]; }
    DsIoHandle* findHandler(int fd, unsigned& index) const;
    unsigned handleCount() const { return m_handles.count(); }

private:
    DsIoImpl();
    ~DsIoImpl();
    DsIoTime readClock();
    void fireTimers();
    void dispatchReady(int count);
    // Whether the pass whose poll() returned rc (count handles polled) has
    // nothing to do but dispatch quiet handles and fire quiet timers.
    bool isQuietPass(int rc, unsigned count) const;

    KeyedPtrArray<DsIoHandle, int, DsIoHandleKey> m_handles;
    KeyedPtrArray<DsIoTimer, DsIoTime, DsIoTimerKey> m_timers;
    DsIoTime m_now = 0;
    bool m_haveNow = false;
    DsIoHandle* m_dispatching = nullptr;
    DsIoNotification* m_oldest = nullptr;
    DsIoNotification* m_newest = nullptr;
    // Last notification of the running delivery round; null outside one.
    DsIoNotification* m_notifyLast = nullptr;
    DsSigHandle* m_sigOwner[kMaxSignal + 1] = {};
    struct sigaction m_savedAction[kMaxSignal + 1] = {};
    DsSigHandle* m_sigDispatching = nullptr;
    std::vector<struct pollfd> m_pollfds;
};

// dsio_signal.cpp: the process-wide catcher and its wake-up pipe.
// Creates the pipe once per process; false when it cannot.
bool DsIoSignalInit();
// Installs the catcher for `signal`, storing the disposition it replaces;
// with raisesStop the catcher raises the process's stop request too.
bool DsIoSignalInstall(int signal, struct sigaction* saved, bool raisesStop);
void DsIoSignalRestore(int signal, const struct sigaction* saved);
// Read end of the wake-up pipe, polled in every pass.
int DsIoSignalWakeFd();
// Empties the wake-up pipe.
void DsIoSignalDrain();
// Takes the pending mark of `signal` off; true when it was set.
bool DsIoSignalTakePending(int signal);
