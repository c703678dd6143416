// The event loop's engine: registrations, one pass of the loop and its
// teardown. See dsio.h for the contract and dsio_impl.h for the layout.
#include "foundation/dsio_impl.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "foundation/log.h"

DsIoImpl* DsIoImpl::the_ioImpl = nullptr;

namespace {

std::atomic<DsIoClockFn> g_clock{nullptr};

DsIoTime monotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DsIoTime>(ts.tv_sec);
}

}  // namespace

void DsIoSetClockForTesting(DsIoClockFn clock) { g_clock.store(clock); }

void DsIoAssertFailed(const char* expr, const char* file, int line) {
    DS_LOG("dsio", 0, "assertion failed: %s (%s:%d)", expr, file, line);
    fprintf(stderr, "dsio: assertion failed: %s (%s:%d)\n", expr, file, line);
    abort();
}

void DsIoImpl::init() {
    DS_IO_ASSERT(the_ioImpl == 0);
    // Without the wake-up pipe (logged) signals are still seen, only later:
    // when poll() next returns.
    DsIoSignalInit();
    the_ioImpl = new DsIoImpl();
}

void DsIoImpl::fini() {
    delete the_ioImpl;
    the_ioImpl = nullptr;
}

DsIoImpl* DsIoImpl::get() {
    DS_IO_ASSERT(the_ioImpl != 0);
    return the_ioImpl;
}

DsIoImpl::DsIoImpl() { currentTime(); }

DsIoImpl::~DsIoImpl() {
    while (m_handles.count() > 0) m_handles.at(0)->unregister();
    while (m_timers.count() > 0) m_timers.at(0)->cancel();
    while (m_oldest) removeNotification(m_oldest);
    for (int sig = 1; sig <= kMaxSignal; ++sig)
        if (m_sigOwner[sig]) m_sigOwner[sig]->cancel();
}

DsIoTime DsIoImpl::readClock() {
    DsIoClockFn clock = g_clock.load();
    m_now = clock ? clock() : monotonicSeconds();
    m_haveNow = true;
    return m_now;
}

DsIoTime DsIoImpl::currentTime() { return m_haveNow ? m_now : readClock(); }

// ---- descriptors

bool DsIoImpl::registerHandler(DsIoHandle* h) {
    DS_IO_ASSERT(!isRegistered(h->m_handle));
    if (m_handles.insert(h) == kNotFound) {
        DS_LOG("dsxp", 10, "cannot grow the handle table for SOCK %d", h->m_handle);
        return false;
    }
    return true;
}

void DsIoImpl::unregisterHandler(DsIoHandle* h) {
    unsigned pos = m_handles.find(h->m_handle);
    DS_IO_ASSERT(pos != kNotFound && m_handles.at(pos) == h);
    m_handles.remove(pos);
    if (m_dispatching == h) m_dispatching = nullptr;
}

bool DsIoImpl::isRegistered(const DsIoHandle* h) const {
    return h->m_handle != DsIoHandle::kInvalidHandle && isRegistered(h->m_handle);
}

bool DsIoImpl::isRegistered(int fd) const { return m_handles.find(fd) != kNotFound; }

DsIoHandle* DsIoImpl::findHandler(int fd, unsigned& index) const {
    index = m_handles.find(fd);
    return index == kNotFound ? nullptr : m_handles.at(index);
}

// ---- timers

bool DsIoImpl::registerTimer(DsIoTimer* t) {
    DS_IO_ASSERT(!isRegistered(t));
    if (m_timers.insert(t) == kNotFound) {
        DS_LOG("dsxp", 10, "cannot grow the timer table; timer %p not armed", (void*)t);
        return false;
    }
    return true;
}

void DsIoImpl::unregisterTimer(DsIoTimer* t) {
    unsigned pos = m_timers.find(t);
    DS_IO_ASSERT(pos != kNotFound);
    m_timers.remove(pos);
}

