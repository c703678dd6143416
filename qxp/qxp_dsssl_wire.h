// The bytes of a QXP connection inside its TLS connection: the HTTP upgrade
// request and reply (with the cookie merge), the open messages, the UDP
// relay records and the client's framing with optional deflate.
//
// Contract: pure functions over caller buffers; no locks, no I/O, no
// logging except the cookie merge's refusal. All integers little-endian.
// Lengths that do not fit their wire fields are refused (false), leaving
// what was already appended to the buffer for the caller to discard.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "foundation/str.h"
#include "qxp/buf.h"

// The client's protocol version, sent in every upgrade request.
#define QXP_CLIENT_VERSION 3
// Cap on the upgrade reply's status line and header block.
#define QXP_MAX_REPLY_HEADER 65536
// Frame payload limit and framing input chunk of the client direction.
#define QXP_MAX_FRAME 16382
#define QXP_FRAME_INPUT 16384

// Open message types.
enum {
    QXP_OPEN_TCP = 0,
    QXP_OPEN_DNS = 8,
    QXP_OPEN_CONTROL = 9,
    QXP_OPEN_UDP = 10,
};

// Builds the upgrade request; false when host or cookie would put CR or LF
// into the header block.
bool qxpBuildUpgradeRequest(DSStr& out, int service, const char* host, const char* cookie,
                            bool acceptGzip);

// Verdicts on the bytes of an upgrade reply received so far.
enum {
    QXP_REPLY_MORE = 0,      // read on
    QXP_REPLY_OK = 1,        // "HTTP/1.1 200 OK" and a complete header block
    QXP_REPLY_REDIRECT = 2,  // "HTTP/1.1 302 Found": the session timed out
    QXP_REPLY_REFUSED = 3,   // any other status line
    QXP_REPLY_TOO_LONG = 4,  // no end of the header block within the cap
};
// *headerLen receives the length of the header block (through its empty
// line) for QXP_REPLY_OK.
int qxpScanUpgradeReply(const char* data, int len, int* headerLen);

struct QXPUpgradeInfo {
    bool gzip;        // "Content-Encoding: gzip" present
    bool hasVersion;  // a "QXP-Version" header present
    int version;      // its value; 0 without one
};
void qxpReadUpgradeHeaders(const char* header, int len, QXPUpgradeInfo* info);

// Merges the reply's "Set-Cookie:" items into the old cookie text. False
// (out undefined) when a Set-Cookie line has no ';' before its line end, or
// when out could not grow.
bool qxpMergeCookies(const char* header, int len, const char* oldCookie, DSStr& out);

// Whether the client compresses its frames for this reply.
inline bool qxpClientCompresses(bool gatewayGzip, int version) {
    return gatewayGzip || version < 2;
}

// Open messages, appended to the write buffer.
bool qxpPutOpenTcp(Buf* b, int service, const char* host, int hostLen, uint16_t port,
                   uint32_t extra, int version);
bool qxpPutOpenDns(Buf* b, int service, int version, uint16_t queryId, const char* name,
                   int nameLen);
bool qxpPutOpenControl(Buf* b, int service, int32_t code, const void* data, int len);
bool qxpPutOpenUdp(Buf* b, int service, uint16_t port);
// One UDP relay record, client to gateway.
bool qxpPutUdpRecord(Buf* b, const char* host, int hostLen, uint16_t port, const void* data,
                     int len);
// Size of that record.
inline long qxpUdpRecordSize(int hostLen, int len) { return 6L + hostLen + len; }

// Error number of a non-zero open reply status.
int qxpOpenReplyError(uint8_t status);

// Sets up the client's raw deflate stream (2 KiB window, memory level 5).
int qxpDeflateInit(z_stream* zs);

struct QXPFrameResult {
    int taken;     // bytes consumed from the write buffer
    int produced;  // frame payload bytes appended (without the 2-byte lengths)
    int frames;
    int zerr;      // zlib failure, Z_OK otherwise
};
// One send opportunity: frames up to 16384 bytes from the front of `in`
// into `out` (deflated with a sync flush when zs is given, else plain).
// Never emits an empty frame. False when appending to `out` failed.
bool qxpFrameOutgoing(Buf* in, Buf* out, z_stream* zs, QXPFrameResult* res);
// The client's close record: an empty frame.
bool qxpPutCloseRecord(Buf* out);
