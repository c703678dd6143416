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


}  // namespace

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
        if (conn) {
            // Counted until delivered: the connection is neither reused nor
            // freed while a record naming it waits. (Connection before
            // queue mutex, always.)
            if (!(locks & QXP_LOCK_CONN)) pthread_mutex_lock(&conn->mutex);
            conn->cb_in_progress++;
            if (!(locks & QXP_LOCK_CONN)) pthread_mutex_unlock(&conn->mutex);
        }
        pthread_mutex_lock(&v->queue_mutex);
        QXPQueuedRecord* r = takeRecord(v);
        if (!r) {
            pthread_mutex_unlock(&v->queue_mutex);
            DS_LOG("qxp", 10, "no memory for callback %d", type);
            if (conn) {
                if (!(locks & QXP_LOCK_CONN)) pthread_mutex_lock(&conn->mutex);
                conn->cb_in_progress--;
                if (!(locks & QXP_LOCK_CONN)) pthread_mutex_unlock(&conn->mutex);
            }
            return;
        }
        fill(&r->info, type, conn, error, data, count, value);
        bool wasEmpty = v->queue_head == nullptr;
        if (v->queue_tail) v->queue_tail->next = r;
        else v->queue_head = r;
        v->queue_tail = r;
        // The caller delivers until the queue is empty, so only a record
        // that finds the queue empty needs a byte. It is written under the
        // queue mutex: once the caller can take the record (callback 2 may
        // free the handle) this thread no longer touches the handle.
        char b = static_cast<char>(type);
        ssize_t n = wasEmpty ? send(v->worker_sock, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) : 1;
        if (n != 1) {
            // The record stays queued; the caller drains the whole queue at
            // the next byte it reads, and a full pair holds such bytes.
            DS_LOG("notify_event", 10, "unexpected return %d from send() socket = %d, event = %d, error = %d (%s)",
                   static_cast<int>(n), v->worker_sock, type, errno, DSErrorText(errno).c_str());
        }
        pthread_mutex_unlock(&v->queue_mutex);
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
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            DS_LOG("qxp", 10, "intra_qxp recv failed with error %d (%s)", errno, DSErrorText(errno).c_str());
        break;
    }
    if (!any) return;
    for (;;) {
        pthread_mutex_lock(&v->queue_mutex);
        QXPQueuedRecord* r = v->queue_head;
        if (!r) {
            pthread_mutex_unlock(&v->queue_mutex);
            return;
        }
        v->queue_head = r->next;
        if (!v->queue_head) v->queue_tail = nullptr;
        _QXPCallbackInfo info = r->info;
        _QXPConnection* conn = info.conn;
        giveRecord(v, r);
        pthread_mutex_unlock(&v->queue_mutex);
        void* ctx = v->context;
        if (conn) {
            pthread_mutex_lock(&conn->mutex);
            ctx = conn->context;
            pthread_mutex_unlock(&conn->mutex);
        }
        v->callback(info.type, v, conn, &info, ctx);
        if (info.type == QXP_TEARDOWN_DONE) return;
        if (conn) {
            pthread_mutex_lock(&conn->mutex);
            if (--conn->cb_in_progress == 0) pthread_cond_broadcast(&v->release_cond);
            pthread_mutex_unlock(&conn->mutex);
        }
    }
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
