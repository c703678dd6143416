// DSInet: the HTTPS client of the sign-in client and of log upload.
//
// It opens one TLS connection to a gateway (directly or through an HTTP
// proxy's CONNECT tunnel), accepts the gateway only by its certificate pin,
// sends HTTP/1.0 requests with a fixed set of headers and the cookies of its
// jar, keeps the cookies that responses set, hands out status, headers and
// bodies, and streams a multipart/form-data upload.
//
// Contract:
// - Every operation returns 0 or one of the negative DSINET_E_ codes below
//   (upload start and continue pass the HTTP step and TLS results through,
//   as documented at each).
// - Owns its DSInetImpl and, through it, the TLS session, the connection,
//   the current requester, the proxy record and the cookie jar; not
//   copyable.
// - One thread at a time; no locks. Several objects may exist; they share
//   only the process-wide TLS set-up.
// - Closed -> open -> open (succeeded or failed; a failed open leaves the
//   connection object, so the caller closes) -> close -> closed. close()
//   empties the cookie jar; the proxy setting stays.
// - Cookie values and passwords are never logged; text from the network
//   reaches the log only escaped.
// - A connection carries the next request only when the previous response
//   was read to its end (headers and whole body) and nothing else waits on
//   it; otherwise the request goes out on a new connection (a body left
//   unread is never taken for the next response).
// - Hosts are names or addresses (DSUrl::validHost) and ports 1 to 65535;
//   open refuses anything else with -4, nothing is cut.
// - Name lookups give up after kDsLookupSeconds (foundation/name_lookup.h),
//   and every wait (lookup, connect, handshake, request, answer) ends at
//   once when the process's stop request is raised (foundation/
//   stop_request.h): the operation then fails as it would at its time-out.
#pragma once

#include <sys/socket.h>

#include "foundation/str.h"
#include "web/connect_failure.h"
#include "web/dssslsock.h"

class DSUrl;
struct DSInetImpl;

enum {
    DSINET_OK = 0,
    DSINET_E_BUFFER = -2,         // caller's or a fixed internal buffer too small
    DSINET_E_SSL_INIT = -3,       // TLS session could not be set up
    DSINET_E_RESOLVE = -4,        // empty or unresolvable host, or proxy
    DSINET_E_NOT_OPEN = -5,
    DSINET_E_ALREADY_OPEN = -6,
    DSINET_E_CONNECT = -7,        // TCP, proxy refusal, TLS handshake or certificate
    DSINET_E_REQUEST = -8,        // no request yet, or request/response headers failed
    DSINET_E_BODY = -9,           // response body could not be read
    DSINET_E_BODY_TRUNCATED = -10,  // caller's buffer filled before the body ended
    DSINET_E_NOT_FOUND = -11,     // header or cookie not there
    DSINET_E_ARGUMENT = -12,      // required argument missing or unusable
    DSINET_E_UNSUPPORTED = -13,   // scheme other than https, HTTP version other than 1.0
    DSINET_E_PROXY_AUTH = -15,    // the proxy needs (other) credentials
};

// How the gateway certificate is checked: 1 by the pin; 0 and 2 by the
// caller's verify function (stored only on this platform, see
// setCertVerifyFunction).
enum CertVerifyMethod {
    CertVerifyMethodCallback = 0,
    CertVerifyMethodHash = 1,
    CertVerifyMethodCallbackChain = 2,
};

class DSInet {
public:
    // One extra request header. Arrays of them end with an entry whose name
    // is null; the texts stay the caller's.
    struct _DSPair {
        const char* name;
        const char* value;
    };

    typedef bool (*VerifyFunction)(void* context, _cert_chain_entry* entries, int count,
                                   int* error);

    // Open flags.
    enum : unsigned long {
        kFlagIgnoreCertCheck = 2,   // asks to skip the check; it stays on
        kFlagNoConnectionHeader = 4,
    };

    DSInet(const char* userAgent, bool fips);
    explicit DSInet(bool fips);
    ~DSInet();
    DSInet(const DSInet&) = delete;
    DSInet& operator=(const DSInet&) = delete;

