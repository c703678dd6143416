// DSHTTPRequester: one HTTP/1.x request and its response over a
// DSHTTPConnection (see http_requester.h for the contract).
#include "web/http_requester.h"

#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "foundation/log.h"
#include "web/deadline.h"
#include "web/http_connection.h"

using dsweb::msLeft;

namespace {

// One header or cookie entry. Both strings are heap copies owned by the entry, and each list frees
// them through freeNameValue.
struct NameValue {
    char* name;
    char* value;
};

// Values may be credentials ("Proxy-Authorization"): wiped before freeing.
void freeNameValue(void* p) {
    NameValue* nv = static_cast<NameValue*>(p);
    if (!nv) return;
    free(nv->name);
    if (nv->value) OPENSSL_cleanse(nv->value, strlen(nv->value));
    free(nv->value);
    free(nv);
}

// Copies at most nameLen and valueLen bytes, so callers can pass slices of a larger buffer such as
// the response block. calloc zeroes both pointers, so if only one strndup fails, freeNameValue can
// still free the half-built entry, and the caller gets null.
NameValue* newNameValue(const char* name, int nameLen, const char* value, int valueLen) {
    NameValue* nv = static_cast<NameValue*>(calloc(1, sizeof(NameValue)));
    if (!nv) return nullptr;
    nv->name = strndup(name, static_cast<size_t>(nameLen));
    nv->value = strndup(value, static_cast<size_t>(valueLen));
    if (!nv->name || !nv->value) {
        freeNameValue(nv);
        return nullptr;
    }
    return nv;
}

// Linear scan in list order. It returns the first entry whose name matches ignoring case, or null
// when none does.
DSListItem* findByName(const DSList& list, const char* name) {
    for (DSListItem* it = list.getHead(); it; it = it->next) {
        NameValue* nv = static_cast<NameValue*>(it->value);
        if (nv && strcasecmp(nv->name, name) == 0) return it;
    }
    return nullptr;
}

// Header text must not be able to start a new header line.
bool safeHeaderText(const char* s) { return s && !strpbrk(s, "\r\n"); }

// The new copy is made before the old text is freed, so a null text, a text holding CR or LF, or a
// failed strdup all return 1 and leave the previous value in place.
int setText(char** slot, const char* text) {
    if (!text || !safeHeaderText(text)) return 1;
    char* copy = strdup(text);
    if (!copy) return 1;
    free(*slot);
    *slot = copy;
    return 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Writes the characters without the terminating NUL. The result is byte_buffer_write's: 0, or 1
// when memory runs out.
int putText(byte_buffer* b, const char* s) {
    return byte_buffer_write(b, s, static_cast<int>(strlen(s)));
}

}  // namespace

// m_expected and m_announced start at -1, meaning no body length is known yet. State 0 means no
// request has been built.
DSHTTPRequester::DSHTTPRequester(DSUtilMemPool* pool)
    : m_pool(pool),
      m_reqHeaders(pool),
      m_respHeaders(pool),
      m_reqCookies(pool),
      m_status(0),
      m_http11(false),
      m_connHandled(false),
      m_state(0),
      m_request(),
      m_response(),
      m_method(nullptr),
      m_uri(nullptr),
      m_version(nullptr),
      m_agent(nullptr),
      m_hostLine(nullptr),
      m_errKind(0),
      m_errCode(0),
      m_readWanted(false),
      m_writeWanted(false),
      m_expected(-1),
      m_announced(-1),
      m_received(0),
      m_scanFrom(0),
      m_peerClosed(false),
      m_complete(false),
      m_noBody(false) {
    // Installed before any insert, so every entry that reset() or remove() drops is wiped and
    // freed.
    m_reqHeaders.setFreeCallback(freeNameValue);
    m_respHeaders.setFreeCallback(freeNameValue);
    m_reqCookies.setFreeCallback(freeNameValue);
}

// Resetting the lists runs freeNameValue on each entry, which wipes credential values. The text
// fields and both buffers are then released.
DSHTTPRequester::~DSHTTPRequester() {
    m_reqHeaders.reset();
    m_respHeaders.reset();
    m_reqCookies.reset();
    free(m_method);
    free(m_uri);
    free(m_version);
    free(m_agent);
    free(m_hostLine);
    byte_buffer_free(&m_request);
    byte_buffer_free(&m_response);
}

int DSHTTPRequester::set_method(const char* method) { return setText(&m_method, method); }
int DSHTTPRequester::set_uri(const char* uri) { return setText(&m_uri, uri); }
int DSHTTPRequester::set_version(const char* version) { return setText(&m_version, version); }
int DSHTTPRequester::set_useragent(const char* agent) { return setText(&m_agent, agent); }
int DSHTTPRequester::set_host(const char* host) { return setText(&m_hostLine, host); }

// Shared by headers and cookies. Both name and value are checked for CR and LF. A match by name
// keeps its original spelling and position and only swaps the value, so "Accept" then "accept"
// leaves one entry, "Accept", carrying the second value. The new copy is made before the old value
// is wiped, so a failed strdup keeps the old value.
static int addOrReplace(DSList& list, const char* name, const char* value) {
    if (!name || !value || !safeHeaderText(name) || !safeHeaderText(value)) return 1;
    DSListItem* it = findByName(list, name);
    if (it) {
        NameValue* nv = static_cast<NameValue*>(it->value);
        char* copy = strdup(value);
        if (!copy) return 1;
        OPENSSL_cleanse(nv->value, strlen(nv->value));
        free(nv->value);
        nv->value = copy;
        return 0;
    }
    NameValue* nv = newNameValue(name, static_cast<int>(strlen(name)), value,
                                 static_cast<int>(strlen(value)));
    if (!nv) return 1;
    // Freeing on a failed insert keeps a list failure from leaking the entry.
    if (!list.insertTail(nv)) {
        freeNameValue(nv);
        return 1;
    }
    return 0;
}

int DSHTTPRequester::add_request_header(const char* name, const char* value) {
    return addOrReplace(m_reqHeaders, name, value);
}

int DSHTTPRequester::add_request_cookie(const char* name, const char* value) {
    return addOrReplace(m_reqCookies, name, value);
}

void DSHTTPRequester::delete_request_header(const char* name) {
    if (!name) return;
    DSListItem* it = findByName(m_reqHeaders, name);
    if (it) m_reqHeaders.remove(it);
}

void DSHTTPRequester::delete_request_cookie(const char* name) {
    if (!name) return;
    DSListItem* it = findByName(m_reqCookies, name);
    if (it) m_reqCookies.remove(it);
}

// No CR/LF check and no replacement, so repeated names keep every value, as parsed response
// headers do.
int DSHTTPRequester::add_response_header(const char* name, const char* value) {
    if (!name || !value) return 1;
    NameValue* nv = newNameValue(name, static_cast<int>(strlen(name)), value,
                                 static_cast<int>(strlen(value)));
    if (!nv || !m_respHeaders.insertTail(nv)) {
        freeNameValue(nv);
        return 1;
    }
    return 0;
}

// The pointer belongs to the entry and stays valid only until the response headers are reset or
// replaced.
const char* DSHTTPRequester::get_response_header_value(const char* name) const {
    if (!name) return nullptr;
    DSListItem* it = findByName(m_respHeaders, name);
    return it ? static_cast<NameValue*>(it->value)->value : nullptr;
}

// Fills at most max borrowed pointers in list order and returns how many it stored.
int DSHTTPRequester::get_all_response_header_values(const char* name, char** values,
                                                    int max) const {
    if (!name || !values) return 0;
    int n = 0;
    for (DSListItem* it = m_respHeaders.getHead(); it && n < max; it = it->next) {
        NameValue* nv = static_cast<NameValue*>(it->value);
        if (strcasecmp(nv->name, name) == 0) values[n++] = nv->value;
    }
    return n;
}

void DSHTTPRequester::clear_response_headers() { m_respHeaders.reset(); }

// State 0 makes the next do_request build a new request from scratch.
void DSHTTPRequester::clear_response_state() {
    m_state = 0;
    m_respHeaders.reset();
    m_reqCookies.reset();
}

int DSHTTPRequester::get_error(int* code) const {
    if (code) *code = m_errCode;
    return m_errKind;
}

// Counts the bytes from the read cursor to the end of the response buffer. Once the headers are
// parsed, these are body bytes received but not yet handed out.
int DSHTTPRequester::get_buffered_resp_len() const { return byte_buffer_remaining(&m_response); }

// Records the kind and code that get_error reports and passes result through, so a caller can
// return in one step. It is also used with DSHTTP_IN_PROGRESS, to keep the connection's last code
// alongside a pending result.
int DSHTTPRequester::fail(int kind, int code, int result) {
    m_errKind = kind;
    m_errCode = code;
    return result;
}

// ---- Requests -----------------------------------------------------------

int DSHTTPRequester::do_request(DSHTTPConnection* conn, const char* body) {
    // State 0 builds and starts sending a request, and state 1 resumes sending. States 2 and 3
    // mean a response is pending, so calling here is misuse. body is read only in state 0.
    if (!conn) return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
    if (m_state == 0) return start_request(conn, body);
    if (m_state == 1) return send_request(conn);
    return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
}

// Every per-response field is reset before anything else, so headers, lengths or completion from
// the previous exchange cannot carry over. The request buffer is rebuilt on each start.
int DSHTTPRequester::start_request(DSHTTPConnection* conn, const char* body) {
    byte_buffer_reset(&m_request);
    byte_buffer_reset(&m_response);
    m_respHeaders.reset();
    m_status = 0;
    m_http11 = false;
    m_expected = -1;
    m_announced = -1;
    m_received = 0;
    m_scanFrom = 0;
    m_peerClosed = false;
    m_complete = false;
    // Remembered now so get_response_headers can treat the answer as bodyless whatever it
    // announces.
    m_noBody = m_method && strcasecmp(m_method, "HEAD") == 0;
    m_readWanted = m_writeWanted = false;

    // While the connect is in progress, the socket directions it wants are copied out so timed()
    // polls the right way. State stays 0, so the next do_request calls start_request again and
    // retries the connect.
    if (!m_connHandled) {
        int r = conn->do_connect();
        if (r != DSHTTP_COMPLETE) {
            int code = 0;
            conn->get_error(&code);
            m_errKind = DSHTTP_ERR_TRANSPORT;
            m_errCode = code;
            if (r == DSHTTP_IN_PROGRESS) {
                m_readWanted = conn->read_wanted;
                m_writeWanted = conn->write_wanted;
            } else {
                DS_LOG("http", 10, "failed to connect to (%s) error %d/%d",
                       conn->hostname ? conn->hostname : "", r, code);
            }
            return r;
        }
    }
    // Checked only after a connect has succeeded, so a missing method or URI is reported as misuse
    // even on a fresh connection.
    if (!m_method || !m_uri) return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);

