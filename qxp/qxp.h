// The QXP transport library: one handle (_QXPVrx) per gateway, up to 64
// logical connections (_QXPConnection) per handle, each a TLS connection
// upgraded from an HTTP POST and framed (optionally deflated) in both
// directions. One worker thread per handle (qxp_dsssl.cpp) does all network
// work in a single poll loop.
//
// Results: operations that finish at once return 0, operations completed
// later by a callback return -2, failures return -1 (null for the
// constructors) with the error number in errno.
//
// Callbacks: one caller function receives typed records (_QXPCallbackInfo).
// With option bit 8 (queued delivery) every record is queued and announced
// by one byte at the caller end of a socket pair (qxpGetCBHandle); the
// caller runs qxpGetCallbacks on its own thread whenever that end is
// readable and may call any function from the callback. Otherwise the
// callback runs on the worker thread (or, for types 4 and 5, inside
// qxpWrite/qxpRead) with no library lock held. A record belongs to the
// library and is valid only during the call. qxpCleanup may be called from
// the handler of callback 2: the library touches the handle no more after
// raising it. Once qxpCleanupConnection returns, no callback names that
// connection: records still queued for it are dropped.
//
// Gateway host: qxpInit2 takes a host name (letters, digits, '-' and '.'),
// a dotted IPv4 address or an IPv6 address without brackets; the handle
// uses it as it stands for the TLS connection and the Host header. Any
// other text ("[fe80::1]", "gw:443", "gw example") is refused by qxpInit2
// and qxpEstablish with QXP_E_INVALID_HOST and a log line, before any
// connection is made.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstdint>

#include "foundation/str.h"
#include "qxp/buf.h"
#include "web/connect_failure.h"
#include "web/dssslsock.h"
#include "web/http_connection.h"

#define QXP_EXPORT __attribute__((visibility("default")))

#define QXP_VRX_MAGIC 0x0FAB1ED1u
#define QXP_MAX_CONNS 64
#define QXP_DEFAULT_SENDBUF 0x10000
#define QXP_READBUF_SIZE 16384
#define QXP_LIB_VERSION 0x10000
// A connection is read from the network only below this many buffered bytes.
#define QXP_READ_LIMIT 66560
// Bytes asked of the TLS layer per readable event: up to four full records,
// so that one loop pass, and one completion for the caller, covers what has
// arrived meanwhile instead of one record each.
#define QXP_TLS_READ 65536
// Chunks of the write buffer one connection may send in one loop pass.
#define QXP_CHUNKS_PER_PASS 4

// Callback types.
enum {
    QXP_ESTABLISH_DONE = 1,
    QXP_TEARDOWN_DONE = 2,
    QXP_CONNECT_DONE = 3,
    QXP_WRITE_DONE = 4,
    QXP_READ_DONE = 5,
    QXP_DISCONNECT_DONE = 6,
    QXP_DNS_LOOKUP_DONE = 7,
    QXP_SESSION_TIMEOUT = 8,
    QXP_SERVICE_CONTROL_DONE = 9,
};

// Error numbers of the library.
#define QXP_E_CTRL_TOO_LONG 0x20001065
#define QXP_E_REPLY_STATUS4 0x20001067
#define QXP_E_REPLY_STATUS8 0x20001068
#define QXP_E_CONNECT_FAILED 0x20001069
#define QXP_E_PROXY_AUTH 0x2000106A
#define QXP_E_CERT_REJECTED 0x2000106B
#define QXP_E_INVALID_HOST 0x2000106C

// Handle status bits.
enum { QXP_ST_ESTABLISHED = 1, QXP_ST_TEARING_DOWN = 4, QXP_ST_TORN_DOWN = 0x20 };
// Handle option bits.
enum { QXP_OPT_GZIP = 2, QXP_OPT_QUEUED = 8 };
// Security flag: default gateway port 80 instead of 443.
enum { QXP_SEC_PORT80 = 8 };

