/*
 * Builds and reads the bytes exchanged on a QXP connection. qxpBuildUpgradeRequest writes the HTTP
 * upgrade request. qxpScanUpgradeReply is run on the reply bytes gathered so far until it reports
 * a complete header block, which qxpReadUpgradeHeaders and qxpMergeCookies then read. After that
 * the qxpPut functions append open messages and UDP records to a Buf, and qxpFrameOutgoing cuts
 * the write buffer into length-prefixed frames, deflated when a z_stream is given. No state is
 * kept between calls, except what the caller's z_stream holds.
 */
#include "qxp/qxp_dsssl_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qxp/qxp.h"
#include "web/http_connection.h"
#include "web/url.h"

namespace {

// A null string has no line break.
bool hasLineBreak(const char* s) { return s && strpbrk(s, "\r\n") != nullptr; }

// memmem over a bounded region.
const char* findIn(const char* hay, int len, const char* needle) {
    size_t nl = strlen(needle);
    // An empty or negative region never matches.
    if (len <= 0) return nullptr;
    return static_cast<const char*>(memmem(hay, static_cast<size_t>(len), needle, nl));
}

bool startsWith(const char* data, int len, const char* prefix) {
    int pl = static_cast<int>(strlen(prefix));
    return len >= pl && memcmp(data, prefix, static_cast<size_t>(pl)) == 0;
}

// Whether `name` occurs in n at a position that is 0 or follows ' ' or ';',
// directly followed by ';', '=' or ' '.
bool cookieNamePresent(const DSStr& n, const char* name, int nameLen) {
    const char* s = n.c_str();
    int len = n.length();
    // Example: in "a=1; b=2;" the name "b" matches at 5, because it follows ' ' and is followed by
    // '='. In "ab=3" the name "a" fails, because the scan runs on to '=' at 2, not 1.
    for (int j = 0; j + nameLen <= len; j++) {
        if (j > 0 && s[j - 1] != ' ' && s[j - 1] != ';') continue;
        if (memcmp(s + j, name, static_cast<size_t>(nameLen)) != 0) continue;
        // The first separator at or after j must lie right after the name.
        int k = j;
        while (k < len && s[k] != ';' && s[k] != '=' && s[k] != ' ') k++;
        if (k == j + nameLen) return true;
    }
    return false;
}

}  // namespace

// Host and cookie are checked before anything is written; the host then goes through
// DSHTTP_bracket_host into a 300-byte buffer.
bool qxpBuildUpgradeRequest(DSStr& out, int service, const char* host, const char* cookie,
                            bool acceptGzip) {
    // The host goes into the Host header as it stands: a name or an address.
    if (!DSUrl::validHost(host) || hasLineBreak(cookie)) return false;
    char bracketed[300];
    DSHTTP_bracket_host(host, bracketed, sizeof(bracketed));
    out.clear();
    // A request cut short by a failed growth must never go out.
    if (out.sprintf("POST /tovo/js?prot=1&svc=%d HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\nConnection: "
                    "close\r\nContent-Length: 256\r\nQXP-Version: %d\r\n",
                    service, bracketed, cookie ? cookie : "", QXP_CLIENT_VERSION) < 0)
        return false;
    if (acceptGzip && !(out += "Accept-encoding: gzip\r\n")) return false;
    // The empty line ends the header block.
    return out += "\r\n";
}

int qxpScanUpgradeReply(const char* data, int len, int* headerLen) {
    // 15 is the length of "HTTP/1.1 200 OK"; with fewer bytes no status can be judged.
    if (len < 15) return QXP_REPLY_MORE;
    if (!startsWith(data, len, "HTTP/1.1 200 OK"))
        return startsWith(data, len, "HTTP/1.1 302 Found") ? QXP_REPLY_REDIRECT
                                                           : QXP_REPLY_REFUSED;
    // End of the header: a line feed after an earlier line feed with only
    // carriage returns between them.
    int limit = len < QXP_MAX_REPLY_HEADER ? len : QXP_MAX_REPLY_HEADER;
    int lastLf = -1;
    for (int i = 0; i < limit; i++) {
        char c = data[i];
        if (c == '\n') {
            if (lastLf >= 0) {
                if (headerLen) *headerLen = i + 1;
                return QXP_REPLY_OK;
            }
            lastLf = i;
        } else if (c != '\r') {
            lastLf = -1;
        }
    }
    // TOO_LONG is reported only once the cap is reached with no end found; below it the caller
    // reads on.
    return len >= QXP_MAX_REPLY_HEADER ? QXP_REPLY_TOO_LONG : QXP_REPLY_MORE;
}