    // Request line, with the version defaulting to 1.0. For example, method GET, URI "/a" and no
    // version give "GET /a HTTP/1.0\r\n".
    bool ok = putText(&m_request, m_method) == 0 && putText(&m_request, " ") == 0 &&
              putText(&m_request, m_uri) == 0 && putText(&m_request, " HTTP/") == 0 &&
              putText(&m_request, m_version ? m_version : "1.0") == 0 &&
              putText(&m_request, "\r\n") == 0;
    // The user agent and host texts are whole header lines and are written exactly as given.
    if (ok && m_agent) ok = putText(&m_request, m_agent) == 0 && putText(&m_request, "\r\n") == 0;
    if (ok && m_hostLine)
        ok = putText(&m_request, m_hostLine) == 0 && putText(&m_request, "\r\n") == 0;
    for (DSListItem* it = m_reqHeaders.getHead(); ok && it; it = it->next) {
        NameValue* nv = static_cast<NameValue*>(it->value);
        ok = putText(&m_request, nv->name) == 0 && putText(&m_request, ": ") == 0 &&
             putText(&m_request, nv->value) == 0 && putText(&m_request, "\r\n") == 0;
    }
    // All cookies go into one header line in list order, for example "Cookie: a=1; b=2".
    if (ok && m_reqCookies.count() > 0) {
        ok = putText(&m_request, "Cookie: ") == 0;
        for (DSListItem* it = m_reqCookies.getHead(); ok && it; it = it->next) {
            NameValue* nv = static_cast<NameValue*>(it->value);
            if (it != m_reqCookies.getHead()) ok = putText(&m_request, "; ") == 0;
            ok = ok && putText(&m_request, nv->name) == 0 && putText(&m_request, "=") == 0 &&
                 putText(&m_request, nv->value) == 0;
        }
        ok = ok && putText(&m_request, "\r\n") == 0;
    }
    // The blank line ends the header block. The body is then appended as a C string, so it stops
    // at its first NUL.
    ok = ok && putText(&m_request, "\r\n") == 0;
    if (ok && body) ok = putText(&m_request, body) == 0;
    // errno can be 0 when the buffer write fails, and ENOMEM is reported in that case.
    if (!ok) return fail(DSHTTP_ERR_LOCAL, errno ? errno : ENOMEM, DSHTTP_ERROR);
    // Rewinding the cursor makes send_request start at the first byte. State 1 marks the request
    // as built but not yet fully sent.
    m_request.position = 0;
    m_state = 1;
    return send_request(conn);
}