// Connection states (see qxp_dsssl.cpp).
enum {
    QXP_CS_NEW = 0,
    QXP_CS_CONNECTING = 1,
    QXP_CS_TLS_UP = 2,
    QXP_CS_UPGRADE_SENT = 3,
    QXP_CS_UPGRADED = 4,
    QXP_CS_OPEN_SENT = 5,
    QXP_CS_OPEN = 6,
    QXP_CS_CLOSING = 7,
    QXP_CS_PEER_CLOSED_UNREAD = 8,
    QXP_CS_PEER_CLOSED = 9,
    QXP_CS_CLOSE_SENT = 10,
    QXP_CS_CLOSE_ANSWERED = 11,
    QXP_CS_SOFT_CLOSED = 12,
    QXP_CS_FORCE_CLOSE = 13,
    QXP_CS_DEAD = 14,
};

// Connection flags.
enum {
    QXP_CF_WRITER_WAITING = 2,
    QXP_CF_RELEASED = 8,
    QXP_CF_DNS = 0x10,
    QXP_CF_CONTROL = 0x40,
    QXP_CF_GW_GZIP = 0x100,
};

struct _QXPVrx;
struct _QXPConnection;
struct _QXPCallbackInfo;
class DSUtilMemPool;
class DSList;
class DSHash;

// One callback record. Pointers travel in pointer-typed fields, counts in
// their own field, so nothing is squeezed through a 32-bit word.
struct _QXPCallbackInfo {
    int error;                   // 0 or an error number
    int type;                    // 1 to 9
    _QXPConnection* conn;        // null for handle-level callbacks
    void* data;                  // 7: the lookup result record; 9: the reply record
    int count;                   // 4 and 5: the byte count
    int value;                   // 2: teardown reason; 7: the lookup's caller data
};
typedef struct _QXPCallbackInfo QXPCallbackInfo;

typedef void (*QXPCallback)(int type, _QXPVrx* vrx, _QXPConnection* conn,
                            _QXPCallbackInfo* info, void* context);

// Caller records; their size words are checked against sizeof.
struct QXPStatistics {
    uint32_t size;       // at least sizeof(QXPStatistics) on entry
    uint32_t zero;       // set to 0
    uint8_t reserved[8];
    uint64_t wire_received;
    uint64_t wire_sent;
    uint64_t payload_received;
    uint64_t payload_sent;
};
struct QXPLookupResult {
    uint32_t count;
    uint32_t size;  // must be sizeof(QXPLookupResult) on entry
    uint32_t addrs[8];  // IPv4, network order
};
struct QXPServiceControlReply {
    uint32_t size;  // must be sizeof(QXPServiceControlReply) on entry
    const void* data;  // null on entry; points into the connection's read buffer
    uint32_t length;   // 0 on entry
};

// The library's record of a caller's lookup.
struct QXPLookupRecord {
    QXPLookupResult* result;
    int data;
};
struct _QXPDnsRequest {
    char* name;
    uint16_t query_id;
    QXPLookupRecord* lookup;
    static void free_request(void* request);
};
// The library's record of one service-control request.
struct QXPControlRequest {
    int code;
    void* data;
    int length;
    QXPServiceControlReply* reply;
};

// Decoder state of the gateway's stream (qxp_dsssl_stream.h).
struct QXPStreamDecoder {
    z_stream zs;
    bool zs_init;        // inflater set up (survives a soft close)
    bool compressed;     // this open's stream is deflated
    bool output_pending; // the inflater holds output not yet taken
    int gz_header_left;  // gzip header bytes still to check
    uint16_t more_bytes;    // payload bytes of the current data record still due
    uint8_t pending_byte;   // first byte of a split record length
    bool has_pending_byte;
    bool close_code_due;    // a close record's code byte is still to come
};

struct QXPQueuedRecord {
    _QXPCallbackInfo info;
    void* context;  // the connection's context when the record was queued
    QXPQueuedRecord* next;
};

