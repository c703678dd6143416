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
#pragma once

#include <poll.h>

// Makes the request's pipe, once per process; false (logged) when it
// cannot be made (waits then see a stop only through the flag).
bool DsStopRequestArm();

// Raises the request; `signal` is the signal number that asked for it (0
// for a request without one). Async-signal-safe.
void DsStopRequestRaise(int signal);

// Whether the request was raised, and the signal number of its first raise
// (0 when none or a request without a signal).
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
// when the request is raised: then -1 with errno ECANCELED, also when it was
// raised before the call. Otherwise poll()'s own result and errno (EINTR
// included).
constexpr int kDsPollUnlessStoppedMax = 7;
int DsPollUnlessStopped(struct pollfd* fds, int count, int timeoutMs);

// Installs a catcher that raises the request for each of `signals` (no
// SA_RESTART: a blocking call it interrupts returns EINTR); the event loop's
// claim (DsSigHandle::addSignal with raisesStop) replaces it later. False (logged) when
// one could not be installed.
bool DsStopRequestCatch(const int* signals, int count);

// Clears the flag, the signal number and the pipe's byte (tests only).
void DsStopRequestResetForTesting();
