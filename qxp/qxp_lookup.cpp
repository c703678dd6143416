// Name lookups and service control over QXP connections (services 257 and
// 0x4000 + n).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/hash.h"
#include "foundation/log.h"
#include "qxp/qxp.h"
#include "qxp/qxp_dsssl.h"
#include "qxp/qxp_dsssl_wire.h"

namespace {

// Limit on the requests one lookup connection holds at a time.
const int kMaxPendingLookups = 64;

// Adds one request to a multiplexed lookup connection; 0, EMFILE when the
// table or buffer is full, or ENOTCONN when the connection is no longer
// usable. Called with both mutexes held.
int addLookup(_QXPVrx* v, _QXPConnection* c, const char* name, QXPLookupRecord* rec) {
    if (c->state >= QXP_CS_CLOSING || !c->lookups) return ENOTCONN;
    int nameLen = static_cast<int>(strlen(name));
    // 9 + nameLen is the size of a DNS open message with a query id: 1 + 4 + 2 + 2 bytes plus the
    // name.
    int room = c->write_buf.capacity - c->write_buf.n;
    if (c->lookups->count() >= kMaxPendingLookups || room < 9 + nameLen) {
        DS_LOG("qxp", 10, "Max pending lookups limit (%u) reached.", kMaxPendingLookups);
        return EMFILE;
    }
    _QXPDnsRequest* req = static_cast<_QXPDnsRequest*>(calloc(1, sizeof(_QXPDnsRequest)));
    if (!req || !(req->name = strdup(name))) {
        free(req);
        return ENOMEM;
    }
    uint16_t id = v->next_query_id;
    // Ids 0 and those in use are skipped, wrapping at 16 bits, with at most 65536 tries. For
    // example, if 0xFFFF is taken, the search wraps to 0, which is skipped, and gives 1.
    for (int tries = 0; tries < 0x10000 && (id == 0 || c->lookups->get(id)); tries++) id++;
    v->next_query_id = static_cast<uint16_t>(id + 1);
    req->query_id = id;
    req->lookup = rec;
    int mark = c->write_buf.n;
    if (!qxpPutOpenDns(&c->write_buf, c->service, v->qxp_version, id, name, nameLen)) {
        // Rolling back to mark drops a half-written message from the write buffer.
        c->write_buf.n = mark;
        // rec is detached so that it stays with the caller, which frees it when this fails.
        req->lookup = nullptr;
        _QXPDnsRequest::free_request(req);
        return ENOMEM;
    }
    c->lookups->insert(id, req);
    DS_LOG("qxp", 30, "Added dns request for %s with query_id %d to write buffer", name, id);
    return 0;
}

}  // namespace