// Sends whatever lies past the cursor and advances the cursor by what was accepted, so a resumed
// call continues mid-request. When nothing is left, no send is attempted and state 2 is entered.
int DSHTTPRequester::send_request(DSHTTPConnection* conn) {
    int rest = byte_buffer_remaining(&m_request);
    int sent = 0;
    int r = rest > 0 ? conn->timed_send(byte_buffer_position(&m_request), rest, &sent, 0) : 0;
    if (sent > 0) m_request.position += sent;
    if (byte_buffer_remaining(&m_request) == 0) {
        m_state = 2;
        return DSHTTP_COMPLETE;
    }
    int code = 0;
    conn->get_error(&code);
    if (r == DSHTTP_ERROR) {
        DS_LOG("http", 10, "failed to send HTTP request to (%s) error %d/%d",
               conn->hostname ? conn->hostname : "", r, code);
        // After a send error, state 0 makes the next do_request rebuild and resend the whole
        // request.
        m_state = 0;
        return fail(DSHTTP_ERR_TRANSPORT, code, DSHTTP_ERROR);
    }
    // A partial or blocked send waits for writability. The connection's code is recorded even
    // though the result is only in progress.
    m_writeWanted = true;
    m_state = 1;
    return fail(DSHTTP_ERR_TRANSPORT, code, DSHTTP_IN_PROGRESS);
}

