// The event loop's public classes: the handler base, the four kinds of
// registration and the dispatcher. Each registration forwards to the
// engine (dsio_impl.cpp) and keeps its own state consistent with it.
#include "foundation/dsio.h"

#include "foundation/dsio_impl.h"
#include "foundation/log.h"

// ---- DsIoHandler

DsIoHandler::~DsIoHandler() {}

// Each default aborts through the assertion, so a handler that registers something whose callback
// it does not override stops the program on the first delivery.
bool DsIoHandler::handleIo(DsIoHandle*) { DS_IO_ASSERT(false); }
bool DsIoHandler::handleTimer(DsIoTimer*) { DS_IO_ASSERT(false); }
bool DsIoHandler::handleNotification(DsIoNotification*) { DS_IO_ASSERT(false); }
bool DsIoHandler::handleSignal(DsSigHandle*, int) { DS_IO_ASSERT(false); }
const char* DsIoHandler::getName() { return "Unknown"; }

// ---- DsIoHandle

DsIoHandle::DsIoHandle(DsIoHandler* h) : m_cb(h), m_handle(kInvalidHandle), m_events(0) {}

// Only a registered handle is withdrawn; unregister() itself also copes with an engine that is
// already gone.
DsIoHandle::~DsIoHandle() {
    if (m_handle != kInvalidHandle) unregister();
}

void DsIoHandle::setHandler(DsIoHandler* h) {
    DS_IO_ASSERT(h != 0);
    m_cb = h;
}

bool DsIoHandle::registerFd(fd_t fd) {
    DS_IO_ASSERT(m_cb != 0);
    DS_IO_ASSERT(m_handle == kInvalidHandle);
    DS_IO_ASSERT(fd >= 0);
    DsIoImpl* io = DsIoImpl::get();
    // The engine's table is keyed by the descriptor, so m_handle must hold fd before insertion; it
    // is reset on failure so isRegistered() stays false.
    m_handle = fd;
    m_events = 0;
    if (!io->registerHandler(this)) {
        m_handle = kInvalidHandle;
        return false;
    }
    // A fresh registration watches reads only; wantEvents asserts registration, so it must come
    // after success.
    wantEvents(true, false);
    DS_LOG("dsxp", 50, "register handle %p SOCK %d total %d", (void*)this, fd,
           (int)io->handleCount());
    return true;
}

void DsIoHandle::wantEvents(bool read, bool write) {
    DS_IO_ASSERT(m_handle != kInvalidHandle);
    m_events = (read ? kRead : 0) | (write ? kWrite : 0);
}

void DsIoHandle::unregister() {
    // Reads the_ioImpl rather than get(), which would assert, so a handle outliving the dispatcher
    // only logs and returns.
    DsIoImpl* io = DsIoImpl::the_ioImpl;
    if (m_handle == kInvalidHandle || !io || !io->isRegistered(this)) {
        DS_LOG("dsxp", 30, "isRegistered returned false for %p %d", (void*)this, m_handle);
        return;
    }
    // unregisterHandler looks the handle up by m_handle, so the descriptor is cleared only
    // afterwards; fd is kept for the log line.
    fd_t fd = m_handle;
    io->unregisterHandler(this);
    m_events = 0;
    m_handle = kInvalidHandle;
    DS_LOG("dsxp", 50, "unregister handle %p SOCK %d total %d", (void*)this, fd,
           (int)io->handleCount());
}

// ---- DsIoTimer

DsIoTimer::DsIoTimer(DsIoHandler* h) : m_cb(h), m_expiry(0), m_armed(false) {}

DsIoTimer::~DsIoTimer() { cancel(); }

void DsIoTimer::setHandler(DsIoHandler* h) {
    DS_IO_ASSERT(h != 0);
    m_cb = h;
}

void DsIoTimer::setTimer(int seconds) {
    DS_IO_ASSERT(m_cb != 0);
    // The timer table is keyed by m_expiry, so the timer leaves it before the key changes.
    // Example: cached time 1000, seconds 5 gives expiry 1005.
    cancel();
    if (seconds <= 0) {
        DS_LOG("dsxp", 20, "Not setting timer with 0 expiration time");
        return;
    }
    DsIoImpl* io = DsIoImpl::get();
    // 64-bit seconds on a monotonic clock: no overflow, no wall-clock jumps.
    m_expiry = io->currentTime() + seconds;
    if (io->registerTimer(this))
        m_armed = true;
    else
        m_expiry = 0;
}