struct _QXPConnection {
    int service;                 // low 8 bits of the service number
    void* context;               // caller context (or the library's request record)
    char* host;
    uint16_t host_len;
    uint16_t port;
    uint32_t extra;
    uint16_t udp_port;
    uint8_t udp;
    DSHTTPConnection* http;      // only while connecting
    int state;
    int flags;
    int cb_in_progress;
    Buf read_buf;
    void* parked_buf;
    int parked_cap;
    int parked_filled;           // bytes the worker already put into the parked read
    uint32_t* parked_addr;
    uint16_t* parked_port;
    Buf write_buf;
    Buf send_buf;
    pthread_mutex_t mutex;
    _QXPVrx* owner;
    DSSSL* ssl;
    int sock;
    QXPStreamDecoder dec;
    bool inflate_started;        // the stream of the current open has begun
    bool upgrade_built;          // the upgrade request is in the TLS-send buffer
    Buf in_buf;                  // received bytes not yet decoded (read limit)
    z_stream deflate_zs;
    bool deflate_init;
    DSHash* lookups;             // pending _QXPDnsRequest by query id
    int write_buf_size;
    // When its set-up (TCP connect, proxy exchange, TLS handshake, upgrade
    // and open reply) must have ended (monotonic ms; 0: no bound but the
    // TLS layer's own for the handshake), and the budget in seconds it
    // came from: the handle's connect budget when the connection was
    // requested.
    long long setup_deadline;
    int setup_budget;
    // Why its set-up failed (qxpGetConnectFailure).
    DSConnectFailure setup_failure;
};
typedef struct _QXPConnection QXPConnection;

struct _QXPVrx {
    uint32_t magic;
    int qxp_version;
    char* host;
    struct sockaddr_storage local_addr;
    QXPCallback callback;
    DSStr* cookie;
    int status;
    int flags;
    int security_flags;
    DSProxyInfo* proxy;
    void* context;
    // Callback queue (queued delivery): a list of heap records with a small
    // free list, so a burst never loses a record and steady traffic does
    // not allocate.
    struct QXPQueuedRecord* queue_head;
    struct QXPQueuedRecord* queue_tail;
    struct QXPQueuedRecord* queue_free;
    int queue_free_count;
    pthread_mutex_t queue_mutex;
    pthread_cond_t release_cond;
    struct pollfd* fds;
    int teardown_reason;
    pthread_mutex_t mutex;
    int write_buf_size;
    uint64_t payload_received;
    uint64_t payload_sent;
    uint64_t wire_received;
    uint64_t wire_sent;
    _DSSSLSession session;
    struct sockaddr_storage gw_addr;
    int worker_sock;
    int caller_sock;
    _QXPConnection* conn_pool[QXP_MAX_CONNS];
    int conn_pool_sz;
    char cert_pin[128];
    DSSSLCertVerifyFunc chain_func;
    void* chain_context;
    int fips;
    uint8_t od_fips;
    uint16_t next_query_id;
    // Test hook: seconds of the probe's budget (30).
    int probe_budget;
    // qxpSetConnectBudget: seconds for the set-up of each connection
    // requested from now on (0: no bound but the TLS layer's own).
    int connect_budget;
};
typedef struct _QXPVrx QXPVrx;