// Waits for the connection's socket; readiness reported in *ready.
// Returns 0, or an errno for a failed poll.
static int waitSocket(DSHTTPConnection* conn, bool wantRead, bool wantWrite, int ms,
                      bool* ready) {
    *ready = false;
    // Data the connection already holds may not make the socket readable, so the socket is
    // reported ready without polling.
    if (wantRead && conn->has_pending_data()) {
        *ready = true;
        return 0;
    }
    // Both directions can be requested at once, for example a connect that wants to read and
    // write.
    short events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    return dsweb::waitFd(conn->sock, events, ms, ready);
}

int DSHTTPRequester::timed_request(DSHTTPConnection* conn, const char* body, int seconds) {
    return timed(conn, seconds, body, nullptr);
}

// One step at a time (the request, or the response when `out` is given)
// while it is in progress and the budget lasts, waiting on the socket in
// between. The last step's result, in progress when the budget ran out.
int DSHTTPRequester::timed(DSHTTPConnection* conn, int seconds, const char* body, DSStr* out) {
    // ready starts true, so the first step runs without waiting. A wait that ends not ready skips
    // the step and re-checks the deadline. For the response side, the loop always waits to read,
    // since the response step does not set write wants.
    if (!conn) return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
    const long long deadline = dsweb::deadlineAfter(seconds);
    // A request may have to connect again; its handshake is bounded too.
    DSHTTPHandshakeDeadline bound(conn, deadline);
    bool ready = true;
    int r = DSHTTP_IN_PROGRESS;
    for (;;) {
        if (ready) {
            // Cleared so that only the wants set by this step steer the next wait.
            m_readWanted = m_writeWanted = false;
            r = out ? get_response(conn, *out) : do_request(conn, body);
        }
        // When the budget is spent, the in-progress result is returned as it stands, and the state
        // machine can be resumed later.
        if (r != DSHTTP_IN_PROGRESS || msLeft(deadline) == 0) return r;
        int err = waitSocket(conn, out || m_readWanted, m_writeWanted, msLeft(deadline), &ready);
        if (err) return fail(DSHTTP_ERR_LOCAL, err, DSHTTP_ERROR);
    }
}

// ---- Responses ----------------------------------------------------------

int DSHTTPRequester::find_header_end(const char* data, int length, int* scanFrom, int* termLen) {
    // Accepts LF LF, LF CR LF and CR LF CR LF as the end of the header block. It returns where the
    // block ends, excluding the terminator. For "HTTP/1.1 200 OK\r\n\r\n", the LF at 16 is
    // followed by CR LF and preceded by CR, so it returns 15 with *termLen = 16+3-15 = 4. A
    // terminator at offset 0 is skipped, so an empty block never ends the scan.
    int i = *scanFrom < 0 ? 0 : *scanFrom;
    for (; i < length; ++i) {
        if (data[i] != '\n') continue;
        // Stopping here sets *scanFrom to this LF, so the next call, with more bytes, examines it
        // again.
        if (i + 1 >= length) break;  // need the next byte
        if (data[i + 1] == '\n') {
            if (i > 0) {
                *termLen = 2;
                return i;
            }
            continue;
        }
        if (data[i + 1] == '\r') {
            if (i + 2 >= length) break;
            if (data[i + 2] == '\n') {
                int end = (i > 0 && data[i - 1] == '\r') ? i - 1 : i;
                if (end > 0) {
                    *termLen = i + 3 - end;
                    return end;
                }
            }
        }
    }
    *scanFrom = i;
    return -1;
}