void DsIoTimer::cancel() {
    // Cancelling an unarmed timer does nothing.
    if (!m_armed) return;
    DsIoImpl::get()->unregisterTimer(this);
    m_armed = false;
    m_expiry = 0;
}

// ---- DsSigHandle

DsSigHandle::DsSigHandle(DsIoHandler* h) : m_cb(h) { sigemptyset(&m_set); }

DsSigHandle::~DsSigHandle() { cancel(); }

void DsSigHandle::setHandler(DsIoHandler* h) {
    DS_IO_ASSERT(h != 0);
    m_cb = h;
}

bool DsSigHandle::addSignal(int signal, bool raisesStop) {
    DS_IO_ASSERT(m_cb != 0);
    // Signals 1 to kMaxSignal index m_sigOwner, which has kMaxSignal + 1 slots.
    if (signal < 1 || signal > DsIoImpl::kMaxSignal) return false;
    DsIoImpl* io = DsIoImpl::get();
    if (io->signalOwner(signal)) return false;
    return io->claimSignal(this, signal, raisesStop);
}

bool DsSigHandle::setSigSet(const sigset_t& set) {
    DS_IO_ASSERT(m_cb != 0);
    // Cancelling first frees this handle's own signals, so they do not count as owned in the check
    // below.
    cancel();
    DsIoImpl* io = DsIoImpl::get();
    // Every signal is checked before any is claimed, so a conflict leaves the handle with an empty
    // claim.
    for (int sig = 1; sig <= DsIoImpl::kMaxSignal; ++sig)
        if (sigismember(&set, sig) == 1 && io->signalOwner(sig)) return false;
    for (int sig = 1; sig <= DsIoImpl::kMaxSignal; ++sig) {
        // claimSignal fails when the catcher cannot be installed; the signals claimed so far are
        // given back.
        if (sigismember(&set, sig) == 1 && !io->claimSignal(this, sig)) {
            cancel();
            return false;
        }
    }
    return true;
}

void DsSigHandle::cancel() {
    // Restores each owned signal's earlier disposition; m_set is emptied even when no engine
    // exists.
    if (DsIoImpl::the_ioImpl) DsIoImpl::the_ioImpl->unregisterSigHandler(this);
    sigemptyset(&m_set);
}

bool DsSigHandle::hasSignal(int signal) const { return sigismember(&m_set, signal) == 1; }

// ---- DsIoNotification

DsIoNotification::DsIoNotification(DsIoHandler* h)
    : m_cb(h), m_older(nullptr), m_newer(nullptr) {}

DsIoNotification::~DsIoNotification() { cancel(); }

void DsIoNotification::setHandler(DsIoHandler* h) {
    DS_IO_ASSERT(h != 0);
    m_cb = h;
}

void DsIoNotification::notify() {
    DS_IO_ASSERT(m_cb != 0);
    // A second notify before delivery is ignored by the engine.
    DsIoImpl::get()->insertNotification(this);
}

void DsIoNotification::cancel() {
    // Without an engine there is no queue.
    if (DsIoImpl::the_ioImpl) DsIoImpl::the_ioImpl->removeNotification(this);
}

bool DsIoNotification::isQueued() const {
    // Queued means having an older neighbour or being the oldest entry.
    return DsIoImpl::the_ioImpl && DsIoImpl::the_ioImpl->isQueued(this);
}

// ---- DsIoDispatcher

DsIoDispatcher::DsIoDispatcher() { DsIoImpl::init(); }

// Deleting the engine withdraws every remaining registration.
DsIoDispatcher::~DsIoDispatcher() { DsIoImpl::fini(); }

void DsIoDispatcher::dispatchEvents() { DsIoImpl::get()->dispatchEvents(); }

bool DsIoDispatcher::dispatchEvent() { return DsIoImpl::get()->dispatchEvent(); }

// The value is refreshed when each pass reads the clock; before the first pass it is the reading
// taken when the engine was built.
DsIoTime DsIoDispatcher::currentTime() { return DsIoImpl::get()->currentTime(); }
