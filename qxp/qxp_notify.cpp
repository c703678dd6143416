// Raising callbacks (direct or queued), waking the worker, and delivering
// queued callbacks on the caller's thread.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qxp/qxp_dsssl.h"

namespace {

const int kMaxFreeRecords = 256;

QXPQueuedRecord* takeRecord(_QXPVrx* v) {
    QXPQueuedRecord* r = v->queue_free;
    if (r) {
        v->queue_free = r->next;
        v->queue_free_count--;
        memset(r, 0, sizeof(*r));
        return r;
    }
    return static_cast<QXPQueuedRecord*>(calloc(1, sizeof(QXPQueuedRecord)));
}

void giveRecord(_QXPVrx* v, QXPQueuedRecord* r) {
    if (v->queue_free_count >= kMaxFreeRecords) {
        free(r);
        return;
    }
    r->next = v->queue_free;
    v->queue_free = r;
    v->queue_free_count++;
}

void fill(_QXPCallbackInfo* info, int type, _QXPConnection* conn, int error, void* data, int count,
          int value) {
    info->error = error;
    info->type = type;
    info->conn = conn;
    switch (type) {
        case QXP_TEARDOWN_DONE: info->value = value; break;
        case QXP_WRITE_DONE:
        case QXP_READ_DONE: info->count = count; break;
        case QXP_DNS_LOOKUP_DONE:
            info->data = data;
            info->value = value;
            break;
        case QXP_SERVICE_CONTROL_DONE: info->data = data; break;
        default: break;
    }
}


// The handle whose loop pass runs on this thread (the worker's), and the
// type of the first record queued during the pass that found the queue
// empty (0: none).
thread_local _QXPVrx* t_deferring = nullptr;
thread_local int t_announceDue = 0;

// Writes the byte that makes the caller end of the socket pair readable.
void announce(_QXPVrx* v, int type) {
    char b = static_cast<char>(type);
    ssize_t n = send(v->worker_sock, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != 1) {
        // The record stays queued; the caller drains the whole queue at the
        // next byte it reads, and a full pair holds such bytes.
        DS_LOG("notify_event", 10, "unexpected return %d from send() socket = %d, event = %d, error = %d (%s)",
               static_cast<int>(n), v->worker_sock, type, errno, DSErrorText(errno).c_str());
    }
}

// Lowers a connection's count of pending callbacks by `delivered`.
void endDelivery(_QXPVrx* v, _QXPConnection* conn, int delivered) {
    pthread_mutex_lock(&conn->mutex);
    conn->cb_in_progress -= delivered;
    if (conn->cb_in_progress == 0) pthread_cond_broadcast(&v->release_cond);
    pthread_mutex_unlock(&conn->mutex);
}

}  // namespace

void qxpDeferAnnouncements(_QXPVrx* v) {
    t_deferring = v;
    t_announceDue = 0;
}

void qxpAnnounceNow(_QXPVrx* v) {
    int type = t_announceDue;
    t_announceDue = 0;
    if (type) announce(v, type);
}

void qxpFlushAnnouncements(_QXPVrx* v) {
    qxpAnnounceNow(v);
    t_deferring = nullptr;
}

void _qxpInvokeCallback(int type, int locks, _QXPVrx* v, _QXPConnection* conn, int error,
                        void* data, int count, int value) {
    if (!v) {
        DS_LOG("qxp", 10, "vrx NULL in call to qxpInvokeCallback!");
        return;
    }
    if (v->magic != QXP_VRX_MAGIC) {
        DS_LOG("qxp", 10, "_magic does not match the expected value!");
        return;
    }
    if (!v->callback) return;
    if (v->flags & QXP_OPT_QUEUED) {
        // A record naming a connection is counted until delivered: the
        // connection is neither reused nor freed while it waits. It is
        // queued under the connection's mutex (connection before queue
        // mutex, always).
        if (conn && !(locks & QXP_LOCK_CONN)) pthread_mutex_lock(&conn->mutex);
        pthread_mutex_lock(&v->queue_mutex);
        QXPQueuedRecord* r = takeRecord(v);
        if (!r) {
            pthread_mutex_unlock(&v->queue_mutex);
            if (conn && !(locks & QXP_LOCK_CONN)) pthread_mutex_unlock(&conn->mutex);
            DS_LOG("qxp", 10, "no memory for callback %d", type);
            return;
        }
        fill(&r->info, type, conn, error, data, count, value);
        if (conn) {
            conn->cb_in_progress++;
            r->context = conn->context;
        }
        bool wasEmpty = v->queue_head == nullptr;
        if (v->queue_tail) v->queue_tail->next = r;
        else v->queue_head = r;
        v->queue_tail = r;
        // The caller delivers until the queue is empty, so only a record
        // that finds the queue empty needs a byte.
        if (type == QXP_TEARDOWN_DONE) {
            // Written under the queue mutex: once the caller can take this
            // record (its handler may free the handle) this thread no
            // longer touches the handle.
            if (wasEmpty) announce(v, type);
            pthread_mutex_unlock(&v->queue_mutex);
            return;
        }
        pthread_mutex_unlock(&v->queue_mutex);
        if (conn && !(locks & QXP_LOCK_CONN)) pthread_mutex_unlock(&conn->mutex);
        // Any other record: the handle lives on until the worker raises
        // callback 2, so the byte is written after the mutexes are released
        // (the caller may take the record before its byte arrives; a byte
        // that then finds the queue empty only wakes). During a loop pass
        // the worker writes one byte after the pass instead, when it holds
        // no lock: a caller woken while the worker still held the
        // connection's mutex would only block on it.
        if (wasEmpty) {
            if (t_deferring != v) announce(v, type);
            else if (!t_announceDue) t_announceDue = type;
        }
        return;
    }
    _QXPCallbackInfo info;
    memset(&info, 0, sizeof(info));
    fill(&info, type, conn, error, data, count, value);
    QXPCallback cb = v->callback;
    void* ctx = v->context;
    if (conn) {
        if (!(locks & QXP_LOCK_CONN)) pthread_mutex_lock(&conn->mutex);
        ctx = conn->context;
        conn->cb_in_progress++;
        pthread_mutex_unlock(&conn->mutex);
    }
    if (locks & QXP_LOCK_VRX) pthread_mutex_unlock(&v->mutex);
    cb(type, v, conn, &info, ctx);
    if (type == QXP_TEARDOWN_DONE) return;  // the handle may be gone
    if (locks & QXP_LOCK_VRX) pthread_mutex_lock(&v->mutex);
    if (conn) {
        pthread_mutex_lock(&conn->mutex);
        conn->cb_in_progress--;
        if (conn->cb_in_progress == 0) pthread_cond_broadcast(&v->release_cond);
        if (!(locks & QXP_LOCK_CONN)) pthread_mutex_unlock(&conn->mutex);
    }
}

