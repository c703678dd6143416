// The worker thread of a handle: TLS set-up, the probe, the poll loop over
// the socket pair and every pooled connection, and the reactions to what
// the gateway sends.
#include "qxp/qxp_dsssl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/error_text.h"
#include "foundation/hash.h"
#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "foundation/name_lookup.h"
#include "qxp/qxp_dsssl_stream.h"
#include "qxp/qxp_dsssl_wire.h"

namespace {

bool addressUsable(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr != 0;
    if (a.ss_family == AF_INET6) {
        static const in6_addr zero = {};
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &zero, sizeof(zero)) != 0;
    }
    return false;
}

const char* hostOrNull(const _QXPConnection* c) { return c->host ? c->host : "NULL"; }

// The socket to wait on: the HTTP connection's while it connects.
int connFd(const _QXPConnection* c) {
    if (c->state == QXP_CS_CONNECTING) return c->http ? c->http->sock : -1;
    return c->sock;
}

bool hasUndecoded(const _QXPConnection* c) {
    return bufDataAvailable(&c->in_buf) > 0 || qxpStreamHasOutput(&c->dec);
}

bool conn_want_reads(const _QXPConnection* c) {
    int s = c->state;
    if (s >= QXP_CS_CONNECTING && s <= QXP_CS_UPGRADED) return true;
    if (s >= QXP_CS_OPEN_SENT && s <= QXP_CS_CLOSE_ANSWERED)
        return bufDataAvailable(&c->read_buf) < QXP_READ_LIMIT && !hasUndecoded(c);
    return s == QXP_CS_SOFT_CLOSED && !hasUndecoded(c);
}

bool conn_want_writes(const _QXPConnection* c) {
    int s = c->state;
    if (s < QXP_CS_CONNECTING || s > QXP_CS_CLOSE_ANSWERED) return false;
    if (s == QXP_CS_CONNECTING) return c->http && c->http->write_wanted;
    if (bufDataAvailable(&c->send_buf) > 0 || bufDataAvailable(&c->write_buf) > 0) return true;
    return s == QXP_CS_CLOSING || s == QXP_CS_PEER_CLOSED;
}

// Decoded bytes that are ready to be handled without waiting on a socket.
bool readyWithoutSocket(const _QXPConnection* c) {
    if (c->state < QXP_CS_TLS_UP || c->state > QXP_CS_SOFT_CLOSED) return false;
    if (bufDataAvailable(&c->read_buf) >= QXP_READ_LIMIT &&
        (c->state == QXP_CS_OPEN_SENT || c->state == QXP_CS_OPEN))
        return false;
    return hasUndecoded(c) || (c->ssl && DSSSL_has_data_torecv(c->ssl));
}

void handle_dns_response(_QXPVrx* v, _QXPConnection* c);

// Reactions of the worker to the decoded gateway stream of one connection.
class WorkerSink : public QXPStreamSink {
public:
    WorkerSink(_QXPVrx* v, _QXPConnection* c) : m_v(v), m_c(c) {}

    bool payload(const uint8_t* data, int len) override {
        m_v->payload_received += static_cast<uint64_t>(len);
        int s = m_c->state;
        if (s != QXP_CS_OPEN_SENT && s != QXP_CS_OPEN) return true;  // dropped
        Buf* rb = &m_c->read_buf;
        // A stream read parked on an empty read buffer takes the bytes
        // straight away (handed over with callback 5 after the read); what
        // does not fit goes to the read buffer behind them.
        if (s == QXP_CS_OPEN && m_c->parked_buf && !m_c->udp && bufDataAvailable(rb) == 0 &&
            m_c->parked_filled < m_c->parked_cap) {
            int take = len < m_c->parked_cap - m_c->parked_filled ? len
                                                                  : m_c->parked_cap - m_c->parked_filled;
            memcpy(static_cast<char*>(m_c->parked_buf) + m_c->parked_filled, data,
                   static_cast<size_t>(take));
            m_c->parked_filled += take;
            data += take;
            len -= take;
            if (len == 0) return true;
        }
        if (rb->cursor > 0 && bufSpaceAvailable(rb) < len) bufCompact(rb);
        if (!bufAdd(rb, len, data)) {
            DS_LOG("worker", 10, "[conn %p] cannot keep %d received bytes", static_cast<void*>(m_c), len);
            return false;
        }
        return true;
    }