// Only spaces and tabs may surround the digits, so an empty text, a sign, or junk such as "4 2" is
// refused. The limit is checked after each digit, so the long long never overflows. For example, "
// 42\t" gives 42, and "2147483648" is refused.
bool DSHTTPRequester::parse_content_length(const char* text, long long* value) {
    if (!text) return false;
    const char* p = text;
    while (isBlank(*p)) ++p;
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return false;
    }
    while (isBlank(*p)) ++p;
    if (*p != '\0') return false;
    *value = v;
    return true;
}

// The status comes from the first line. Each later line is split at its first colon, with blanks
// trimmed around name and value, and empty lines are skipped. Entries are appended to
// m_respHeaders without clearing it. HTTP/1.1 is recognised only as an exact prefix of the block.
bool DSHTTPRequester::parse_header_block(const char* block, int length) {
    m_status = 0;
    m_http11 = length >= 8 && memcmp(block, "HTTP/1.1", 8) == 0;
    const char* end = block + length;
    const char* lineEnd = static_cast<const char*>(memchr(block, '\n', static_cast<size_t>(length)));
    if (!lineEnd) lineEnd = end;
    // Status: the number after the first blank, up to the next blank or the
    // end of the line, at most 9 digits.
    const char* p = block;
    while (p < lineEnd && !isBlank(*p)) ++p;
    while (p < lineEnd && isBlank(*p)) ++p;
    const char* q = p;
    while (q < lineEnd && !isBlank(*q) && *q != '\r') ++q;
    // "HTTP/1.1 200 OK" gives 200. A token with a non-digit, such as "2x0", or one longer than 9
    // digits, leaves the status at 0. Nine digits always fit an int.
    if (q > p && q - p <= 9) {
        int v = 0;
        const char* d = p;
        for (; d < q && *d >= '0' && *d <= '9'; ++d) v = v * 10 + (*d - '0');
        if (d == q) m_status = v;
    }
    for (const char* line = lineEnd + 1; line < end;) {
        const char* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* stop = nl ? nl : end;
        const char* e = stop;
        // A CR before the LF is dropped, so "Host: a\r" yields the name "Host" and the value "a".
        if (e > line && e[-1] == '\r') --e;
        const char* s = line;
        while (s < e && isBlank(*s)) ++s;
        if (s < e) {
            const char* colon = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(e - s)));
            // A line without a colon becomes a name with an empty value.
            const char* nameEnd = colon ? colon : e;
            while (nameEnd > s && isBlank(nameEnd[-1])) --nameEnd;
            const char* v = colon ? colon + 1 : e;
            while (v < e && isBlank(*v)) ++v;
            const char* vEnd = e;
            while (vEnd > v && isBlank(vEnd[-1])) --vEnd;
            NameValue* nv = newNameValue(s, static_cast<int>(nameEnd - s), v,
                                         static_cast<int>(vEnd - v));
            if (!nv || !m_respHeaders.insertTail(nv)) {
                freeNameValue(nv);
                return false;
            }
        }
        line = stop + 1;
    }
    return true;
}