void qxpWakeWorker(_QXPVrx* v, int op) {
    char b = static_cast<char>(op);
    if (send(v->caller_sock, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN)
        DS_LOG("qxp", 10, "wake-up of the worker failed with error %d (%s)", errno, DSErrorText(errno).c_str());
}

void qxpGetCallbacks(_QXPVrx* v) {
    if (!v || v->magic != QXP_VRX_MAGIC) return;
    // Wake-up bytes only wake: drain them all, then deliver every queued
    // record.
    char bytes[64];
    bool any = false;
    for (;;) {
        ssize_t n = recv(v->caller_sock, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            // A short read took every byte there was: a byte that comes
            // later makes the socket readable again.
            if (n < static_cast<ssize_t>(sizeof(bytes))) break;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            DS_LOG("qxp", 10, "intra_qxp recv failed with error %d (%s)", errno, DSErrorText(errno).c_str());
        break;
    }
    if (!any) return;
    // Write and read completions (4 and 5) of one connection usually come
    // in runs: their count of pending callbacks is lowered once per run,
    // and their context is the one the record took when it was queued
    // (a connection's context changes only when it is released, which
    // drops its queued records, or reused, which waits for them). Any
    // other record ends a run first and reads the context at delivery.
    _QXPConnection* run = nullptr;
    int runLength = 0;
    for (;;) {
        pthread_mutex_lock(&v->queue_mutex);
        QXPQueuedRecord* r = v->queue_head;
        if (!r) {
            pthread_mutex_unlock(&v->queue_mutex);
            break;
        }
        v->queue_head = r->next;
        if (!v->queue_head) v->queue_tail = nullptr;
        _QXPCallbackInfo info = r->info;
        void* recordContext = r->context;
        giveRecord(v, r);
        pthread_mutex_unlock(&v->queue_mutex);
        _QXPConnection* conn = info.conn;
        bool completion = conn && (info.type == QXP_WRITE_DONE || info.type == QXP_READ_DONE);
        if (run && (!completion || conn != run)) {
            endDelivery(v, run, runLength);
            run = nullptr;
            runLength = 0;
        }
        void* ctx = v->context;
        if (completion) {
            ctx = recordContext;
        } else if (conn) {
            pthread_mutex_lock(&conn->mutex);
            ctx = conn->context;
            pthread_mutex_unlock(&conn->mutex);
        }
        v->callback(info.type, v, conn, &info, ctx);
        if (info.type == QXP_TEARDOWN_DONE) return;
        if (completion) {
            run = conn;
            runLength++;
        } else if (conn) {
            endDelivery(v, conn, 1);
        }
    }
    if (run) endDelivery(v, run, runLength);
}

int qxpDropQueuedRecords(_QXPVrx* v, _QXPConnection* conn) {
    int dropped = 0;
    pthread_mutex_lock(&v->queue_mutex);
    QXPQueuedRecord** pp = &v->queue_head;
    v->queue_tail = nullptr;
    while (*pp) {
        QXPQueuedRecord* r = *pp;
        if (r->info.conn == conn) {
            *pp = r->next;
            giveRecord(v, r);
            dropped++;
        } else {
            v->queue_tail = r;
            pp = &r->next;
        }
    }
    pthread_mutex_unlock(&v->queue_mutex);
    return dropped;
}

// Frees every queued record (those naming `conn`, or all for null).
void qxpPurgeQueue(_QXPVrx* v, _QXPConnection* conn) {
    pthread_mutex_lock(&v->queue_mutex);
    QXPQueuedRecord** pp = &v->queue_head;
    v->queue_tail = nullptr;
    while (*pp) {
        QXPQueuedRecord* r = *pp;
        if (!conn || r->info.conn == conn) {
            *pp = r->next;
            free(r);
        } else {
            v->queue_tail = r;
            pp = &r->next;
        }
    }
    if (!conn) {
        while (v->queue_free) {
            QXPQueuedRecord* r = v->queue_free;
            v->queue_free = r->next;
            free(r);
        }
        v->queue_free_count = 0;
    }
    pthread_mutex_unlock(&v->queue_mutex);
}