extern "C" {

// An IPv4 literal is answered at once, with no connection. From protocol version 3, the request
// joins an existing DNS connection if one can take it (handle mutex before connection mutex) and
// returns -2, with the answer to come later. Otherwise a new service-257 connection is opened with
// rec.
int qxpGetAddressByName(_QXPVrx* v, const char* name, QXPLookupResult* result, int data) {
    if (!v || v->magic != QXP_VRX_MAGIC || !name || !*name || !result ||
        result->size != sizeof(QXPLookupResult))
        return QXP_ERROR_SetError(EINVAL);
    pthread_mutex_lock(&v->mutex);
    // The mutex is released right after reading, so the literal check and the allocation run
    // unlocked.
    bool established = (v->status & QXP_ST_ESTABLISHED) != 0;
    int version = v->qxp_version;
    pthread_mutex_unlock(&v->mutex);
    if (!established) return QXP_ERROR_SetError(ENOTCONN);
    in_addr a;
    if (inet_pton(AF_INET, name, &a) == 1) {
        result->count = 1;
        result->addrs[0] = a.s_addr;
        return 0;
    }
    QXPLookupRecord* rec = static_cast<QXPLookupRecord*>(calloc(1, sizeof(QXPLookupRecord)));
    if (!rec) return QXP_ERROR_SetError(ENOMEM);
    rec->result = result;
    rec->data = data;
    result->count = 0;
    memset(result->addrs, 0, sizeof(result->addrs));
    if (version > 2) {
        pthread_mutex_lock(&v->mutex);
        for (int i = 0; i < v->conn_pool_sz; i++) {
            _QXPConnection* c = v->conn_pool[i];
            pthread_mutex_lock(&c->mutex);
            if (c->service != 1 || !(c->flags & QXP_CF_DNS) || (c->flags & QXP_CF_RELEASED)) {
                pthread_mutex_unlock(&c->mutex);
                continue;
            }
            if (c->state > QXP_CS_OPEN || !c->lookups) {
                DS_LOG("qxp", 30, "Not reusing dns conn %p with state %d", static_cast<void*>(c),
                       c->state);
                pthread_mutex_unlock(&c->mutex);
                continue;
            }
            DS_LOG("qxp", 50, "Reusing dns conn %p with state %d", static_cast<void*>(c), c->state);
            int rc = addLookup(v, c, name, rec);
            // Computed under the connection's mutex: the worker is woken only for connections past
            // the upgrade.
            bool wake = c->state > QXP_CS_UPGRADED;
            pthread_mutex_unlock(&c->mutex);
            // A connection that turned unusable is skipped and the next one is tried with the same
            // rec.
            if (rc == ENOTCONN) continue;
            pthread_mutex_unlock(&v->mutex);
            if (rc != 0) {
                free(rec);
                return QXP_ERROR_SetError(rc);
            }
            if (wake) qxpWakeWorker(v, QXP_OP_REEVALUATE);
            return -2;
        }
        pthread_mutex_unlock(&v->mutex);
    }
    _QXPConnection* conn = nullptr;
    // The library owns rec from here on, also when the open fails.
    return qxpConnect(v, name, 0, 0, 257, rec, &conn);
}

// The reply must arrive empty (no data, zero length) with a matching size. The data is copied into
// the same allocation, right after the request. The connection opens for the service with bit
// 0x4000 set, an empty host and port 0.
int qxpServiceControl(_QXPVrx* v, uint16_t service, int code, void* data, int length,
                      QXPServiceControlReply* reply) {
    DS_LOG("ServiceControl", 30, "%p %x %x %p %x %p %x %p %x", static_cast<void*>(v), service, code,
           data, length, static_cast<void*>(reply), reply ? reply->size : 0,
           reply ? reply->data : nullptr, reply ? reply->length : 0);
    if (!v || v->magic != QXP_VRX_MAGIC || !reply || length < 0 ||
        reply->size != sizeof(QXPServiceControlReply) || reply->data || reply->length != 0 ||
        (length > 0 && !data))
        return QXP_ERROR_SetError(EINVAL);
    // This limit matches the 32767-byte cap of qxpPutOpenControl.
    if (length >= 32768) return QXP_ERROR_SetError(QXP_E_CTRL_TOO_LONG);
    pthread_mutex_lock(&v->mutex);
    bool established = (v->status & QXP_ST_ESTABLISHED) != 0;
    pthread_mutex_unlock(&v->mutex);
    if (!established) return QXP_ERROR_SetError(ENOTCONN);
    // The data is copied: the open message may be written after this call.
    QXPControlRequest* req = static_cast<QXPControlRequest*>(
        calloc(1, sizeof(QXPControlRequest) + static_cast<size_t>(length)));
    if (!req) return QXP_ERROR_SetError(ENOMEM);
    req->code = code;
    req->data = req + 1;
    if (length > 0) memcpy(req->data, data, static_cast<size_t>(length));
    req->length = length;
    req->reply = reply;
    _QXPConnection* conn = nullptr;
    return qxpConnect(v, "", 0, 0, static_cast<uint16_t>(service | 0x4000), req, &conn);
}

}  // extern "C"
