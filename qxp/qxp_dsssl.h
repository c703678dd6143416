// The QXP worker and the connection state machine, shared by the exported
// functions (qxp.cpp) and the worker thread (qxp_dsssl.cpp).
//
// Locking: the handle mutex is always taken before a connection mutex; the
// queue mutex is taken alone. Functions that may raise a callback take
// `locks`, the mutexes the caller holds (1 handle, 2 connection); a directly
// called callback runs with both released and they are re-taken in order
// afterwards, so the caller must re-check the connection's state.
#pragma once

#include <time.h>

#include "foundation/error_text.h"
#include "qxp/qxp.h"

// Milliseconds on the monotonic clock (the clock of a DSHTTPConnection's
// handshake deadline).
inline long long qxpMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum { QXP_LOCK_VRX = 1, QXP_LOCK_CONN = 2 };
// Wake-up bytes written to the worker.
enum eSelectOp { QXP_OP_STOP = 0, QXP_OP_REEVALUATE = 1 };

// Raises one callback (queued or direct).
void _qxpInvokeCallback(int type, int locks, _QXPVrx* vrx, _QXPConnection* conn, int error,
                        void* data, int count, int value);
// While the worker runs a loop pass (between these two calls, on its own
// thread, with no lock held at either call), queued records are announced
// to the caller with one byte written at the flush, not one at each
// record that found the queue empty.
void qxpDeferAnnouncements(_QXPVrx* vrx);
void qxpFlushAnnouncements(_QXPVrx* vrx);
// Within a pass, with no connection mutex held: writes the byte now when a
// record queued since the last one needs it.
void qxpAnnounceNow(_QXPVrx* vrx);
// Writes one wake-up byte to the worker.
void qxpWakeWorker(_QXPVrx* vrx, int op);

// Advances the connect state machine; 0 done, 11 in progress, else the
// failure (the connection is then dead and, unless it releases itself,
// callback 6 was raised). Called with the connection mutex held.
int dsssl_do_connect(_QXPConnection* conn, bool goOn, int locks);
// Soft (state 12, TLS kept) or hard (state 14) close with callback 6.
void dsssl_close_connection(_QXPConnection* conn, int error, bool hard, int locks);

// A connection's set-up, from the TCP connect to the open reply
// (qxp_setup.cpp); each is called with the connection's mutex held.
// - qxpInSetup: the connection is in one of those steps.
// - qxpInHandshake: it is in the TLS handshake (which has its own budget).
// - qxpSetupMsLeft: milliseconds until its set-up's deadline (0 once it
//   has passed), -1 without a deadline or outside the set-up.
// - qxpSetupOverdue: the deadline has passed in a step other than the TLS
//   handshake (whose time-out the TLS layer reports itself).
// - qxpEndStalledSetup: logs which step stalled and the bound, notes the
//   failure and closes the connection (callback 6, ETIMEDOUT).
// - qxpNoteHttpFailure: notes what the HTTP connection recorded of its
//   failure (TCP, proxy, TLS: a refusal, a pin that does not match, ...).
// - qxpNoteSetupFailure: notes a failure by the step the connection is in
//   (a system error while connecting, else the gateway's refusal or end of
//   the upgrade or open; ETIMEDOUT as not answered in time); nothing
//   outside the set-up.
// The first failure noted stands; qxpConnect clears it.
bool qxpInSetup(const _QXPConnection* conn);
bool qxpInHandshake(const _QXPConnection* conn);
int qxpSetupMsLeft(const _QXPConnection* conn, long long nowMs);
bool qxpSetupOverdue(const _QXPConnection* conn, long long nowMs);
void qxpEndStalledSetup(_QXPConnection* conn, int locks);
void qxpNoteHttpFailure(_QXPConnection* conn, const DSHTTPConnection& http);
void qxpNoteSetupFailure(_QXPConnection* conn, int error);

// Releases a connection inside the library: frees its host and request
// record; while tearing down also removes it from the pool and frees it
// (returns true then). Called with the handle mutex held and the
// connection mutex not held.
bool connCleanupConnection(_QXPConnection* conn);
// Frees a lookup or control connection's request record.
void qxpFreeRequest(_QXPConnection* conn);

// Runs the teardown end: hard-closes and frees every pooled connection,
// then raises callback 2.
void _qxpCompleteTearDown(_QXPVrx* vrx);

// Entry of the worker thread; the argument is the handle.
void* qxp_worker_main(void* vrx);

// Allocates and initialises a connection record (mutex, state 0).
_QXPConnection* qxpNewConnection(_QXPVrx* vrx);
void qxpFreeConnection(_QXPConnection* conn);

// Takes the queued callback records naming `conn` out of the queue (they
// are never delivered) and returns how many; the caller holds conn's mutex
// and takes them off its count of pending callbacks.
int qxpDropQueuedRecords(_QXPVrx* vrx, _QXPConnection* conn);
// Frees every queued callback record naming `conn` (all for null, with the
// free list).
void qxpPurgeQueue(_QXPVrx* vrx, _QXPConnection* conn);

// Words for the library's own error numbers (QXP_E_*) and the resolver's
// negative codes; null for a system error number (DSErrorText has those).
const char* qxpErrorWords(int error);
// Words for a result of the TLS layer: its own numbers, the TLS library's
// failure classes, or a system error number.
DSErrorText qxpTlsResultWords(int result);