    bool closeRecord(int code, int rest) override {
        _QXPConnection* c = m_c;
        // An open reply in the same chunk as the close record is answered
        // first, so the open is not lost.
        if (c->state == QXP_CS_OPEN_SENT && bufDataAvailable(&c->read_buf) > 0) {
            if (!chunkDone()) return false;
        }
        if (c->state == QXP_CS_CLOSE_SENT) {
            dsssl_close_connection(c, 0, false, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return stop();
        }
        if (code == 8) {
            _qxpInvokeCallback(QXP_SESSION_TIMEOUT, QXP_LOCK_VRX | QXP_LOCK_CONN, m_v, nullptr, 0,
                               nullptr, 0, 0);
            DS_LOG("worker", 20, "Closing conn %p due to session timeout", static_cast<void*>(c));
            dsssl_close_connection(c, 0, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return stop();
        }
        if (c->state == QXP_CS_OPEN || c->state == QXP_CS_CLOSING || c->state == QXP_CS_SOFT_CLOSED) {
            // Bytes in a parked read not yet completed count as unread.
            c->state = bufDataAvailable(&c->read_buf) == 0 && c->parked_filled == 0
                           ? QXP_CS_PEER_CLOSED
                           : QXP_CS_PEER_CLOSED_UNREAD;
            int later = bufDataAvailable(&c->in_buf);
            if (rest > 0 || later > 0)
                DS_LOG("worker", 20, "got more data after conn close, len = %d, buf_len = %d", rest,
                       later);
            return true;
        }
        DS_LOG("worker", 20, "got 0 bytes, conn->state = %d", c->state);
        dsssl_close_connection(c, 0, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return stop();
    }

    bool chunkDone() override {
        _QXPConnection* c = m_c;
        if (c->state == QXP_CS_OPEN_SENT) {
            if (c->flags & QXP_CF_DNS) {
                c->state = QXP_CS_OPEN;
                handle_dns_response(m_v, c);
            } else if (c->flags & QXP_CF_CONTROL) {
                controlReply();
            } else if (bufDataAvailable(&c->read_buf) >= 1) {
                // The status byte, taken exactly once.
                uint8_t status = bufGetUChar(&c->read_buf);
                bufUseData(&c->read_buf, 0);
                if (status == 0) {
                    c->state = QXP_CS_OPEN;
                    _qxpInvokeCallback(QXP_CONNECT_DONE, QXP_LOCK_VRX | QXP_LOCK_CONN, m_v, c, 0,
                                       nullptr, 0, 0);
                } else {
                    int err = qxpOpenReplyError(status);
                    DS_LOG("worker", 10, "connect to %s:%d failed. VRX returned error %x (%s)",
                           hostOrNull(c), c->port, err, DSErrorText(err, qxpErrorWords(err)).c_str());
                    dsssl_close_connection(c, err, false, QXP_LOCK_VRX | QXP_LOCK_CONN);
                    return stop();
                }
            }
        } else if (c->state == QXP_CS_OPEN && (c->flags & QXP_CF_DNS)) {
            handle_dns_response(m_v, c);
        } else if (c->state == QXP_CS_CLOSE_SENT) {
            bufClear(&c->read_buf);
        }
        return !closed();
    }

    bool full() override {
        return (m_c->state == QXP_CS_OPEN_SENT || m_c->state == QXP_CS_OPEN) &&
               bufDataAvailable(&m_c->read_buf) >= QXP_READ_LIMIT;
    }

    bool closed() const {
        return m_stopped || m_c->state == QXP_CS_DEAD || m_c->state == QXP_CS_SOFT_CLOSED;
    }

private:
    bool stop() {
        m_stopped = true;
        return false;
    }

    void controlReply() {
        _QXPConnection* c = m_c;
        Buf* rb = &c->read_buf;
        if (bufDataAvailable(rb) < 2) return;
        bufSetMark(rb);
        int len = bufGetUShort(rb);
        if (bufDataAvailable(rb) < len) {
            bufRewindToMark(rb);
            return;
        }
        QXPControlRequest* req = static_cast<QXPControlRequest*>(c->context);
        if (req && req->reply) {
            req->reply->data = bufData(rb);
            req->reply->length = static_cast<uint32_t>(len);
        }
        bufUseData(rb, len);
        c->state = QXP_CS_CLOSING;
        _qxpInvokeCallback(QXP_SERVICE_CONTROL_DONE, QXP_LOCK_VRX | QXP_LOCK_CONN, m_v, nullptr, 0,
                           req ? req->reply : nullptr, 0, 0);
    }

    _QXPVrx* m_v;
    _QXPConnection* m_c;
    bool m_stopped = false;
};

void lookupAnswered(_QXPVrx* v, _QXPConnection* c, QXPLookupRecord* rec, bool failed) {
    QXPLookupResult* res = rec ? rec->result : nullptr;
    int data = rec ? rec->data : 0;
    int err = failed || !res || res->count == 0 ? 5 : 0;
    _qxpInvokeCallback(QXP_DNS_LOOKUP_DONE, QXP_LOCK_VRX | QXP_LOCK_CONN, v,
                       failed ? c : nullptr, err, res, 0, data);
}

// Lookup answers in the read buffer of a lookup connection.
void handle_dns_response(_QXPVrx* v, _QXPConnection* c) {
    Buf* rb = &c->read_buf;
    int version = v->qxp_version;
    while (bufDataAvailable(rb) > 0 && c->state == QXP_CS_OPEN) {
        if (version == 0) {
            QXPLookupRecord* rec = static_cast<QXPLookupRecord*>(c->context);
            bool ok = bufDataAvailable(rb) == 4 && memcmp(bufData(rb), "\0\0\0\0", 4) != 0;
            if (ok && rec && rec->result) {
                rec->result->count = 1;
                memcpy(&rec->result->addrs[0], bufData(rb), 4);
            }
            bufClear(rb);
            c->state = QXP_CS_CLOSING;
            lookupAnswered(v, c, rec, !ok);
            return;
        }
        bufSetMark(rb);
        int status = bufGetUChar(rb);
        QXPLookupRecord* rec = static_cast<QXPLookupRecord*>(c->context);
        int qid = -1;
        if (version >= 3) {
            if (bufDataAvailable(rb) < 2 || !c->lookups) {
                bufRewindToMark(rb);
                return;
            }
            qid = bufGetUShort(rb);
            _QXPDnsRequest* req = static_cast<_QXPDnsRequest*>(c->lookups->get(qid));
            if (!req) {
                DS_LOG("worker", 10, "Failed to find request object for dns query_id %d.", qid);
                c->state = QXP_CS_CLOSING;
                return;
            }
            DS_LOG("worker", 30, "Got dns response for query_id %d from vrx", qid);
            rec = req->lookup;
        }
        if (status != 0) {
            bufUseData(rb, 0);
            DS_LOG("worker", 20, "dns lookup failed with %d response", status);
            if (version < 3) c->state = QXP_CS_CLOSING;
            lookupAnswered(v, c, rec, true);
            if (version < 3) return;
            if (c->lookups) c->lookups->remove(qid);
            continue;
        }
        if (bufDataAvailable(rb) < 2) {
            bufRewindToMark(rb);
            return;
        }
        int bytes = bufGetUShort(rb);
        if (bufDataAvailable(rb) < bytes) {
            bufRewindToMark(rb);
            return;
        }
        int count = bytes / 4;
        if (rec && rec->result) {
            memset(rec->result->addrs, 0, sizeof(rec->result->addrs));
            for (int i = 0; i < count && i < 8; i++)
                memcpy(&rec->result->addrs[i], bufData(rb) + 4 * i, 4);
            rec->result->count = static_cast<uint32_t>(count > 8 ? 8 : count);
        }
        bufUseData(rb, bytes);
        DS_LOG("worker", 50, "dns lookup callback with %d IPs", count);
        if (version < 3) c->state = QXP_CS_CLOSING;
        lookupAnswered(v, c, rec, false);
        if (version < 3) return;
        if (c->lookups) c->lookups->remove(qid);
    }
}

// Hands buffered bytes to a parked read.
void completeParkedRead(_QXPVrx* v, _QXPConnection* c) {
    if (!c->parked_buf || (bufDataAvailable(&c->read_buf) == 0 && c->parked_filled == 0)) return;
    Buf* rb = &c->read_buf;
    int n;
    if (c->parked_filled > 0) {
        // Filled while decoding; the read buffer holds only what came after.
        n = c->parked_filled;
        c->parked_filled = 0;
    } else if (c->udp) {
        if (bufDataAvailable(rb) < 8) return;
        bufSetMark(rb);
        int len = bufGetUShort(rb);
        if (bufDataAvailable(rb) < 6 + len) {
            bufRewindToMark(rb);
            return;
        }
        uint32_t addr;
        memcpy(&addr, bufData(rb), 4);
        bufUseData(rb, 4);
        uint16_t port = bufGetUShort(rb);
        if (c->parked_addr) *c->parked_addr = addr;
        if (c->parked_port) *c->parked_port = port;
        n = len < c->parked_cap ? len : c->parked_cap;
        memcpy(c->parked_buf, bufData(rb), static_cast<size_t>(n));
        bufUseData(rb, len);
    } else {
        n = bufDataAvailable(rb) < c->parked_cap ? bufDataAvailable(rb) : c->parked_cap;
        memcpy(c->parked_buf, bufData(rb), static_cast<size_t>(n));
        bufUseData(rb, n);
    }
    c->parked_buf = nullptr;
    c->parked_addr = nullptr;
    c->parked_port = nullptr;
    _qxpInvokeCallback(QXP_READ_DONE, QXP_LOCK_VRX | QXP_LOCK_CONN, v, c, 0, nullptr, n, 0);
}

// Decodes what the connection has received but not yet decoded.
void read_data_buf(_QXPVrx* v, _QXPConnection* c) {
    if (c->state == QXP_CS_OPEN_SENT && !c->inflate_started) {
        int rc = qxpStreamStart(&c->dec, (c->flags & QXP_CF_GW_GZIP) != 0);
        if (rc != 0) {
            dsssl_close_connection(c, rc, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return;
        }
        c->inflate_started = true;
    }
    WorkerSink sink(v, c);
    int consumed = 0;
    int rc = qxpStreamDecode(&c->dec, reinterpret_cast<const uint8_t*>(bufData(&c->in_buf)),
                             bufDataAvailable(&c->in_buf), &consumed, &sink);
    if (sink.closed()) {
        bufClear(&c->in_buf);
        return;
    }
    bufUseData(&c->in_buf, consumed);
    if (rc > 0) {
        DS_LOG("worker", 10, "[conn %p] malformed gateway stream, error %d (%s)", static_cast<void*>(c),
               rc, DSErrorText(rc).c_str());
        dsssl_close_connection(c, rc, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return;
    }
    completeParkedRead(v, c);
}

// Readable: one TLS read (when nothing undecoded is left), then decoding.
bool handleReadable(_QXPVrx* v, _QXPConnection* c) {
    if (!hasUndecoded(c)) {
        if (!_bufReserve(&c->in_buf, QXP_TLS_READ)) {
            dsssl_close_connection(c, ENOMEM, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return true;
        }
        // TLS work runs without the connection mutex: from the open message
        // on only this thread uses the TLS connection and the undecoded
        // bytes.
        unsigned got = 0;
        DSSSL* ssl = c->ssl;
        char* space = bufSpace(&c->in_buf);
        pthread_mutex_unlock(&c->mutex);
        int rc = DSSSL_recv(ssl, space, QXP_TLS_READ, &got);
        pthread_mutex_lock(&c->mutex);
        if (got > 0) {
            DS_LOG_LIMITED("worker", 50, "read %u bytes from connection: socket %d, host %s", got,
                           c->sock, hostOrNull(c));
            bufAdded(&c->in_buf, static_cast<int>(got));
            v->wire_received += got;
        } else if (rc == EAGAIN) {
            return true;
        } else {
            int err = rc != 0 ? rc : ECONNRESET;
            DS_LOG("DSSSL_recv", 10, "returned 0x%x error (%s).", err, qxpTlsResultWords(err).c_str());
            dsssl_close_connection(c, err, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return true;
        }
    }
    read_data_buf(v, c);
    return true;
}

// Writable: frame, queue the close record when due, and send.
bool handleWritable(_QXPVrx* v, _QXPConnection* c) {
    Buf* sb = &c->send_buf;
    Buf* wb = &c->write_buf;
    if (bufDataAvailable(sb) <= QXP_FRAME_INPUT) {
        QXPFrameResult r;
        memset(&r, 0, sizeof(r));
        bool ok = true;
        int avail = bufDataAvailable(wb);
        if (avail > 0) {
            // Deflating takes long: the caller may append meanwhile. The
            // bytes at the front stay put (writers append within the
            // capacity and only this thread consumes or compacts), and the
            // send buffer and the deflate stream are this thread's alone.
            Buf front;
            int take = avail < QXP_FRAME_INPUT ? avail : QXP_FRAME_INPUT;
            bufInitFromArray(&front, take, bufData(wb));
            bufAdded(&front, take);
            z_stream* zs = c->deflate_init ? &c->deflate_zs : nullptr;
            pthread_mutex_unlock(&c->mutex);
            ok = qxpFrameOutgoing(&front, sb, zs, &r);
            pthread_mutex_lock(&c->mutex);
            bufUseData(wb, r.taken);
        }
        if (!ok) {
            dsssl_close_connection(c, ENOMEM, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return true;
        }
        if (r.taken > 0) {
            v->payload_sent += static_cast<uint64_t>(r.taken);
            v->wire_sent += static_cast<uint64_t>(r.produced);
            DS_LOG_LIMITED("worker", 50, "compressed %d -> %d bytes: socket %d, host %s", r.taken,
                           r.produced, c->sock, hostOrNull(c));
        }
        if ((c->state == QXP_CS_CLOSING || c->state == QXP_CS_PEER_CLOSED) &&
            bufDataAvailable(wb) == 0) {
            if (!qxpPutCloseRecord(sb)) {
                dsssl_close_connection(c, ENOMEM, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
                return true;
            }
            c->state = c->state == QXP_CS_CLOSING ? QXP_CS_CLOSE_SENT : QXP_CS_CLOSE_ANSWERED;
        }
    }
    int rc = 0;
    unsigned sent = 0;
    if (bufDataAvailable(sb) > 0) {
        DSSSL* ssl = c->ssl;
        const char* data = bufData(sb);
        unsigned len = static_cast<unsigned>(bufDataAvailable(sb));
        pthread_mutex_unlock(&c->mutex);
        rc = DSSSL_send(ssl, data, len, &sent);
        pthread_mutex_lock(&c->mutex);
    }
    if (rc != 0 && rc != EAGAIN) {
        DS_LOG("worker", 10, "DSSSL_send failed. Error %d (%s)", rc, qxpTlsResultWords(rc).c_str());
        dsssl_close_connection(c, rc, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return true;
    }
    DS_LOG_LIMITED("worker", 50,
                   "[conn %p] wrote %u bytes: socket %d, host %s, DSSSL_has_data_tosend %d",
                   static_cast<void*>(c), sent, c->sock, hostOrNull(c), 0);
    bufUseData(sb, static_cast<int>(sent));
    if (rc != EAGAIN && bufDataAvailable(sb) == 0 && c->state == QXP_CS_CLOSE_ANSWERED) {
        dsssl_close_connection(c, 0, false, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return true;
    }
    if (sb->cursor > QXP_FRAME_INPUT) bufCompact(sb);
    // A waiting writer is woken once half the write buffer is free, and the
    // buffer is compacted at that point: a writer that keeps it full then
    // costs one wake-up and one move of at most half the buffer per half
    // buffer sent, not one of each per chunk.
    int half = wb->capacity / 2;
    if (wb->cursor >= half && bufSpaceAvailable(wb) < QXP_FRAME_INPUT) bufCompact(wb);
    if ((c->flags & QXP_CF_WRITER_WAITING) && wb->capacity - wb->n >= half) {
        c->flags &= ~QXP_CF_WRITER_WAITING;
        // As often as the tunnel's traffic (others' too) fills the buffer:
        // a debug line, as the one that it is full.
        DS_LOG_LIMITED("worker", 40, "[conn %p] wake up the client to resume.",
                       static_cast<void*>(c));
        _qxpInvokeCallback(QXP_WRITE_DONE, QXP_LOCK_VRX | QXP_LOCK_CONN, v, c, 0, nullptr, 0, 0);
    }
    return true;
}

// Whether the last send went out whole and more is waiting: then the next
// chunk follows in the same pass, so that one wake-up of the gateway and
// one of the caller cover several chunks. The TLS-send buffer still holds
// at most one chunk's frames at a time.
bool moreToSend(const _QXPConnection* c) {
    return c->state >= QXP_CS_OPEN_SENT && c->state <= QXP_CS_CLOSE_ANSWERED &&
           bufDataAvailable(&c->send_buf) == 0 && bufDataAvailable(&c->write_buf) > 0;
}

bool isErrorEvent(short ev) {
    // A hang-up without readable data, an invalid descriptor or an error:
    // the end of this connection only.
    return (ev & (POLLERR | POLLNVAL)) || ((ev & POLLHUP) && !(ev & POLLIN));
}

// One connection's events in a loop pass; returns whether any was acted on.
bool handleConnection(_QXPVrx* v, _QXPConnection* c, int index, short ev) {
    // An established connection reads no clock here.
    if (qxpInSetup(c) && qxpSetupOverdue(c, qxpMonotonicMs())) {
        qxpEndStalledSetup(c, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return true;
    }
    int fd = connFd(c);
    if (fd < 0) return false;
    if (ev != 0 && v->fds[index].fd != fd) return true;  // stale: entry was reused
    if (c->state == QXP_CS_FORCE_CLOSE) {
        dsssl_close_connection(c, ECONNABORTED, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return true;
    }
    if (c->state == QXP_CS_CONNECTING && isErrorEvent(ev)) {
        // The HTTP connection reads the socket's own error (a refused
        // connect, say) and records it; it ends the connection, which
        // must not stay in a state that the next poll flags again.
        dsssl_do_connect(c, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        if (c->state == QXP_CS_CONNECTING)
            dsssl_close_connection(c, ECONNABORTED, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        return true;
    }
    if (c->state >= QXP_CS_CONNECTING && c->state <= QXP_CS_UPGRADED) {
        if (isErrorEvent(ev)) {
            dsssl_close_connection(c, ECONNABORTED, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return true;
        }
        if ((ev & (POLLIN | POLLOUT)) || qxpInHandshake(c)) {
            dsssl_do_connect(c, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
            return true;
        }
        return false;
    }
    bool handled = false;
    if ((ev & POLLOUT) && c->state >= QXP_CS_OPEN_SENT && c->state <= QXP_CS_CLOSE_ANSWERED) {
        handled = handleWritable(v, c);
        for (int chunks = 1; chunks < QXP_CHUNKS_PER_PASS && moreToSend(c); chunks++) {
            // A writer that the last chunk made room for learns it now,
            // while this thread frames and sends the next one.
            pthread_mutex_unlock(&c->mutex);
            qxpAnnounceNow(v);
            pthread_mutex_lock(&c->mutex);
            if (!moreToSend(c)) break;
            handleWritable(v, c);
        }
    }
    if ((ev & POLLIN) && c->state >= QXP_CS_OPEN_SENT && c->state <= QXP_CS_SOFT_CLOSED && c->ssl)
        handled = handleReadable(v, c) || handled;
    if (isErrorEvent(ev) && c->state >= QXP_CS_CONNECTING && c->state <= QXP_CS_FORCE_CLOSE) {
        DS_LOG("worker", 10, "error in conn index=%d, ssl_sock=%d,  closing the connection (%s)",
               index - 1, c->sock, (ev & POLLNVAL) ? "invalid descriptor"
                                   : (ev & POLLERR) ? "socket error" : "hung up");
        dsssl_close_connection(c, ECONNABORTED, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        handled = true;
    } else if (isErrorEvent(ev) && c->state == QXP_CS_DEAD) {
        handled = true;
    }
    return handled;
}

// The poll's time-out for a connection in its set-up, in ms: a TLS
// handshake (which has its own budget) wakes the loop every second to let
// that budget run out; a set-up with a deadline at it. -1: no time-out.
int setupWaitMs(const _QXPConnection* c, long long now) {
    int wait = qxpSetupMsLeft(c, now);
    if (qxpInHandshake(c) && (wait < 0 || wait > 1000)) wait = 1000;
    return wait;
}

// Builds the poll array: the socket pair, then each pooled connection.
// *waitMs (when given) is the shortest wait a connection asks for (-1:
// none).
int mark_fds(_QXPVrx* v, int* waitMs = nullptr) {
    v->fds[0].fd = v->worker_sock;
    v->fds[0].events = POLLIN;
    v->fds[0].revents = 0;
    long long now = -1;  // read once, when a connection in its set-up wants it
    int n = 1;
    for (int i = 0; i < v->conn_pool_sz; i++) {
        _QXPConnection* c = v->conn_pool[i];
        pthread_mutex_lock(&c->mutex);
        if (waitMs && qxpInSetup(c)) {
            if (now < 0) now = qxpMonotonicMs();
            int wait = setupWaitMs(c, now);
            if (wait >= 0 && (*waitMs < 0 || wait < *waitMs)) *waitMs = wait;
        }
        pollfd& p = v->fds[n++];
        p.fd = connFd(c);
        p.events = 0;
        p.revents = 0;
        if (p.fd >= 0) {
            if (conn_want_reads(c)) p.events |= POLLIN;
            if (conn_want_writes(c)) p.events |= POLLOUT;
        }
        pthread_mutex_unlock(&c->mutex);
    }
    return n;
}

// Marks connections whose bytes are ready without the socket; returns
// how many.
int mark_pending(_QXPVrx* v, int nfds) {
    int ready = 0;
    for (int i = 0; i < v->conn_pool_sz && i + 1 < nfds; i++) {
        _QXPConnection* c = v->conn_pool[i];
        pthread_mutex_lock(&c->mutex);
        if (readyWithoutSocket(c) && v->fds[i + 1].fd == connFd(c)) {
            if (v->fds[i + 1].revents == 0) ready++;
            v->fds[i + 1].revents |= POLLIN;
        }
        pthread_mutex_unlock(&c->mutex);
    }
    return ready;
}

int do_select(_QXPVrx* v, int* nfds) {
    pthread_mutex_lock(&v->mutex);
    *nfds = mark_fds(v);
    pthread_mutex_unlock(&v->mutex);
    int ready = poll(v->fds, static_cast<nfds_t>(*nfds), 0);
    if (ready < 0) {
        if (errno != EINTR) {
            DS_LOG("worker", 10, "select failed. Error %d (%s)", errno, DSErrorText(errno).c_str());
            return -1;
        }
        ready = 0;
    }
    pthread_mutex_lock(&v->mutex);
    ready += mark_pending(v, *nfds);
    pthread_mutex_unlock(&v->mutex);
    if (ready > 0) return ready;
    int waitMs = -1;
    pthread_mutex_lock(&v->mutex);
    *nfds = mark_fds(v, &waitMs);
    pthread_mutex_unlock(&v->mutex);
    ready = poll(v->fds, static_cast<nfds_t>(*nfds), waitMs);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        DS_LOG("worker", 10, "select failed. Error %d (%s)", errno, DSErrorText(errno).c_str());
        return -1;
    }
    return ready;
}

bool tearingDown(_QXPVrx* v) {
    pthread_mutex_lock(&v->mutex);
    bool t = (v->status & QXP_ST_TEARING_DOWN) != 0;
    pthread_mutex_unlock(&v->mutex);
    return t;
}

// One pass of the loop: <0 ends the loop.
int do_work(_QXPVrx* v) {
    int nfds = 0;
    int ready = do_select(v, &nfds);
    if (ready < 0) return -1;
    // Every packet the tunnel carries over TLS wakes the worker.
    DS_LOG_LIMITED("worker", 50, "%d sockets are ready for read/write.", ready);
    // A teardown is seen on every pass, even when its stop byte could not
    // be written into a full socket pair.
    if (tearingDown(v)) {
        DS_LOG("worker", 30, "QXP worker has been requested to stop");
        return -2;
    }
    int handled = 0;
    if (v->fds[0].revents & POLLIN) {
        DS_LOG_LIMITED("worker", 50, "intra_qxp_server_sock ready to read.");
        char ops[1024];
        ssize_t n = recv(v->worker_sock, ops, sizeof(ops), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return 0;
            DS_LOG("worker", 10, "intra_qxp_server_sock read failed. Error %d (%s)", -errno,
                   DSErrorText(errno).c_str());
            return -errno;
        }
        if (n == 0) return -1;
        if (memchr(ops, QXP_OP_STOP, static_cast<size_t>(n))) {
            DS_LOG("worker", 30, "QXP worker has been requested to stop");
            return -2;
        }
        handled++;
    }
    qxpDeferAnnouncements(v);
    pthread_mutex_lock(&v->mutex);
    for (int i = 0; i < v->conn_pool_sz; i++) {
        _QXPConnection* c = v->conn_pool[i];
        short ev = i + 1 < nfds ? v->fds[i + 1].revents : 0;
        pthread_mutex_lock(&c->mutex);
        if (handleConnection(v, c, i + 1, ev)) handled++;
        pthread_mutex_unlock(&c->mutex);
    }
    pthread_mutex_unlock(&v->mutex);
    qxpFlushAnnouncements(v);
    if (ready > 0 && handled == 0) {
        DS_LOG("worker", 10, "got selected for %d fds, but used none!", ready);
        return -1;
    }
    return 0;
}

// The probe: one upgrade within `budget` seconds. The budget bounds its
// TLS handshake too: a handshake still under way when it runs out ends
// with its own time-out (a connect failure), not after the layer's 60 s.
int dsssl_timed_connect(_QXPConnection* c, int budget) {
    DS_LOG("connect", 50, "Starting dsssl timed connect");
    pthread_mutex_lock(&c->mutex);
    const long long deadline = qxpMonotonicMs() + static_cast<long long>(budget) * 1000;
    int result = EAGAIN;
    bool progress = true;
    bool lastStep = false;
    for (;;) {
        if (progress) {
            // Each handshake step takes the tighter of this and its own limit.
            if (c->http) c->http->set_handshake_deadline(deadline);
            result = dsssl_do_connect(c, false, QXP_LOCK_CONN);
        }
        if (result != EAGAIN) break;
        long long left = deadline - qxpMonotonicMs();
        if (left <= 0) {
            // One more step lets a handshake report that its time ran out.
            if (lastStep || !qxpInHandshake(c)) break;
            lastStep = progress = true;
            continue;
        }
        if (c->ssl && DSSSL_has_data_torecv(c->ssl)) {
            progress = true;
            continue;
        }
        pollfd p[2];
        p[0].fd = connFd(c);
        p[0].events = (c->state != QXP_CS_CONNECTING || (c->http && c->http->read_wanted)) ? POLLIN
                                                                                          : POLLOUT;
        p[0].revents = 0;
        // A teardown's stop byte ends the wait early.
        p[1].fd = c->owner->worker_sock;
        p[1].events = POLLIN;
        p[1].revents = 0;
        pthread_mutex_unlock(&c->mutex);
        int n = poll(p, 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        int pollErr = errno;
        bool stop = p[1].revents != 0 && tearingDown(c->owner);
        pthread_mutex_lock(&c->mutex);
        if (n < 0 && pollErr != EINTR) {
            result = pollErr;
            break;
        }
        if (stop) break;
        if (p[1].revents != 0) {
            char drain[64];
            while (recv(p[1].fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
            }
        }
        progress = p[0].revents != 0;
    }
    if (c->http) {
        c->http->disconnect();
        delete c->http;
        c->http = nullptr;
    }
    if (c->ssl) DSSSL_shutdown_close(c->ssl);
    else if (c->sock >= 0) close(c->sock);
    c->ssl = nullptr;
    c->sock = -1;
    c->state = QXP_CS_DEAD;
    c->flags |= QXP_CF_RELEASED;
    pthread_mutex_unlock(&c->mutex);
    return result;
}

void setTearingDown(_QXPVrx* v) {
    pthread_mutex_lock(&v->mutex);
    v->status |= QXP_ST_TEARING_DOWN;
    pthread_mutex_unlock(&v->mutex);
}

// TLS context and certificate acceptance; false ends the worker at once.
bool setUpTls(_QXPVrx* v) {
    if (v->fips) {
        DS_LOG("main", 30, "Setting DSSSL to use FIPS ciphers");
        DSSSL_init_FIPS(&v->session);
    } else if (v->od_fips) {
        DS_LOG("main", 30, "Setting DSSSL to use odFIPS");
        int rc = DSSSL_init(&v->session, true);
        if (rc != 0) {
            DS_LOG("main", 10, "DSSSL ODFIPS initialization Error(error %d: %s)", rc,
                   qxpTlsResultWords(rc).c_str());
            return false;
        }
    } else {
        DS_LOG("main", 30, "Setting DSSSL to use Default ciphers");
        DSSSL_init(&v->session, false);
    }
    if (v->chain_func) {
        DSSSL_set_cert_verify_func(&v->session, v->chain_func);
        DSSSL_set_cert_verify_context(&v->session, v->chain_context);
        DS_LOG("main", 30, "Setting QXP certificate callback for DSSSL certificate verification");
    } else {
        DSSSL_set_cert_hash(&v->session, v->cert_pin);
        DS_LOG("main", 30, "Setting QXP certificate hash for DSSSL certificate verification");
    }
    return true;
}

// Fills in the gateway address; 0 or the resolver's (negative) error.
int resolveGateway(_QXPVrx* v) {
    if (addressUsable(v->gw_addr)) return 0;
    int port = (v->security_flags & QXP_SEC_PORT80) ? 80 : 443;
    if (v->proxy && v->proxy->has_address()) {
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&v->gw_addr);
        memset(&v->gw_addr, 0, sizeof(v->gw_addr));
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        return 0;
    }
    char portText[8];
    snprintf(portText, sizeof(portText), "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = DsLookUp(v->host, portText, &hints, &res);
    if (rc != 0) {
        DS_LOG("qxp", 10, "getaddrinfo failed to resolve VRX host %s, err %d (%s)", v->host, rc,
               gai_strerror(rc));
        return rc;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST] = "";
        getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
        DS_LOG("qxp", 30, "VRX host %s resolved to %s, port %d", v->host, text, port);
    }
    if (res->ai_addrlen <= sizeof(v->gw_addr)) memcpy(&v->gw_addr, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return 0;
}

}  // namespace

void* qxp_worker_main(void* arg) {
    _QXPVrx* v = static_cast<_QXPVrx*>(arg);
    _QXPConnection* probe = nullptr;
    if (!setUpTls(v)) goto end;
    probe = qxpNewConnection(v);
    if (!probe || !bufInit(&probe->read_buf, QXP_READBUF_SIZE)) {
        setTearingDown(v);
        _qxpInvokeCallback(QXP_ESTABLISH_DONE, 0, v, nullptr, ENOMEM, nullptr, 0, 0);
        goto end;
    }
    probe->service = 1;
    probe->flags = QXP_CF_CONTROL;
    {
        int rc = resolveGateway(v);
        if (rc != 0) {
            setTearingDown(v);
            qxpFreeConnection(probe);
            probe = nullptr;
            _qxpInvokeCallback(QXP_ESTABLISH_DONE, 0, v, nullptr, rc, nullptr, 0, 0);
            goto end;
        }
        DS_LOG("main", 30, "Using DSSSL to connect to VRX");
        rc = dsssl_timed_connect(probe, v->probe_budget > 0 ? v->probe_budget : 30);
        if (rc != 0 && tearingDown(v)) goto end;  // no callback 1 after a teardown request
        if (rc != 0) {
            DS_LOG("main", 10, "SSL connect failed. Error %d (%s)", rc,
                   DSErrorText(rc, qxpErrorWords(rc)).c_str());
            setTearingDown(v);
            qxpFreeConnection(probe);
            probe = nullptr;
            _qxpInvokeCallback(QXP_ESTABLISH_DONE, 0, v, nullptr, rc, nullptr, 0, 0);
            goto end;
        }
        pthread_mutex_lock(&v->mutex);
        bool stop = (v->status & QXP_ST_TEARING_DOWN) != 0;
        if (!stop) v->status |= QXP_ST_ESTABLISHED;
        pthread_mutex_unlock(&v->mutex);
        if (stop) goto end;
        DS_LOG("qxp", 30, "QXP_ESTABLISH_DONE for VRX %s", v->host);
        _qxpInvokeCallback(QXP_ESTABLISH_DONE, 0, v, nullptr, 0, nullptr, 0, 0);
        while (do_work(v) >= 0) {
        }
    }
end:
    setTearingDown(v);
    qxpFreeConnection(probe);
    // Logged before callback 2: once that is out, the caller may replace or
    // free the log (and end the process) while this detached thread exits.
    DS_LOG("writer", 30, "thread exit");
    _qxpCompleteTearDown(v);
    return nullptr;
}

void _qxpCompleteTearDown(_QXPVrx* v) {
    pthread_mutex_lock(&v->mutex);
    v->status &= ~QXP_ST_ESTABLISHED;
    while (v->conn_pool_sz > 0) {
        _QXPConnection* c = v->conn_pool[0];
        pthread_mutex_lock(&c->mutex);
        if (c->state >= QXP_CS_CONNECTING && c->state <= QXP_CS_FORCE_CLOSE)
            dsssl_close_connection(c, 0, true, QXP_LOCK_VRX | QXP_LOCK_CONN);
        // Wait for the caller's release and for any callback still running
        // on the caller's thread.
        while (!(c->flags & QXP_CF_RELEASED) || c->cb_in_progress > 0) {
            pthread_mutex_unlock(&v->mutex);
            pthread_cond_wait(&v->release_cond, &c->mutex);
            pthread_mutex_unlock(&c->mutex);
            pthread_mutex_lock(&v->mutex);
            pthread_mutex_lock(&c->mutex);
        }
        pthread_mutex_unlock(&c->mutex);
        connCleanupConnection(c);
    }
    v->status = (v->status & ~QXP_ST_TEARING_DOWN) | QXP_ST_TORN_DOWN;
    int reason = v->teardown_reason;
    pthread_mutex_unlock(&v->mutex);
    // The worker makes no TLS call of its own after this point. Its
    // thread-local OpenSSL state (the error queue) goes now: once callback 2
    // is out the caller may end the process before this detached thread has
    // finished exiting, and the state would be lost with it.
    OPENSSL_thread_stop();
    _qxpInvokeCallback(QXP_TEARDOWN_DONE, 0, v, nullptr, 0, nullptr, 0, reason);
}