bool DsIoImpl::isRegistered(const DsIoTimer* t) const {
    return t->m_armed && m_timers.find(t) != kNotFound;
}

DsIoTime DsIoImpl::nextTimer() const {
    if (m_timers.count() == 0) return -1;
    DsIoTime wait = m_timers.at(0)->m_expiry - m_now;
    return wait < 0 ? 0 : wait;
}

int DsIoImpl::pollTimeoutMs() const {
    if (m_oldest) return 0;
    DsIoTime seconds = nextTimer();
    if (seconds < 0) return -1;
    // A far-away timer waits as long as poll() can; the next pass looks again.
    if (seconds > INT_MAX / 1000) return INT_MAX;
    return static_cast<int>(seconds * 1000);
}

void DsIoImpl::fireTimers() {
    while (m_timers.count() > 0 && m_timers.at(0)->m_expiry <= m_now) {
        DsIoTimer* t = m_timers.at(0);
        t->cancel();
        t->m_cb->handleTimer(t);
    }
}

// ---- signals

bool DsIoImpl::claimSignal(DsSigHandle* s, int signal, bool raisesStop) {
    DS_IO_ASSERT(m_sigOwner[signal] == 0);
    if (!DsIoSignalInstall(signal, &m_savedAction[signal], raisesStop)) return false;
    m_sigOwner[signal] = s;
    sigaddset(&s->m_set, signal);
    return true;
}

void DsIoImpl::unregisterSigHandler(DsSigHandle* s) {
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (!sigismember(&s->m_set, sig) || m_sigOwner[sig] != s) continue;
        DsIoSignalRestore(sig, &m_savedAction[sig]);
        m_sigOwner[sig] = nullptr;
    }
    if (m_sigDispatching == s) m_sigDispatching = nullptr;
}

bool DsIoImpl::isRegistered(const DsSigHandle* s) const {
    for (int sig = 1; sig <= kMaxSignal; ++sig)
        if (m_sigOwner[sig] == s) return true;
    return false;
}

void DsIoImpl::processSignals() {
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (!DsIoSignalTakePending(sig)) continue;
        DsSigHandle* s = m_sigOwner[sig];
        m_sigDispatching = s;
        if (!s) continue;
        bool keep = s->m_cb->handleSignal(s, sig);
        if (!keep && m_sigDispatching == s) s->cancel();
        m_sigDispatching = nullptr;
    }
}

// ---- notifications

void DsIoImpl::insertNotification(DsIoNotification* n) {
    if (isQueued(n)) return;
    n->m_older = m_newest;
    n->m_newer = nullptr;
    if (m_newest)
        m_newest->m_newer = n;
    else
        m_oldest = n;
    m_newest = n;
}

void DsIoImpl::removeNotification(DsIoNotification* n) {
    if (!isQueued(n)) return;
    // Cancelling the last entry of a running round ends the round at its
    // older neighbour, which is still undelivered (delivered entries leave
    // the queue); without an older one the round is over.
    if (n == m_notifyLast) m_notifyLast = n->m_older;
    if (n->m_older)
        n->m_older->m_newer = n->m_newer;
    else
        m_oldest = n->m_newer;
    if (n->m_newer)
        n->m_newer->m_older = n->m_older;
    else
        m_newest = n->m_older;
    n->m_older = n->m_newer = nullptr;
}

bool DsIoImpl::isQueued(const DsIoNotification* n) const {
    return n->m_older != nullptr || m_oldest == n;
}

void DsIoImpl::notifyAll() {
    // Delivered entries leave the queue, so the oldest entry is always the
    // cursor; entries queued during the round wait for the next pass.
    m_notifyLast = m_newest;
    while (m_notifyLast) {
        DsIoNotification* n = m_oldest;
        if (n == m_notifyLast) m_notifyLast = nullptr;
        removeNotification(n);
        n->m_cb->handleNotification(n);
    }
}

// ---- one pass

