// The gateway's side of a QXP connection (test gateway).
#include "tests/tunnel_gateway/qxp_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "tests/support/self_signed.h"

namespace qxgw {

namespace {

// The tag used for every log line of this file.
const char kTag[] = "qxgw";
// These bytes go out once, ahead of the first compressed output of a fresh channel.
const uint8_t kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Reads a little-endian 16-bit value: bytes {0x10, 0x27} give 0x2710 = 10000.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The value of a header (case-insensitive name) in the request head; "".
std::string headerValue(const std::string& head, const char* name) {
    // The scan starts after each CRLF, so the request line itself never matches. The size test
    // makes sure head[pos + n] exists before it is read. For "Cookie:  DSID=0123\r\n" the leading
    // spaces are skipped and "DSID=0123" is returned.
    const size_t n = strlen(name);
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (head.size() - pos > n && strncasecmp(head.c_str() + pos, name, n) == 0 &&
            head[pos + n] == ':') {
            size_t start = pos + n + 1;
            while (start < head.size() && head[start] == ' ')
                ++start;
            size_t end = head.find("\r\n", start);
            return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
    }
    return "";
}

// The DSID value of a cookie text; "".
std::string dsidOf(const std::string& cookie) {
    // Elements are split at ';', with spaces and semicolons skipped first. The first element that
    // starts with "DSID=" (case-sensitive) wins. "a=1; DSID=0123;b" gives "0123".
    size_t pos = 0;
    while (pos < cookie.size()) {
        while (pos < cookie.size() && (cookie[pos] == ' ' || cookie[pos] == ';'))
            ++pos;
        size_t end = cookie.find(';', pos);
        if (end == std::string::npos)
            end = cookie.size();
        if (cookie.compare(pos, 5, "DSID=") == 0)
            return cookie.substr(pos + 5, end - pos - 5);
        pos = end;
    }
    return "";
}

// Lowercase hex, two digits per byte: {0xab, 0x01} gives "ab01".
std::string hexOf(const unsigned char* p, unsigned n) {
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

// writeTls retries with a pointer into m_out that may move after the vector grows, which is why
// the moving write buffer mode and partial writes are allowed. Read and write interest are both
// registered so that the handshake can start on the first event.
QxpServerConnection::QxpServerConnection(int fd, SSL_CTX* ctx, const QxpServerPolicy* policy,
                                         Listener* listener)
    : m_fd(fd), m_ssl(SSL_new(ctx)), m_policy(policy), m_listener(listener), m_handle(this),
      m_flush(this) {
    // Zeroed streams leave zalloc, zfree and opaque null, so zlib uses its default allocator once
    // the streams are initialised later.
    memset(&m_inflate, 0, sizeof m_inflate);
    memset(&m_deflate, 0, sizeof m_deflate);
    SSL_set_fd(m_ssl, fd);
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(m_ssl);
    m_handle.registerFd(fd);
    m_handle.wantEvents(true, true);
}

QxpServerConnection::~QxpServerConnection() {
    m_flush.cancel();
    m_handle.unregister();
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_fd >= 0)
        close(m_fd);
    if (m_inflateInit)
        inflateEnd(&m_inflate);
    if (m_deflateInit)
        deflateEnd(&m_deflate);
}

// Refuses outside the data phase and while queued plus unsent bytes exceed kMaxPending. The caller
// gets false and must send again later.
bool QxpServerConnection::sendData(const uint8_t* data, size_t len) {
    if (m_phase != kData || m_records.size() + m_out.size() > kMaxPending)
        return false;
    queueRecord(data, len);
    return true;
}

// Splits the data into records of at most 65535 bytes, each with a two-byte little-endian length.
// 70000 bytes become 65535 + 4465. The flush waits for the notification, so records queued in one
// pass are compressed and written together.
void QxpServerConnection::queueRecord(const uint8_t* data, size_t len) {
    do {
        const size_t n = len < 65535 ? len : 65535;
        m_records.push_back(static_cast<uint8_t>(n));
        m_records.push_back(static_cast<uint8_t>(n >> 8));
        m_records.insert(m_records.end(), data, data + n);
        data += n;
        len -= n;
    } while (len > 0);
    m_flush.notify();
}

void QxpServerConnection::sendClose(uint8_t code) {
    if (m_phase != kData && m_phase != kOpen)
        return;
    // A close record is a zero length followed by the code byte. It is flushed at once instead of
    // waiting for the notification.
    const uint8_t rec[3] = {0, 0, code};
    m_records.insert(m_records.end(), rec, rec + 3);
    flushRecords();
    const bool wasData = m_phase == kData;
    // While closing, consumeStream discards anything the client still sends. openEnded fires only
    // if the open had been accepted.
    m_phase = kClosing;
    m_svc = nullptr;
    if (wasData)
        m_listener->openEnded(this);
}

void QxpServerConnection::drop() {
    if (m_phase == kDone)
        return;
    // A zero linger time makes the close in finish() reset the TCP connection instead of closing
    // it in order.
    struct linger l = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    finish();
}

// Repeated calls do nothing. The listener always hears openEnded, for an accepted open, before
// finished.
void QxpServerConnection::finish() {
    if (m_phase == kDone)
        return;
    const bool wasData = m_phase == kData;
    m_phase = kDone;
    m_svc = nullptr;
    m_flush.cancel();
    m_handle.unregister();
    close(m_fd);
    m_fd = -1;
    if (wasData)
        m_listener->openEnded(this);
    m_listener->finished(this);
}

void QxpServerConnection::flushRecords() {
    if (m_records.empty() || m_phase == kDone)
        return;
    // Without compression the records are copied into the output unchanged.
    if (!m_gzip) {
        m_out.insert(m_out.end(), m_records.begin(), m_records.end());
    } else {
        if (!m_deflateInit) {
            // The negative window bits give raw deflate with a 2^11 window. Z_SYNC_FLUSH below
            // ends each batch on a byte boundary, so the client can inflate it at once.
            if (deflateInit2(&m_deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 8,
                             Z_DEFAULT_STRATEGY) != Z_OK) {
                DS_LOG(kTag, 10, "deflateInit2 failed");
                drop();
                return;
            }
            m_deflateInit = true;
            if (m_freshChannel)
                m_out.insert(m_out.end(), kGzipHeader, kGzipHeader + sizeof kGzipHeader);
        }
        m_deflate.next_in = m_records.data();
        m_deflate.avail_in = static_cast<uInt>(m_records.size());
        // The output grows by 64 KiB per round until deflate has taken all input and left output
        // space unused.
        do {
            const size_t old = m_out.size();
            m_out.resize(old + 65536);
            m_deflate.next_out = m_out.data() + old;
            m_deflate.avail_out = 65536;
            deflate(&m_deflate, Z_SYNC_FLUSH);
            m_out.resize(old + 65536 - m_deflate.avail_out);
        } while (m_deflate.avail_out == 0 || m_deflate.avail_in != 0);
    }
    // Cleared after the first flush, so a deflate stream set up again after endOpen does not send
    // the header a second time.
    m_freshChannel = false;
    m_records.clear();
    writeTls();
}

// Writes in chunks of at most 1 MiB. On WANT_READ or WANT_WRITE the unwritten rest stays in m_out
// for the next event. Only the written prefix is erased.
bool QxpServerConnection::writeTls() {
    size_t off = 0;
    while (off < m_out.size()) {
        size_t chunk = m_out.size() - off;
        if (chunk > (1u << 20))
            chunk = 1u << 20;
        const int n = SSL_write(m_ssl, m_out.data() + off, static_cast<int>(chunk));
        if (n > 0) {
            off += static_cast<size_t>(n);
            m_bytesOut += static_cast<size_t>(n);
            continue;
        }
        const int e = SSL_get_error(m_ssl, n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
            break;
        DS_LOG(kTag, 30, "TLS write failed (%d); the connection ends", e);
        m_out.clear();
        finish();
        return false;
    }
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(off));
    updateInterest();
    return true;
}

void QxpServerConnection::updateInterest() {
    if (m_phase != kDone)
        m_handle.wantEvents(true, !m_out.empty() || m_phase == kHandshake);
}

bool QxpServerConnection::handleNotification(DsIoNotification*) {
    flushRecords();
    return true;
}

// After the handshake, pending output goes first and then everything readable is read. A failed
// write has already ended the connection.
bool QxpServerConnection::handleIo(DsIoHandle*) {
    if (m_phase == kHandshake) {
        const int rc = SSL_accept(m_ssl);
        if (rc != 1) {
            const int e = SSL_get_error(m_ssl, rc);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                m_handle.wantEvents(true, e == SSL_ERROR_WANT_WRITE);
                return true;
            }
            DS_LOG(kTag, 30, "TLS handshake failed (%d)", e);
            ERR_clear_error();
            finish();
            return true;
        }
        m_phase = kHeader;
        updateInterest();
    }
    if (!m_out.empty() && !writeTls())
        return true;
    readTls();
    return true;
}

void QxpServerConnection::readTls() {
    uint8_t buf[65536];
    // Reads until TLS wants more or the connection ends. In the header phase, bytes are gathered
    // up to the blank line, and anything after it becomes the start of the framed input.
    while (m_phase != kDone) {
        const int n = SSL_read(m_ssl, buf, sizeof buf);
        if (n <= 0) {
            const int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return;
            ERR_clear_error();
            finish();  // closed by the client, or failed
            return;
        }
        m_bytesIn += static_cast<size_t>(n);
        if (m_phase == kHeader) {
            m_header.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
            const size_t end = m_header.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (m_header.size() > kMaxHeader)
                    finish();
                continue;
            }
            m_in.assign(m_header.begin() + static_cast<std::ptrdiff_t>(end + 4), m_header.end());
            // The last header line keeps its CRLF so that headerValue can find where its value
            // ends.
            m_header.resize(end + 2);
            onHeader(m_header);
        } else if (m_phase == kProbe) {
            continue;  // the probe says nothing after its upgrade
        } else {
            m_in.insert(m_in.end(), buf, buf + n);
        }
        if (m_phase == kOpen || m_phase == kData || m_phase == kClosing) {
            if (!decodeFrames())
                return;
        }
    }
}

