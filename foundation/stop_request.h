// DsStopRequest: the process's request to stop what it is doing, raised by
// its stop signals and seen at once by every wait that runs outside the
// event loop or on another thread (a password prompt, a connect, a TLS
// handshake, an HTTP exchange, a name lookup), so that a stop need not
// wait for the step under way to end by itself.
//
// Contract:
// - Process-wide; any thread. DsStopRequestRaise() is async-signal-safe (a
//   signal catcher calls it): it sets an atomic flag and writes one byte to
//   a pipe that nobody reads, so the pipe's read end stays readable for
//   good and every wait that polls it, now or later, on any thread, ends.
// - Nothing changes until a program arms it (DsStopRequestArm(), on its
//   main thread before it installs a catcher that raises it): until then
//   DsStopRequestFd() is -1 and DsPollUnlessStopped() is a plain poll(),
//   so a process that never arms it (the Java user interface's) waits as
//   before.
// - A stop is never taken back; the first raise's signal number is kept.
//   DsStopRequestResetForTesting() clears both for tests.
// - A thread may add a stop of its own for a stretch of its code
//   (DsThreadStop, below): a library inside a process that owns its
//   signals (the Java user interface's) ends one thread's waits that way
//   without raising the process's request, which nothing could take back.
#pragma once

#include <poll.h>

// Makes the request's pipe, once per process; false (logged) when it
// cannot be made (waits then see a stop only through the flag).
bool DsStopRequestArm();

// Raises the request; `signal` is the signal number that asked for it (0
// for a request without one). Async-signal-safe.
void DsStopRequestRaise(int signal);

// Whether the request was raised (or, on a thread that has a DsThreadStop
// in place, that stop), and the signal number of the process request's
// first raise (0 when none or a request without a signal).
bool DsStopRequested();
int DsStopRequestSignal();

// The level of a log line about a step that failed: `failureLevel`, or
// information (30) once the request is raised. A step that the stop cut
// short, or that failed as everything ends on the user's request, is no
// failure: the user asked for that end.
int DsStopAwareLevel(int failureLevel);

// The pipe's read end, readable once the request was raised; -1 before
// DsStopRequestArm().
int DsStopRequestFd();

// poll() of `fds` (at most kDsPollUnlessStoppedMax entries) that also ends
// when the request is raised, or the calling thread's DsThreadStop: then -1
// with errno ECANCELED, also when it was raised before the call. Otherwise
// poll()'s own result and errno (EINTR included).
constexpr int kDsPollUnlessStoppedMax = 7;
int DsPollUnlessStopped(struct pollfd* fds, int count, int timeoutMs);

// Installs a catcher that raises the request for each of `signals` (no
// SA_RESTART: a blocking call it interrupts returns EINTR); the event loop's
// claim (DsSigHandle::addSignal with raisesStop) replaces it later. False (logged) when
// one could not be installed.
bool DsStopRequestCatch(const int* signals, int count);

// Clears the flag, the signal number and the pipe's byte (tests only).
void DsStopRequestResetForTesting();

// A stop that only the calling thread's waits see, while the object lives:
// DsStopRequested() and DsPollUnlessStopped() on that thread (and so the
// name lookups, the HTTPS client's waits and the parameter block's read)
// end as for the process's request when `requested()` holds or `fd` (-1:
// none) is readable. Whoever stops the thread sets what `requested()`
// reads first and then makes `fd` readable, so that a wait that began
// between the two ends too. Other threads see nothing of it.
//
// Contract: made and destroyed on the one thread, in nested order (the
// thread's earlier stop, if any, is set aside while this one lives and is
// back after it); `requested` may be called from that thread at any time
// meanwhile and must be thread-safe against whoever stops it; `fd` stays
// open while the object lives.
class DsThreadStop {
public:
    DsThreadStop(bool (*requested)(), int fd);
    ~DsThreadStop();
    DsThreadStop(DsThreadStop const&) = delete;
    DsThreadStop& operator=(DsThreadStop const&) = delete;

private:
    friend bool DsStopRequested();
    friend int DsPollUnlessStopped(struct pollfd* fds, int count, int timeoutMs);
    bool (*m_requested)();
    int m_fd;
    DsThreadStop* m_outer;
};