void DsIoImpl::dispatchReady(int count) {
    for (int i = 0; i < count; ++i) {
        const struct pollfd& entry = m_pollfds[i];
        if (entry.revents == 0) continue;
        unsigned index;
        // Whoever holds the descriptor now, or nobody: earlier handlers of
        // this pass may have withdrawn or replaced the one that was polled.
        DsIoHandle* h = findHandler(entry.fd, index);
        if (!h) continue;
        if (!(entry.revents & (h->m_events | POLLERR | POLLHUP))) {
            if (entry.revents & POLLNVAL) {
                // Closed while registered: withdraw it rather than spin.
                DS_LOG("dsio", 10, "SOCK %d of %p is not open; withdrawing it", entry.fd,
                       (void*)h);
                h->unregister();
            }
            continue;
        }
        m_dispatching = h;
        if (!h->m_quiet) DS_LOG("dsio", 50, "calling %p %s", (void*)h, h->m_cb->getName());
        bool keep = h->m_cb->handleIo(h);
        if (!keep && m_dispatching == h) h->unregister();
        m_dispatching = nullptr;
    }
}

bool DsIoImpl::isQuietPass(int rc, unsigned count) const {
    // A signal and a failed poll are the program's own business; so is
    // anything that is not marked quiet.
    if (rc < 0 || m_pollfds[count].revents) return false;
    for (const DsIoNotification* n = m_oldest; n; n = n->m_newer)
        if (!n->m_quiet) return false;
    for (unsigned i = 0; i < count; ++i) {
        if (m_pollfds[i].revents == 0) continue;
        unsigned index;
        const DsIoHandle* h = findHandler(m_pollfds[i].fd, index);
        if (h && !h->m_quiet) return false;
    }
    for (unsigned i = 0; i < m_timers.count() && m_timers.at(i)->m_expiry <= m_now; ++i)
        if (!m_timers.at(i)->m_quiet) return false;
    return true;
}

bool DsIoImpl::dispatchEvent() {
    if (m_handles.count() == 0 && m_timers.count() == 0 && !m_oldest) return false;

    readClock();
    int timeoutMs = pollTimeoutMs();
    unsigned count = m_handles.count();
    m_pollfds.resize(count + 1);
    int maxFd = 0;
    for (unsigned i = 0; i < count; ++i) {
        DsIoHandle* h = m_handles.at(i);
        m_pollfds[i].fd = h->m_handle;
        m_pollfds[i].events = static_cast<short>(h->m_events);
        m_pollfds[i].revents = 0;
        maxFd = h->m_handle;
    }
    // The signal catcher's wake-up pipe, polled last.
    m_pollfds[count].fd = DsIoSignalWakeFd();
    m_pollfds[count].events = POLLIN;
    m_pollfds[count].revents = 0;

    int rc = poll(m_pollfds.data(), count + 1, timeoutMs);
    int pollErrno = errno;
    readClock();
    // The pass's lines are written once its poll has returned, so that a
    // pass that only dispatches quiet registrations writes none.
    if (DSLogWouldWrite(DSLogGetDefault(), 50) && !isQuietPass(rc, count)) {
        DS_LOG("dsio", 50, "poll waiting for %d fds, max-fd: %d, with timeout : %d", (int)count,
               maxFd, timeoutMs < 0 ? -1 : timeoutMs / 1000);
        DS_LOG("dsio", 50, "poll got return value of %d", rc);
    }

    if (rc > 0) {
        if (m_pollfds[count].revents) DsIoSignalDrain();
        dispatchReady(static_cast<int>(count));
    } else if (rc < 0 && pollErrno != EINTR && pollErrno != EPIPE) {
        DS_LOG("dsio", 0, "poll returned %d: (%s)", rc, strerror(pollErrno));
        return false;
    }

    readClock();
    fireTimers();
    processSignals();
    notifyAll();
    return true;
}

void DsIoImpl::dispatchEvents() {
    while (dispatchEvent()) {
    }
}