void QxpServerConnection::reply(const std::string& text, bool thenClose) {
    m_out.insert(m_out.end(), text.begin(), text.end());
    writeTls();
    if (thenClose && m_phase != kDone) {
        SSL_shutdown(m_ssl);
        finish();
    }
}

// The service number comes from the request line, or -1 for any other request. upgradeSeen hears
// of every upgrade, refused ones included. An empty policy DSID turns the cookie check off.
void QxpServerConnection::onHeader(const std::string& head) {
    int svc = -1;
    const char* prefix = "POST /tovo/js?prot=1&svc=";
    if (head.compare(0, strlen(prefix), prefix) == 0)
        svc = atoi(head.c_str() + strlen(prefix));
    const std::string cookie = headerValue(head, "Cookie");
    m_listener->upgradeSeen(this, svc, cookie);
    if (m_policy->upgradeStatus == 302 ||
        (!m_policy->dsid.empty() && dsidOf(cookie) != m_policy->dsid)) {
        reply("HTTP/1.1 302 Found\r\nLocation: /tovo-na/auth/welcome.cgi\r\n\r\n", true);
        return;
    }
    // Any other upgrade status is sent as is, for example "500 Refused". A status of 200 with a
    // service other than 1 or 4 gets 404.
    if (m_policy->upgradeStatus != 200 || (svc != 1 && svc != 4)) {
        char line[80];
        snprintf(line, sizeof line, "HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n",
                 m_policy->upgradeStatus != 200 ? m_policy->upgradeStatus : 404);
        reply(line, true);
        return;
    }
    m_gzip = m_policy->gzip;
    std::string r = "HTTP/1.1 200 OK\r\n";
    if (m_gzip)
        r += "Content-Encoding: gzip\r\n";
    // A negative version leaves the QXP-Version header out.
    if (m_policy->version >= 0)
        r += "QXP-Version: " + std::to_string(m_policy->version) + "\r\n";
    r += "\r\n";
    // Service 1 is a probe, whose later bytes are ignored. Service 4 waits for an open message.
    m_phase = svc == 1 ? kProbe : kOpen;
    reply(r, false);
}