// Requires state 2, meaning the request is fully sent. With seconds 0 it reads until no bytes
// arrive and then returns in progress. Otherwise it polls between reads until the one deadline. On
// success it parses the block, keeps any body bytes that came with it, decides keep-alive and the
// expected body length, and enters state 3.
int DSHTTPRequester::get_response_headers(DSHTTPConnection* conn, int seconds) {
    if (!conn || m_state != 2) return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
    // One deadline for the whole block: a peer trickling bytes cannot hold
    // the caller longer than its budget.
    const long long deadline = dsweb::deadlineAfter(seconds);
    char scratch[kScratch];
    int termLen = 0;
    // Checked before reading, since an earlier call may already have buffered the whole block.
    int end = find_header_end(m_response.data, m_response.length, &m_scanFrom, &termLen);
    while (end < 0) {
        if (seconds > 0) {
            bool ready = false;
            int err = waitSocket(conn, true, false, msLeft(deadline), &ready);
            if (err) return fail(DSHTTP_ERR_TRANSPORT, err, DSHTTP_ERROR);
            if (!ready) {
                // A wait that returned early with time still left simply waits again.
                if (msLeft(deadline) > 0) continue;  // interrupted wait
                m_readWanted = true;
                // The partial block and the scan position are kept, so a later call resumes
                // without rescanning.
                return fail(DSHTTP_ERR_TRANSPORT, 11, DSHTTP_IN_PROGRESS);
            }
        }
        int got = 0;
        // Received bytes are stored even when the result is an error, so a block completed by that
        // last read still counts.
        int r = conn->timed_recv(scratch, kScratch, &got, 0);
        if (got > 0 && byte_buffer_write(&m_response, scratch, got) != 0)
            return fail(DSHTTP_ERR_LOCAL, 0, DSHTTP_ERROR);
        end = find_header_end(m_response.data, m_response.length, &m_scanFrom, &termLen);
        // The limit applies to a found block longer than kMaxHeaderBlock, or to an unfinished one
        // whose buffered bytes already exceed it.
        if (end > kMaxHeaderBlock || (end < 0 && m_response.length > kMaxHeaderBlock)) {
            DS_LOG("http", 10, "response header block exceeds %d bytes", kMaxHeaderBlock);
            m_state = 0;
            return fail(DSHTTP_ERR_TRANSPORT, EMSGSIZE, DSHTTP_ERROR);
        }
        if (end >= 0) break;
        int code = 0;
        conn->get_error(&code);
        // The error is looked at only after no block end was found, so a complete block takes
        // precedence over a failure that followed it.
        if (r == DSHTTP_ERROR) {
            m_state = 0;
            return fail(DSHTTP_ERR_TRANSPORT, code, DSHTTP_ERROR);
        }
        // In the non-waiting mode, an empty read ends this call. In the waiting mode, the loop
        // goes back to polling.
        if (got == 0 && seconds == 0) {
            m_readWanted = true;
            return fail(DSHTTP_ERR_TRANSPORT, code, DSHTTP_IN_PROGRESS);
        }
    }

    // A NUL would cut a name or value short in every C string that holds
    // it, so what the peer sent and what is looked up could differ.
    if (memchr(m_response.data, '\0', static_cast<size_t>(end))) {
        DS_LOG("http", 10, "response header block holds a NUL byte");
        m_state = 0;
        conn->setKeepAlive(false);
        return fail(DSHTTP_ERR_TRANSPORT, EBADMSG, DSHTTP_ERROR);
    }
    if (!parse_header_block(m_response.data, end)) {
        m_state = 0;
        return fail(DSHTTP_ERR_LOCAL, 0, DSHTTP_ERROR);
    }
    // Drops the block and its terminator, so the buffer starts at the first body byte. m_received
    // counts those early body bytes.
    byte_buffer_ltrim(&m_response, end + termLen);
    m_response.position = 0;
    m_scanFrom = 0;
    m_received = m_response.length;

    // A handled connection is always kept alive. Otherwise it needs an HTTP/1.1 status line and no
    // "Connection: close", so an HTTP/1.0 response is never kept alive.
    const char* connection = get_response_header_value("Connection");
    conn->setKeepAlive(m_connHandled ||
                       (m_http11 && !(connection && strcasecmp(connection, "close") == 0)));

    m_expected = -1;
    m_announced = -1;
    // Every "Content-Length" must agree, however many there are.
    int n = 0;
    for (DSListItem* it = m_respHeaders.getHead(); it; it = it->next) {
        NameValue* nv = static_cast<NameValue*>(it->value);
        if (strcasecmp(nv->name, "Content-Length") != 0) continue;
        long long v = 0;
        // The first value sets m_announced, and each later one must equal it. For example, "10"
        // and " 10" agree, while "10" and "12" fail and the connection is dropped.
        if (!parse_content_length(nv->value, &v) || (n > 0 && v != m_announced)) {
            DS_LOG("http", 10, "bad Content-Length: %.60s", nv->value);
            m_state = 0;
            conn->setKeepAlive(false);
            return fail(DSHTTP_ERR_TRANSPORT, EBADMSG, DSHTTP_ERROR);
        }
        m_announced = v;
        ++n;
    }
    if (n > 0) {
        m_expected = m_announced;
        DS_LOG("http", 50, "content_len = %d", static_cast<int>(m_announced));
    } else if (!m_connHandled) {
        // Dividing by 100 catches every status from 100 to 199. An unparsed status of 0 falls
        // through to the read-until-close case.
        if (m_noBody || m_status / 100 == 1 || m_status == 204 || m_status == 304) {
            // These responses never carry a body, whatever they announce.
            m_expected = 0;
        } else {
            // Only the end of the connection ends this body, so nothing
            // after it on this connection can be told apart from it.
            conn->setKeepAlive(false);
        }
    }
    // A handled connection with length 0 is not marked complete here. read_body finishes it on its
    // first pass.
    if (m_expected == 0 && !m_connHandled) {
        // Nothing to read: the exchange is over with the headers, unless
        // the peer sent more than it announced.
        m_complete = true;
        if (byte_buffer_remaining(&m_response) > 0) conn->setKeepAlive(false);
    }
    // State 3 is the only state in which read_body will run.
    m_state = 3;
    return DSHTTP_COMPLETE;
}