// Both headers are found as substrings anywhere in the block. The version is read from the first
// ':' after "QXP-Version". hasVersion is set even when no colon follows, and the version then
// stays 0.
void qxpReadUpgradeHeaders(const char* header, int len, QXPUpgradeInfo* info) {
    info->gzip = findIn(header, len, "Content-Encoding: gzip") != nullptr;
    info->hasVersion = false;
    info->version = 0;
    const char* v = findIn(header, len, "QXP-Version");
    if (!v) return;
    const char* end = header + len;
    const char* colon = static_cast<const char*>(memchr(v, ':', static_cast<size_t>(end - v)));
    info->hasVersion = true;
    if (!colon) return;
    // strtol over a bounded copy of the digits' line.
    char num[32];
    int i = 0;
    // At most 31 characters up to the line end are copied; strtol skips the leading space and
    // stops at the first non-digit, so "QXP-Version: 3\r\n" yields 3.
    for (const char* p = colon + 1; p < end && *p != '\r' && *p != '\n' && i < 31; p++)
        num[i++] = *p;
    num[i] = '\0';
    long val = strtol(num, nullptr, 10);
    // Negative or oversized values become 0, the same as no version.
    if (val < 0 || val > 0x7FFFFFFF) val = 0;
    info->version = static_cast<int>(val);
}

// Every Set-Cookie item is copied with its ';' and the space after the colon. Old items follow,
// but only those whose names are not already present, so new values win. Example: the header item
// " a=1;" and the old cookie "a=0;c=5" give " a=1;c=5".
bool qxpMergeCookies(const char* header, int len, const char* oldCookie, DSStr& out) {
    static const char kSetCookie[] = "Set-Cookie:";
    const int tagLen = static_cast<int>(sizeof(kSetCookie) - 1);
    out.clear();
    int pos = 0;
    while (pos < len) {
        const char* at = findIn(header + pos, len - pos, kSetCookie);
        if (!at) break;
        int start = static_cast<int>(at - header) + tagLen;
        // The item ends at the first ';' of this line; a line without one is
        // refused, so no line break is ever copied into the cookie.
        int i = start;
        while (i < len && header[i] != ';' && header[i] != '\r' && header[i] != '\n') i++;
        if (i >= len || header[i] != ';') {
            DS_LOG("connect", 10, "Did not find the cookie delimiter!");
            return false;
        }
        if (!out.append(header + start, i + 1 - start)) return false;
        // The next search starts after this tag, so each Set-Cookie line is taken once.
        pos = start;
    }

    const char* o = oldCookie ? oldCookie : "";
    int olen = static_cast<int>(strlen(o));
    int p = 0;
    while (p < olen) {
        int k = p;
        while (k < olen && o[k] != ';' && o[k] != '=') k++;
        // Trailing text with neither '=' nor ';' ends the merge.
        if (k >= olen) break;
        if (o[k] == ';') {
            p = k + 1;
            continue;
        }
        int ns = p, ne = k;
        while (ns < ne && (o[ns] == ' ' || o[ns] == '\t')) ns++;
        while (ne > ns && (o[ne - 1] == ' ' || o[ne - 1] == '\t')) ne--;
        int nameLen = ne - ns;
        // Empty names and the "path" attribute of the old cookie are not carried over.
        if (nameLen == 0 || (nameLen == 4 && memcmp(o + ns, "path", 4) == 0)) {
            p = k + 1;
            continue;
        }
        int e = k;
        while (e < olen && o[e] != ';') e++;
        // A last item without ';' is copied through the end of the text.
        if (e >= olen) e = olen - 1;
        if (!cookieNamePresent(out, o + ns, nameLen) && !out.append(o + p, e + 1 - p)) return false;
        p = e + 1;
    }
    return true;
}

// Layout: type byte, service as u32 of its low 8 bits, u16 host length, host, u16 port, and a u32
// `extra` only when version is non-zero. A zero host length is allowed with a null host.
bool qxpPutOpenTcp(Buf* b, int service, const char* host, int hostLen, uint16_t port,
                   uint32_t extra, int version) {
    if (hostLen < 0 || hostLen > 0xFFFF || (hostLen > 0 && !host)) return false;
    bool ok = bufAddUChar(b, QXP_OPEN_TCP) && bufAddUInt(b, static_cast<uint32_t>(service & 0xFF)) &&
              bufAddUShort(b, static_cast<uint16_t>(hostLen)) && bufAdd(b, hostLen, host) &&
              bufAddUShort(b, port);
    if (ok && version != 0) ok = bufAddUInt(b, extra);
    return ok;
}

// The u16 query id is written only for version 3 and later. The name must be non-null even when
// its length is 0.
bool qxpPutOpenDns(Buf* b, int service, int version, uint16_t queryId, const char* name,
                   int nameLen) {
    if (!name || nameLen < 0 || nameLen > 0xFFFF) return false;
    bool ok = bufAddUChar(b, QXP_OPEN_DNS) && bufAddUInt(b, static_cast<uint32_t>(service & 0xFF));
    if (ok && version >= 3) ok = bufAddUShort(b, queryId);
    return ok && bufAddUShort(b, static_cast<uint16_t>(nameLen)) && bufAdd(b, nameLen, name);
}