bool QxpServerConnection::decodeFrames() {
    size_t pos = 0;
    // Each frame is a two-byte little-endian length and then its body. Length 0 is the client's
    // close. An incomplete frame waits for more input, and the consumed prefix is erased once at
    // the end.
    while (m_phase != kDone && m_in.size() - pos >= 2) {
        const size_t n = le16(&m_in[pos]);
        if (n == 0) {
            pos += 2;
            clientClosed();
            continue;
        }
        if (m_in.size() - pos < 2 + n)
            break;
        DS_LOG(kTag, 50, "client frame of %zu bytes", n);
        if (!takeFrame(&m_in[pos + 2], n)) {
            drop();
            return false;
        }
        pos += 2 + n;
        consumeStream();
    }
    if (m_phase == kDone)
        return false;
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
}

bool QxpServerConnection::takeFrame(const uint8_t* body, size_t n) {
    // Versions below 2 are always compressed, with or without gzip.
    const bool compressed = m_gzip || m_policy->version < 2;
    if (!compressed) {
        m_stream.insert(m_stream.end(), body, body + n);
        return true;
    }
    if (!m_inflateInit) {
        if (inflateInit2(&m_inflate, -15) != Z_OK)
            return false;
        m_inflateInit = true;
    }
    m_inflate.next_in = const_cast<uint8_t*>(body);
    m_inflate.avail_in = static_cast<uInt>(n);
    // Inflates as raw deflate (-15 window bits). It loops while input remains or the 64 KiB of
    // output space was filled.
    do {
        const size_t old = m_stream.size();
        m_stream.resize(old + 65536);
        m_inflate.next_out = m_stream.data() + old;
        m_inflate.avail_out = 65536;
        const int rc = inflate(&m_inflate, Z_SYNC_FLUSH);
        m_stream.resize(old + 65536 - m_inflate.avail_out);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
            DS_LOG(kTag, 10, "the client's frame does not inflate (%d)", rc);
            return false;
        }
    } while (m_inflate.avail_in != 0 || m_inflate.avail_out == 0);
    return true;
}