// Whether a failed read (the connection's error code) is the end of a body
// that has no length: the peer's orderly close. Over TLS that is the close
// alert; a TCP end without it is still taken, as servers often omit it, but
// logged. A reset, a TLS error (a forged or damaged record) or a time-out
// is never an end.
static bool endsBodyCleanly(DSHTTPConnection* conn, int code) {
    // Only the connection's code 104 can end a body, and every other code is an error.
    if (code != 104) return false;
    if (!conn->ssl) return true;  // plain connection: an orderly close
    switch (DSSSL_end_reason(conn->ssl)) {
    case DSSSL_END_CLOSE_ALERT:
        return true;
    case DSSSL_END_NO_ALERT:
        DS_LOG("http", 20, "response body ended without a TLS close alert");
        return true;
    default:
        return false;
    }
}

// Each pass moves buffered bytes into str or buf, capped at what is still expected, and finishes
// once nothing more is expected. Otherwise it does one receive, then either returns in progress
// (seconds <= 0) or polls until the deadline. A full caller buffer returns 1 and keeps state 3, so
// the next call continues the same body.
int DSHTTPRequester::read_body(DSHTTPConnection* conn, DSStr* str, char* buf, int size,
                               int* filled, int seconds) {
    if (!conn || m_state != 3) return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
    const long long deadline = dsweb::deadlineAfter(seconds);
    char scratch[kScratch];
    bool ready = true;
    for (;;) {
        // Move what is buffered.
        int avail = byte_buffer_remaining(&m_response);
        long long n = avail;
        // The cap leaves any bytes past the announced length in the buffer, where they later mark
        // the connection as not kept alive.
        if (m_expected >= 0 && n > m_expected) n = m_expected;
        if (str) {
            if (n > 0) {
                DS_LOG("DSHttp", 40, "state_reading_response_body - copying %d buffered bytes",
                       static_cast<int>(n));
            }
            // The limit is tested before any growth, so the string never holds more than
            // kMaxBodyBytes.
            if (static_cast<long long>(str->length()) + n > kMaxBodyBytes) {
                DS_LOG("http", 10, "response body exceeds %d bytes", kMaxBodyBytes);
                m_state = 0;
                conn->setKeepAlive(false);
                return fail(DSHTTP_ERR_TRANSPORT, EMSGSIZE, DSHTTP_ERROR);
            }
            // Grow by doubling: the string's stepped growth alone makes a
            // large body cost time quadratic in its size.
            const long long need = static_cast<long long>(str->length()) + n;
            // For example, capacity 1000, length 900 and n 300 give need 1200, so 2000 is
            // reserved. The reservation is capped at kMaxBodyBytes.
            if (n > 0 && need >= str->capacity()) {
                long long want = 2LL * str->capacity();
                if (want < need) want = need;
                if (want > kMaxBodyBytes) want = kMaxBodyBytes;
                str->reserve(static_cast<int>(want));
            }
            if (n > 0 && !str->append(byte_buffer_position(&m_response), static_cast<int>(n)))
                return fail(DSHTTP_ERR_LOCAL, 0, DSHTTP_ERROR);
        } else {
            if (n > size - *filled) n = size - *filled;
            if (n > 0) memcpy(buf + *filled, byte_buffer_position(&m_response), static_cast<size_t>(n));
            *filled += static_cast<int>(n);
        }
        m_response.position += static_cast<int>(n);
        byte_buffer_ltrim(&m_response, m_response.position);
        // With no length, m_expected stays -1, so only a clean end of the connection can finish
        // the body.
        if (m_expected >= 0) m_expected -= n;
        if (m_expected == 0 || m_peerClosed) {
            // Bytes beyond the announced length are not this response's:
            // the connection is out of step and must not be used again.
            if (m_expected == 0 && byte_buffer_remaining(&m_response) > 0) conn->setKeepAlive(false);
            m_state = 0;
            m_complete = true;
            return DSHTTP_COMPLETE;
        }
        // The buffer is full but the body is not finished. State stays 3, and the next call starts
        // a fresh count in *filled.
        if (!str && *filled == size) return DSHTTP_IN_PROGRESS;

        if (ready) {
            int got = 0;
            int r = conn->timed_recv(scratch, kScratch, &got, 0);
            if (got > 0) {
                if (byte_buffer_write(&m_response, scratch, got) != 0)
                    return fail(DSHTTP_ERR_LOCAL, 0, DSHTTP_ERROR);
                m_received += got;
                if (str) DS_LOG("DSHttp", 40, "state_reading_response_body - recv'd %d bytes data", got);
                // Newly received bytes are moved on the next pass before another receive is tried.
                continue;
            }
            if (r == DSHTTP_ERROR) {
                int code = 0;
                conn->get_error(&code);
                conn->setKeepAlive(false);
                // The connection's end is taken as the end of the body only when no length was
                // announced. With a length, any end before it reaches 0 is the cut-short error
                // below.
                if (m_announced < 0 && endsBodyCleanly(conn, code)) {
                    // Without a length the body ends with the connection.
                    m_peerClosed = true;
                    m_state = 0;
                    m_complete = true;
                    return DSHTTP_COMPLETE;
                }
                if (m_announced < 0)
                    DS_LOG("http", 10, "response body failed after %lld bytes (error %d)",
                           m_received, code);
                else
                    DS_LOG("http", 10, "response body cut short: %lld of %lld bytes (error %d)",
                           m_announced - m_expected, m_announced, code);
                m_state = 0;
                // A zero code is replaced with 104, so the failure never reports code 0.
                return fail(DSHTTP_ERR_TRANSPORT, code ? code : 104, DSHTTP_ERROR);
            }
        }
        // Non-waiting mode: nothing more is available now, so state 3 and the buffered position
        // are kept for the next call.
        if (seconds <= 0) {
            m_readWanted = true;
            return DSHTTP_IN_PROGRESS;
        }
        int left = msLeft(deadline);
        if (left == 0) {
            // A time-out never ends a body: without a length only the end
            // of the connection does.
            if (m_announced < 0)
                DS_LOG("http", 10, "response body timed out after %lld bytes", m_received);
            else
                DS_LOG("http", 10, "response body timed out: %lld of %lld bytes",
                       m_announced - m_expected, m_announced);
            m_state = 0;
            conn->setKeepAlive(false);
            return fail(DSHTTP_ERR_TRANSPORT, 110, DSHTTP_ERROR);
        }
        // When the wait ends not ready, the next pass moves nothing, skips the receive and
        // re-checks the deadline.
        int err = waitSocket(conn, true, false, left, &ready);
        if (err) return fail(DSHTTP_ERR_LOCAL, err, DSHTTP_ERROR);
    }
}