extern "C" {
QXP_EXPORT extern int qxp_debug;

QXP_EXPORT _QXPVrx* qxpInit2(const char* host, QXPCallback cb, const struct sockaddr* addr,
                             int addrLen);
QXP_EXPORT _QXPVrx* qxpInit(const char* host, QXPCallback cb, uint32_t addr);
QXP_EXPORT void qxpSetFIPS(_QXPVrx* vrx, uint8_t flag);
QXP_EXPORT int qxpEnableFips(_QXPVrx* vrx, int flag);
QXP_EXPORT int qxpSetFlags(_QXPVrx* vrx, int flags);
QXP_EXPORT int qxpGetFlags(_QXPVrx* vrx);
QXP_EXPORT int qxpSetSecurityFlags(_QXPVrx* vrx, int flags);
QXP_EXPORT int qxpGetSecurityFlags(_QXPVrx* vrx);
QXP_EXPORT int qxpSetSendBufSz(_QXPVrx* vrx, int size);
QXP_EXPORT int qxpSetCertMD5(_QXPVrx* vrx, const char* pin);
QXP_EXPORT int qxpSetCertificateCallback(_QXPVrx* vrx, DSSSLCertVerifyFunc fn, void* context);
QXP_EXPORT int qxpSetSessionCookie(_QXPVrx* vrx, const char* cookie);
QXP_EXPORT int qxpSetProxy(_QXPVrx* vrx, const char* proxy, const char* user,
                           const char* password);
QXP_EXPORT int qxpSetLocalAddr(_QXPVrx* vrx, const struct sockaddr* addr, int len);
QXP_EXPORT void qxpSetLocalIP(_QXPVrx* vrx, uint32_t addr);
QXP_EXPORT int qxpSetDebug(int level);
QXP_EXPORT void* qxpSetDebugFunction(void* fn);
QXP_EXPORT void qxpSetReadTimeout(_QXPVrx* vrx, int seconds);
// Each connection that qxpConnect requests after this call must be open
// within `seconds` of the request: TCP connect, proxy exchange, TLS
// handshake, upgrade and open reply together (0 or less: no bound but the
// TLS layer's own 60 s for the handshake). A handshake that runs out is
// logged by the TLS layer ("SSL handshake did not end within its budget
// (at most N s)"), any other step by the worker ("connection to HOST did
// not open within its budget (at most N s): the gateway did not answer
// the upgrade request", say); either fails the connection as any failed
// connect does (callback 6). The probe of qxpEstablish keeps its own
// budget.
QXP_EXPORT void qxpSetConnectBudget(_QXPVrx* vrx, int seconds);
// Why the set-up of `conn` failed, in the terms of web/connect_failure.h
// (the address it went to noted): cause kNone while it goes on and once
// it opened (a teardown during the set-up counts as its failure). Valid
// from its callback 6 until qxpCleanupConnection. 0, or -1 (EINVAL) for a
// null argument.
QXP_EXPORT int qxpGetConnectFailure(_QXPConnection* conn, DSConnectFailure* out);
QXP_EXPORT void qxpSetErrorParent(void* parent);
QXP_EXPORT int qxpVersion(void);
QXP_EXPORT int qxpGetCBHandle(_QXPVrx* vrx);

QXP_EXPORT int qxpEstablish(_QXPVrx* vrx, void* context);
QXP_EXPORT int qxpConnect(_QXPVrx* vrx, const char* host, uint32_t extra, uint16_t port,
                          uint16_t service, void* context, _QXPConnection** out);
QXP_EXPORT int qxpOpenUDP(_QXPVrx* vrx, uint16_t service, uint16_t port, void* context,
                          _QXPConnection** out);
QXP_EXPORT int qxpWrite(_QXPConnection* conn, const void* data, int len, int* count);
QXP_EXPORT int qxpWriteUDP(_QXPConnection* conn, const void* data, int len, const char* host,
                           uint16_t port);
QXP_EXPORT int qxpRead(_QXPConnection* conn, void* buf, int cap);
QXP_EXPORT int qxpReadUDP(_QXPConnection* conn, void* buf, int cap, uint32_t* addr,
                          uint16_t* port);
QXP_EXPORT int qxpDisconnect(_QXPConnection* conn);
QXP_EXPORT int qxpForceDisconnect(_QXPConnection* conn);
QXP_EXPORT void qxpCleanupConnection(_QXPConnection* conn);
QXP_EXPORT int qxpTearDown(_QXPVrx* vrx, int reason);
QXP_EXPORT void qxpCleanup(_QXPVrx* vrx);
QXP_EXPORT void qxpGetCallbacks(_QXPVrx* vrx);
QXP_EXPORT int qxpServiceControl(_QXPVrx* vrx, uint16_t service, int code, void* data,
                                 int length, QXPServiceControlReply* reply);
QXP_EXPORT int qxpGetAddressByName(_QXPVrx* vrx, const char* name, QXPLookupResult* result,
                                   int data);

QXP_EXPORT int qxpGetStatistics(_QXPVrx* vrx, QXPStatistics* stats);
QXP_EXPORT int qxpGetMtu(_QXPConnection* conn, int* mtu);
QXP_EXPORT int qxpGetLocalAddr2(_QXPConnection* conn, void* buf, int len);
QXP_EXPORT int qxpGetLocalAddr(_QXPConnection* conn, void* buf);
QXP_EXPORT int qxpGetLastError(void);
QXP_EXPORT char* qxpGetErrorMessage(int error);
QXP_EXPORT void qxpFreeErrorMessage(char* text);
}

// Stores the error in errno: -1 / null.
int QXP_ERROR_SetError(int error);
void* NULL_SetError(int error);