// The service returns how many stream bytes it used. The rest stays for the next frame.
void QxpServerConnection::consumeStream() {
    if (m_phase == kOpen && !parseOpen())
        return;
    if (m_phase == kClosing) {
        m_stream.clear();
        return;
    }
    if (m_phase != kData || m_stream.empty())
        return;
    if (!m_svc) {
        m_stream.clear();
        return;
    }
    const size_t used = m_svc->received(m_stream.data(), m_stream.size());
    DS_LOG(kTag, 50, "service took %zu of %zu stream bytes", used, m_stream.size());
    // The phase is checked again because the service's received() may have ended the open or the
    // connection.
    if (m_phase == kData && used > 0)
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(used));
}

bool QxpServerConnection::parseOpen() {
    if (m_stream.size() < 7)
        return false;
    if (m_stream[0] != 0) {
        DS_LOG(kTag, 10, "open message of type %u refused", m_stream[0]);
        drop();
        return false;
    }
    // For example, a length field of 10 at offset 5 with a nonzero policy version gives 7 + 10 + 2
    // + 4 = 23 bytes.
    const size_t size = 7 + le16(&m_stream[5]) + 2 + (m_policy->version != 0 ? 4 : 0);
    if (m_stream.size() < size)
        return false;
    m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(size));
    // A negative open status ("hold") never answers. Whatever follows is dropped.
    if (m_policy->openStatus < 0) {
        m_phase = kClosing;  // never answered; whatever follows is dropped
        return false;
    }
    const uint8_t status = static_cast<uint8_t>(m_policy->openStatus);
    m_phase = kData;  // records may go out now
    queueRecord(&status, 1);
    if (status != 0) {
        // A refused open ends this open's streams; the channel may carry
        // another open.
        flushRecords();
        endOpen();
        return false;
    }
    // A null service is allowed, and its stream bytes are then discarded.
    m_svc = m_listener->opened(this);
    return true;
}

void QxpServerConnection::clientClosed() {
    // The client's close is answered with a close record of code 0, but only while an open is
    // pending or running.
    if (m_phase == kData || m_phase == kOpen) {
        m_records.insert(m_records.end(), {0, 0, 0});
        flushRecords();
    }
    const bool wasData = m_phase == kData;
    endOpen();
    if (wasData)
        m_listener->openEnded(this);
}

// Compression state is reset so that the next open on the same channel starts with fresh inflate
// and deflate streams. The phase goes back to kOpen unless the connection has ended.
void QxpServerConnection::endOpen() {
    m_svc = nullptr;
    m_stream.clear();
    if (m_inflateInit) {
        inflateEnd(&m_inflate);
        m_inflateInit = false;
    }
    if (m_deflateInit) {
        deflateEnd(&m_deflate);
        m_deflateInit = false;
    }
    if (m_phase != kDone)
        m_phase = kOpen;
}

ServerIdentity::~ServerIdentity() {
    if (ctx)
        SSL_CTX_free(ctx);
}

// Makes a self-signed certificate for "gw.qx.test". It keeps its SHA-256 pin and the hex MD5
// digest, then builds a server context that requires at least TLS 1.2.
bool ServerIdentity::create(std::string* why) {
    qxtest::SelfSignedCert made("gw.qx.test");
    if (!made.key || !made.cert) {
        *why = "no key or certificate could be made";
        return false;
    }
    sha256Pin = made.pin;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    X509_digest(made.cert, EVP_md5(), md, &mdLen);
    md5Pin = hexOf(md, mdLen);

    ctx = SSL_CTX_new(TLS_server_method());
    const bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_use_certificate(ctx, made.cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, made.key) == 1;
    if (!ok)
        *why = "the TLS context could not be set up";
    return ok;
}

}  // namespace qxgw
