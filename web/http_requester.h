// DSHTTPRequester: writes one HTTP/1.x request onto a DSHTTPConnection and
// reads its response (status line, headers into a list, body by
// "Content-Length" or until the connection ends). A resumable state machine
// whose steps never block, with timed wrappers for callers that wait.
// No chunked coding, no redirects, no compression.
//
// Contract:
// - One thread at a time; no locks. The connection is not owned.
// - Steps return DSHTTP_COMPLETE (0), DSHTTP_IN_PROGRESS (1) or
//   DSHTTP_ERROR (2); get_error() then tells the kind (1 local failure,
//   2 transport or peer failure, 3 misuse) and its code.
// - Everything from the peer is bounded: a header block is at most 64 KiB
//   and holds no NUL, every "Content-Length" must be digits only, fit an int
//   and agree with the others, a body read into a DSStr is at most
//   kMaxBodyBytes, and a body that ends (close, error or budget) before its
//   announced length is an error, never a complete response. One deadline
//   covers a whole header block.
// - A body without a length ends only with the connection: cleanly at the
//   TLS close alert, or at a TCP end without it (taken, logged as a
//   warning). A reset, a TLS error or the end of the budget is an error.
//   Such a response (and one whose peer sent more than it announced) marks
//   the connection as not kept alive. 1xx, 204 and 304 responses and the
//   answer to HEAD have no body.
// - Header values added to a request must not hold CR or LF (refused).
#pragma once

#include "foundation/list.h"
#include "foundation/str.h"

class DSUtilMemPool;
class DSHTTPConnection;

#ifndef DSHTTP_COMPLETE
#define DSHTTP_COMPLETE 0
#define DSHTTP_IN_PROGRESS 1
#define DSHTTP_ERROR 2
#endif

// Growable byte array: appends double the needed size (at least 1024).
struct byte_buffer {
    char* data;     // heap bytes, null when empty
    int length;     // bytes held
    int capacity;
    int position;   // read or send cursor
};

// 0, or 1 when memory runs out or the size would overflow (unchanged then).
int byte_buffer_write(byte_buffer* buffer, const void* bytes, int n);
int byte_buffer_remaining(const byte_buffer* buffer);
char* byte_buffer_position(byte_buffer* buffer);
void byte_buffer_ltrim(byte_buffer* buffer, int n);
void byte_buffer_reset(byte_buffer* buffer);  // length and position 0, keeps memory
void byte_buffer_free(byte_buffer* buffer);   // frees the bytes, all fields 0

// Error kinds.
enum {
    DSHTTP_ERR_LOCAL = 1,
    DSHTTP_ERR_TRANSPORT = 2,
    DSHTTP_ERR_MISUSE = 3,
};

class DSHTTPRequester {
public:
    static constexpr int kMaxHeaderBlock = 64 * 1024;
    static constexpr int kMaxBodyBytes = 64 * 1024 * 1024;
    static constexpr int kScratch = 8192;

    explicit DSHTTPRequester(DSUtilMemPool* pool = nullptr);
    ~DSHTTPRequester();
    DSHTTPRequester(const DSHTTPRequester&) = delete;
    DSHTTPRequester& operator=(const DSHTTPRequester&) = delete;

    // Each returns 0, or 1 for a null text, a text holding CR/LF, or no memory.
    int set_method(const char* method);
    int set_uri(const char* uri);
    int set_version(const char* version);
    int set_useragent(const char* agentLine);  // whole header line, no CR LF
    int set_host(const char* hostLine);        // whole header line, no CR LF

    // Replace the first entry of that name (any case) or append; 0 or 1.
    int add_request_header(const char* name, const char* value);
    int add_request_cookie(const char* name, const char* value);
    void delete_request_header(const char* name);
    void delete_request_cookie(const char* name);
    int add_response_header(const char* name, const char* value);  // always appends

    const char* get_response_header_value(const char* name) const;
    int get_all_response_header_values(const char* name, char** values, int max) const;
    void clear_response_headers();
    void clear_response_state();  // state 0, response headers and cookies emptied

    int get_error(int* code) const;
    int get_buffered_resp_len() const;

    int do_request(DSHTTPConnection* conn, const char* body);
    int timed_request(DSHTTPConnection* conn, const char* body, int seconds);
    int get_response_headers(DSHTTPConnection* conn, int seconds);
    int get_response(DSHTTPConnection* conn, DSStr& body);
    int timed_response(DSHTTPConnection* conn, DSStr& body, int seconds);
    int get_response_body(DSHTTPConnection* conn, DSStr& body, int seconds);
    // Result 1 when the buffer filled before the body ended.
    int get_response_body(DSHTTPConnection* conn, char* buffer, int size, int* filled,
                          int seconds);
    // Further raw bytes (an upload body) over the connection's TLS link;
    // the TLS layer's result unchanged.
    int continue_request(DSHTTPConnection* conn, const char* data, unsigned length,
                         unsigned* sent);

    // Whether the last response was read to its end (headers and whole
    // body). Until then the connection holds the rest of this exchange and
    // must not carry another request.
    bool response_complete() const { return m_complete; }
    int get_status_code() const { return m_status; }
    bool is_http11() const { return m_http11; }
    int get_state() const { return m_state; }
    bool read_wanted() const { return m_readWanted; }
    bool write_wanted() const { return m_writeWanted; }
    // Announced body length (-1 without "Content-Length").
    long long get_content_length() const { return m_announced; }
    // Set by the owner of a connection that is being set up (proxy CONNECT):
    // do_connect is never called and responses count as keep-alive.
    void set_connection_handled(bool handled) { m_connHandled = handled; }
    DSList* request_headers() { return &m_reqHeaders; }
    DSList* response_headers() { return &m_respHeaders; }
    DSUtilMemPool* pool() const { return m_pool; }

    // Parses a header block (status line and header lines, without the
    // terminating empty line) into status code and response headers.
    // Returns false when memory runs out.
    bool parse_header_block(const char* block, int length);
    // Offset of the end of the header block in data[0..length) scanning
    // from *scanFrom (updated), with the terminator's size; -1 when not yet.
    static int find_header_end(const char* data, int length, int* scanFrom, int* termLen);
    // "Content-Length" text: digits only (blanks around allowed), in range.
    static bool parse_content_length(const char* text, long long* value);

private:
    int start_request(DSHTTPConnection* conn, const char* body);
    int send_request(DSHTTPConnection* conn);
    int timed(DSHTTPConnection* conn, int seconds, const char* body, DSStr* out);
    int read_body(DSHTTPConnection* conn, DSStr* str, char* buf, int size, int* filled,
                  int seconds);
    int fail(int kind, int code, int result);

    DSUtilMemPool* m_pool;
    DSList m_reqHeaders;
    DSList m_respHeaders;
    DSList m_reqCookies;
    int m_status;
    bool m_http11;
    bool m_connHandled;
    int m_state;
    byte_buffer m_request;
    byte_buffer m_response;
    char* m_method;
    char* m_uri;
    char* m_version;
    char* m_agent;
    char* m_hostLine;
    int m_errKind;
    int m_errCode;
    bool m_readWanted;
    bool m_writeWanted;
    long long m_expected;   // body bytes still expected, -1 = no length
    long long m_announced;  // announced length, -1 = none
    long long m_received;   // body bytes received so far
    int m_scanFrom;         // header scan resumes here
    bool m_peerClosed;      // the body ended with the connection
    bool m_complete;        // the last response was read to its end
    bool m_noBody;          // the request was HEAD: its response has no body
};