// The limit of 32767 data bytes matches the QXP_E_CTRL_TOO_LONG check in qxpServiceControl.
bool qxpPutOpenControl(Buf* b, int service, int32_t code, const void* data, int len) {
    if (len < 0 || len >= 32768 || (len > 0 && !data)) return false;
    return bufAddUChar(b, QXP_OPEN_CONTROL) && bufAddUInt(b, static_cast<uint32_t>(service & 0xFF)) &&
           bufAddInt(b, code) && bufAddUShort(b, static_cast<uint16_t>(len)) && bufAdd(b, len, data);
}

bool qxpPutOpenUdp(Buf* b, int service, uint16_t port) {
    return bufAddUChar(b, QXP_OPEN_UDP) && bufAddUInt(b, static_cast<uint32_t>(service & 0xFF)) &&
           bufAddUShort(b, port);
}

// The 2 + hostLen + 2 + 2 + len bytes equal qxpUdpRecordSize.
bool qxpPutUdpRecord(Buf* b, const char* host, int hostLen, uint16_t port, const void* data,
                     int len) {
    if (!host || hostLen < 0 || hostLen > 0xFFFF || len < 0 || len > 0xFFFF ||
        (len > 0 && !data))
        return false;
    return bufAddUShort(b, static_cast<uint16_t>(hostLen)) && bufAdd(b, hostLen, host) &&
           bufAddUShort(b, port) && bufAddUShort(b, static_cast<uint16_t>(len)) &&
           bufAdd(b, len, data);
}

// Statuses 7, 8 and 4 get library codes. Any other status is read as a signed byte, so 0xF0 gives
// -16.
int qxpOpenReplyError(uint8_t status) {
    switch (status) {
        case 7: return QXP_E_CONNECT_FAILED;
        case 8: return QXP_E_REPLY_STATUS8;
        case 4: return QXP_E_REPLY_STATUS4;
        default: return static_cast<int8_t>(status);
    }
}

int qxpDeflateInit(z_stream* zs) {
    memset(zs, 0, sizeof(*zs));
    // windowBits -11 selects raw deflate with a 2 KiB window; the memory level is 5.
    return deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 5, Z_DEFAULT_STRATEGY);
}

bool qxpPutCloseRecord(Buf* out) { return bufAddUShort(out, 0); }

// Without zs, one plain frame of at most QXP_MAX_FRAME bytes is made. With zs, at most
// QXP_FRAME_INPUT bytes of input are offered, and each pass makes one frame of up to QXP_MAX_FRAME
// deflated bytes. Input is consumed as deflate takes it. A zlib failure still returns true, with
// zerr set.
bool qxpFrameOutgoing(Buf* in, Buf* out, z_stream* zs, QXPFrameResult* res) {
    memset(res, 0, sizeof(*res));
    res->zerr = Z_OK;
    int avail = bufDataAvailable(in);
    if (avail <= 0) return true;
    if (!zs) {
        int len = avail < QXP_MAX_FRAME ? avail : QXP_MAX_FRAME;
        if (!_bufReserve(out, 2 + len)) return false;
        bufAddUShort(out, static_cast<uint16_t>(len));
        bufAdd(out, len, bufData(in));
        bufUseData(in, len);
        res->taken = len;
        res->produced = len;
        res->frames = 1;
        return true;
    }
    int chunk = avail < QXP_FRAME_INPUT ? avail : QXP_FRAME_INPUT;
    zs->next_in = reinterpret_cast<Bytef*>(bufData(in));
    zs->avail_in = static_cast<uInt>(chunk);
    for (;;) {
        // Deflate straight into the send buffer behind a 2-byte length that
        // is filled in once the output size is known.
        if (!_bufReserve(out, 2 + QXP_MAX_FRAME)) return false;
        unsigned char* area = reinterpret_cast<unsigned char*>(bufSpace(out)) + 2;
        zs->next_out = area;
        zs->avail_out = QXP_MAX_FRAME;
        uInt inBefore = zs->avail_in;
        int rc = deflate(zs, Z_SYNC_FLUSH);
        int produced = QXP_MAX_FRAME - static_cast<int>(zs->avail_out);
        int took = static_cast<int>(inBefore - zs->avail_in);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            res->zerr = rc;
            break;
        }
        if (took > 0) {
            bufUseData(in, took);
            res->taken += took;
        }
        if (produced == 0) break;  // no progress: never an empty frame
        // Little-endian length in the reserved slot: 300 gives 0x2C, 0x01.
        unsigned char* len = area - 2;
        len[0] = static_cast<unsigned char>(produced & 0xFF);
        len[1] = static_cast<unsigned char>(produced >> 8);
        bufAdded(out, 2 + produced);
        res->produced += produced;
        res->frames++;
        // Output that did not fill the area while all input was taken means the sync flush is
        // complete.
        if (zs->avail_out != 0 && zs->avail_in == 0) break;  // all flushed
    }
    // The stream must not keep a pointer into `in`, whose data bufUseData has released.
    zs->next_in = nullptr;
    zs->avail_in = 0;
    return true;
}