    // Settings; each returns 0 and applies from the next open.
    int setUserAgent(const char* userAgent);  // null or empty: "dsclient/5.0"
    int setCertHash(const char* hash);        // lower-case hex SHA-256 or MD5; null empties
    int setCertVerifyMethod(CertVerifyMethod method);
    // The function is kept in the TLS session's platform-store slot, which
    // this platform never consults: without a pin every open then fails.
    int setCertVerifyFunction(VerifyFunction fn, void* context);
    int setLoginCertContext(const void* sslWithClientCert);
    // Resolves the proxy now ("DOMAIN\user" splits off the domain); all
    // arguments null/0 delete the proxy. -4 when it cannot be resolved.
    int setProxy(const char* host, int port, const char* user, const char* password);
    // When open: blocking or non-blocking socket (the connection's result).
    int setBlocking(bool blocking);

    // Opening. Host, port and scheme come from the URL or the arguments;
    // `local` (or a local IPv4 address in network order, 0 = any) is bound
    // before connecting; `seconds` bounds the whole connect.
    int open(DSUrl& url, const struct sockaddr* local, int localLength, unsigned long flags,
             unsigned int seconds);
    int open(DSUrl& url, unsigned long flags, unsigned int localIPv4, unsigned int seconds);
    int open(const char* host, int port, int scheme, const struct sockaddr* local,
             int localLength, unsigned long flags, unsigned int seconds);
    int open(const char* host, int port, int scheme, unsigned long flags,
             unsigned int localIPv4, unsigned int seconds);
    int close();
    bool isOpen() const;
    int getSocket() const;

    // Requests and responses: -5 when not open, -8 when no request was made.
    // `version` must be null or "1.0". `extra` may be null. The body is sent
    // as exactly bodyLength bytes (a NUL inside them is refused with -12).
    int httpSendRequest(const char* method, const char* uri, const char* version,
                        const char* referer, unsigned long unused, const char* accept,
                        const _DSPair* extra, const char* body, int bodyLength);
    int httpGetResponseCode(int* code);
    int httpGetResponseHeader(const char* name, char* buffer, int size);
    // Fills at most `count` values (pointers into the response, valid until
    // the next request) in arrival order; `count` becomes how many it filled.
    int httpGetResponseHeaders(const char* name, char** values, int& count);
    int httpGetContentType(DSStr& out);
    int httpGetContentLength(int& length);
    int httpRecvResponse(DSStr& body);
    int httpRecv(char* buffer, int size, int& received);

    // Cookies.
    int httpSetCookies(const char* text, const char* path);
    int httpSetCookie(const char* name, const char* path, const char* value);
    // With a name: that cookie's value (path unused); with a null name: the
    // whole jar as text. -5 when not open.
    int httpGetCookie(const char* name, const char* path, DSStr& out);

    // Upload of one multipart/form-data part named "uploaded_file".
    // Start: 0 headers and part header sent, 1 still sending (call again,
    // it continues), 2 failed, or a negative code. Continue: the TLS layer's
    // result (0 all sent, 11 would block with *sent so far). After 11 the
    // next call must offer the same unsent bytes again, from data + *sent
    // (they may have moved, more may follow), before anything else, also
    // before httpFinishUpload: the TLS layer may already hold a record of
    // them and refuses other bytes with 22 (see DSSSL_send). Finish: sends
    // the trailer within `seconds`, reads the response headers and stores
    // the status; 0, a TLS result, or a negative code.
    int httpStartUpload(const char* uri, const char* version, const char* boundary,
                        int* socket, const char* fileName, const char* referer,
                        unsigned long unused, const char* accept, const _DSPair* extra,
                        unsigned int dataLength);
    int httpContinueUpload(const char* data, unsigned int length, unsigned int* sent);
    int httpFinishUpload(const char* boundary, int* status, int seconds);

    // No server certificate is kept: always null.
    void* getServerCert() const;

    // Why the last open failed (cause kNone after one that succeeded). It
    // survives close(); the next open replaces it.
    const DSConnectFailure& lastOpenFailure() const;
    // Why the last request or the reading of its answer failed (httpSendRequest,
    // httpRecvResponse, httpRecv; stage kNone after a request that went
    // through). It survives close(); the next httpSendRequest replaces it.
    const DSRequestFailure& lastRequestFailure() const;

private:
    int openResolved(const struct sockaddr* local, int localLength, unsigned long flags,
                     unsigned int seconds);
    int prepareRequest(const char* method, const char* uri, const char* version,
                       const char* referer, const char* accept, const _DSPair* extra,
                       const char* contentLength);
    int checkResponse() const;
    bool connectionReusable() const;
    void takeCookies();
    // Records a failed step (`result` of the requester, its error `code`).
    void noteRequestFailure(DSRequestStage stage, int result, int code);

    DSInetImpl* m_impl;
    bool m_fips;
};