// body is emptied on every call, and read_body then appends the whole remaining body or fails.
int DSHTTPRequester::get_response_body(DSHTTPConnection* conn, DSStr& body, int seconds) {
    body.clear();
    return read_body(conn, &body, nullptr, 0, nullptr, seconds);
}

// *filled is reset on each call, so it reports only the bytes this call delivered.
int DSHTTPRequester::get_response_body(DSHTTPConnection* conn, char* buffer, int size,
                                       int* filled, int seconds) {
    if (!buffer || size <= 0 || !filled) return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
    *filled = 0;
    return read_body(conn, nullptr, buffer, size, filled, seconds);
}

// Non-waiting step used by timed(). body is cleared only while the headers are still pending, so
// across resumed calls in state 3 the body keeps growing.
int DSHTTPRequester::get_response(DSHTTPConnection* conn, DSStr& body) {
    if (m_state == 2) {
        body.clear();
        int r = get_response_headers(conn, 0);
        if (r != DSHTTP_COMPLETE) return r;
    }
    if (m_state == 3) return read_body(conn, &body, nullptr, 0, nullptr, 0);
    return fail(DSHTTP_ERR_MISUSE, 0, DSHTTP_ERROR);
}

int DSHTTPRequester::timed_response(DSHTTPConnection* conn, DSStr& body, int seconds) {
    return timed(conn, seconds, nullptr, &body);
}

// Passes the bytes straight to the connection's TLS link. The requester's state and error fields
// are not touched, and a null connection returns 22.
int DSHTTPRequester::continue_request(DSHTTPConnection* conn, const char* data, unsigned length,
                                      unsigned* sent) {
    if (!conn) return 22;
    return DSSSL_send(conn->ssl, data, length, sent);
}
