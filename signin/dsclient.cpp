// DSClient: construction, settings, hooks' defaults, opening the
// connection and the pure helpers.
#include "signin/dsclient.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "signin/location_text.h"
#include "signin/page_scan.h"

// The user agent given to m_inet by each constructor below; a caller can still change it later
// through inet().
const char DSClient::kUserAgent[] =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)";

namespace {

// Has the signature the list and hash free callbacks take, so reset() and the destructor release
// each stored string with free(); entries put into m_realms and m_params must therefore come from
// malloc or strdup.
void freeText(void* p) { free(p); }

}  // namespace

// A zeroed local address has family 0, which localAddressLength() maps to length 0, so open() is
// later given a null address and binds nothing.
DSClient::DSClient() : m_inet(kUserAgent, false) {
    memset(&m_localAddress, 0, sizeof(m_localAddress));
    m_realms.setFreeCallback(freeText);
    m_params.setFreeCallback(freeText);
}

// Only the family and the address are set; the port stays 0, so the system picks the local port,
// and an address of 0 is INADDR_ANY. This is the only constructor that passes the FIPS flag on to
// DSInet.
DSClient::DSClient(const char* url, unsigned int localIPv4, bool fips)
    : m_url(url), m_inet(kUserAgent, fips) {
    memset(&m_localAddress, 0, sizeof(m_localAddress));
    struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&m_localAddress);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = localIPv4;
    m_realms.setFreeCallback(freeText);
    m_params.setFreeCallback(freeText);
}

// The length check keeps the copy inside sockaddr_storage; a null pointer, a length of 0 or less,
// or one longer than the storage leaves everything zeroed, which again means no local address.
DSClient::DSClient(const char* url, const struct sockaddr* local, int len)
    : m_url(url), m_inet(kUserAgent, false) {
    memset(&m_localAddress, 0, sizeof(m_localAddress));
    if (local && len > 0 && static_cast<size_t>(len) <= sizeof(m_localAddress))
        memcpy(&m_localAddress, local, static_cast<size_t>(len));
    m_realms.setFreeCallback(freeText);
    m_params.setFreeCallback(freeText);
}

// Going through reset() runs freeText on each stored realm name and parameter value.
DSClient::~DSClient() {
    resetRealms();
    resetParams();
}

// Default hooks: the question hooks set err to DSCLIENT_E_UNSUPPORTED and answer false,
// onVerifyCert and onSelectRealm refuse without touching err, and onContinue and onRemediate
// agree.
bool DSClient::onVerifyCert(_cert_chain_entry*, int, int&) { return false; }

bool DSClient::onSelectRealm(DSList&, DSStr&, DSStr&, DSStr&, int&) { return false; }

bool DSClient::onPreAuth(int, DSStr&, DSStr&, int& err) {
    err = DSCLIENT_E_UNSUPPORTED;
    return false;
}

bool DSClient::onSelectRole(DSList&, DSStr&, int& err) {
    err = DSCLIENT_E_UNSUPPORTED;
    return false;
}

bool DSClient::onContinue(DSStr&, int&) { return true; }

bool DSClient::onPostAuth(int, DSStr&, DSStr&, int& err) {
    err = DSCLIENT_E_UNSUPPORTED;
    return false;
}

bool DSClient::onRemediate(DSStr&, int&) { return true; }

bool DSClient::onProxyAuth(DSStr&, DSStr&, DSStr&, DSStr&, int& err) {
    err = DSCLIENT_E_UNSUPPORTED;
    return false;
}

bool DSClient::onGetNextToken(DSStr&, int& err) {
    err = DSCLIENT_E_UNSUPPORTED;
    return false;
}

bool DSClient::onGetNewPin(DSStr&, int& err) {
    err = DSCLIENT_E_UNSUPPORTED;
    return false;
}

void DSClient::httpSetpersistantCookie(const char*, const char*) {}

// The comparison keeps an open connection when the same text is set again. For a new URL the close
// is needed because prepareInetAndOpen() returns at once while m_inet is open, so the next request
// would still go to the old host.
DSUrl& DSClient::setUrl(const char* url) {
    if (url && strcmp(url, m_url.getUrl()) != 0) {
        m_inet.close();
        m_url = url;
    }
    return m_url;
}

void DSClient::setCertHash(const char* hash) { m_certHash = hash ? hash : ""; }

void DSClient::setCertVerifyMethod(CertVerifyMethod method, const DSStr&) {
    m_certVerifyMethod = method;
    m_inet.setCertVerifyMethod(method);
}

// The port is kept as decimal text because onProxyAuth() edits it as a DSStr; prepareInetAndOpen()
// turns it back with atoi(), so 8080 becomes "8080" and then 8080 again, and text that is not a
// number becomes 0.
void DSClient::setProxy(const char* host, int port, const char* user, const char* password) {
    m_proxyHost = host ? host : "";
    m_proxyUser = user ? user : "";
    m_proxyPassword = password ? password : "";
    m_proxyPort.sprintf("%d", port);
}

// Returns null when strdup() cannot allocate.
char* DSClient::copyCookies() const { return strdup(m_cookies.c_str()); }

void DSClient::setCookies(const char* cookies) { m_cookies = cookies ? cookies : ""; }

const char* DSClient::getErrorString(int code) { return dsclientErrorName(code); }

// Static trampoline that DSInet calls with `this` as its context; a null context or a null err
// slot refuses the certificate without calling the hook.
bool DSClient::verifyForwarder(void* context, _cert_chain_entry* chain, int count, int* err) {
    DSClient* self = static_cast<DSClient*>(context);
    if (!self || !err) return false;
    return self->onVerifyCert(chain, count, *err);
}

// Gives the byte count that open() needs for the stored family. Any other family, including the
// zeroed one, gives 0, which prepareInetAndOpen() reads as "no local address".
int DSClient::localAddressLength() const {
    switch (m_localAddress.ss_family) {
    case AF_INET:
        return static_cast<int>(sizeof(struct sockaddr_in));
    case AF_INET6:
        return static_cast<int>(sizeof(struct sockaddr_in6));
    default:
        return 0;
    }
}

// Returns early while a connection is open, so a changed setting takes effect only after a close.
int DSClient::prepareInetAndOpen(bool needCookie) {
    if (m_inet.isOpen()) {
        DS_LOG("dsclient", 50, "prepareInetAndOpen: returning because m_inet is already open");
        return 0;
    }
    // Each round reloads the cookies and repeats the whole setup, because the close after a failed
    // open empties the jar. The loop ends on success, on any error other than a proxy challenge,
    // or when onProxyAuth() declines.
    for (;;) {
        if (!m_cookies.empty()) {
            // A piece the jar refuses (control characters) is dropped; the
            // others still go with the requests.
            if (m_inet.httpSetCookies(m_cookies.c_str(), "/") != 0)
                DS_LOG("dsclient", 20, "some stored cookies could not be loaded");
        } else if (needCookie) {
            // Only callers that need the session cookie fail here; an empty cookie text is
            // otherwise allowed.
            DS_LOG("dsclient", 10, "cookie not initialized for dsclient");
            return DSCLIENT_E_PARAMETER;
        }

        // In pin mode any earlier callback is removed, so only the hash decides; both callback
        // modes route the check through verifyForwarder to onVerifyCert().
        switch (m_certVerifyMethod) {
        case CertVerifyMethodHash:
            m_inet.setCertHash(m_certHash.c_str());
            m_inet.setCertVerifyFunction(nullptr, nullptr);
            break;
        case CertVerifyMethodCallback:
        case CertVerifyMethodCallbackChain:
            m_inet.setCertVerifyFunction(verifyForwarder, this);
            break;
        default:
            DS_LOG("dsclient", 20, "no certificate verification method specified, using internal");
            break;
        }

        if (!m_proxyHost.empty()) {
            DS_LOG("dsclient", 40, "using supplied proxy settings (%s:%s)", m_proxyHost.c_str(),
                   m_proxyPort.c_str());
            if (m_inet.setProxy(m_proxyHost.c_str(), atoi(m_proxyPort.c_str()),
                                m_proxyUser.c_str(), m_proxyPassword.c_str()) != 0) {
                DS_LOG("dsclient", 10, "supplied proxy settings (%s:%s) are invalid",
                       m_proxyHost.c_str(), m_proxyPort.c_str());
                // Rejected proxy settings fall back to a direct connection instead of failing the
                // open.
                m_inet.setProxy(nullptr, 0, nullptr, nullptr);
            }
        } else {
            m_inet.setProxy(nullptr, 0, nullptr, nullptr);
        }

        m_inet.setLoginCertContext(m_loginCert);
        // The address pointer is null exactly when localAddressLength() is 0. A timeout of zero or
        // less is passed on as 0.
        int rc = m_inet.open(m_url, localAddressLength() ? reinterpret_cast<struct sockaddr*>(
                                                               &m_localAddress)
                                                         : nullptr,
                             localAddressLength(), 0,
                             m_connectTimeout > 0 ? static_cast<unsigned>(m_connectTimeout) : 0);
        if (rc == 0) return 0;
        // A failed open leaves the connection object behind; without this
        // close the next open would take the "already open" road.
        m_inet.close();
        // Only a proxy challenge goes on to the hook; every other failure code is returned
        // unchanged.
        if (rc != DSINET_E_PROXY_AUTH) return rc;

        DS_LOG("dsclient", 50, "proxy authentication required, calling subclass");
        // The hook sees the proxy-auth code in err; whatever it writes there is not returned. A
        // refusal always gives DSCLIENT_E_PROXY_AUTH.
        int err = DSINET_E_PROXY_AUTH;
        // The hook may rewrite all four proxy fields; the next round passes them to setProxy(),
        // with the port text going through atoi().
        if (!onProxyAuth(m_proxyHost, m_proxyPort, m_proxyUser, m_proxyPassword, err))
            return DSCLIENT_E_PROXY_AUTH;
    }
}

// Each input byte takes at most 3 output bytes, so n*3 is reserved once and written through the
// raw pointer. The limit keeps n*3 within int: 0x0fffffff*3 = 805306365. Null input or a failed
// reserve gives an empty result.
DSStr DSClient::escapeContent(const char* text) {
    static const char kHex[] = "0123456789abcdef";
    DSStr out;
    if (!text) return out;
    size_t n = strlen(text);
    if (n > 0x0fffffff || !out.reserve(static_cast<int>(n * 3))) return out;
    char* p = out.data();
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        unsigned char c = *s;
        // Only ASCII letters and digits pass through. A space becomes "%20", a byte such as 0xc3
        // becomes "%c3", and the hex digits are lower case.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '%';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    // Sets the length to the bytes actually written, which may be fewer than the reservation.
    out.setLength(static_cast<int>(p - out.data()));
    return out;
}

// Writes a terminator into the caller's buffer just after the value, so the rest of `text` is cut
// off at that point. The result points inside `text`, not at a copy.
char* DSClient::parseParam(char* text, const char* name) {
    if (!text || !name) return nullptr;
    signin::Span v;
    if (!signin::findParam(text, strlen(text), name, &v)) return nullptr;
    text[v.pos + v.len] = '\0';
    return text + v.pos;
}

bool DSClient::findHTMLInputValue(int from, int to, DSStr& page, DSStr& value) {
    // Rejects a negative start or a reversed range before the size_t casts, where a negative value
    // would turn into a huge offset. `value` changes only when the search succeeds.
    if (from < 0 || from > to) return false;
    signin::Span v;
    if (!signin::findInputValue(page.c_str(), static_cast<size_t>(page.length()),
                                static_cast<size_t>(from), static_cast<size_t>(to), &v))
        return false;
    value.assign(page.c_str() + v.pos, static_cast<int>(v.len));
    return true;
}

// Builds the result in a separate string. Scanning resumes after each match, so inserted text is
// never searched again and overlapping occurrences count once: with pattern "aa", the text "aaa"
// becomes replacement + "a" and the count is 1. An empty pattern returns 0 at once, and a null
// replacement deletes the matches.
int DSClient::replaceString(const char* pattern, const char* replacement, DSStr& text) {
    if (!pattern || !*pattern) return 0;
    if (!replacement) replacement = "";
    const size_t n = strlen(pattern);
    const size_t len = static_cast<size_t>(text.length());
    DSStr out;
    int count = 0;
    size_t from = 0;
    for (size_t at; (at = signin::findText(text.c_str(), len, from, pattern)) != signin::kNotFound;
         from = at + n) {
        out.append(text.c_str() + from, static_cast<int>(at - from));
        out += replacement;
        ++count;
    }
    // With no match, `text` is left exactly as it was.
    if (count == 0) return 0;
    out.append(text.c_str() + from, static_cast<int>(len - from));
    text = out;
    return count;
}

int DSClient::resolveAuthError(const char* word) {
    // A null word is treated as the empty string for both the log and the lookup.
    DS_LOG("dsclient", 50, "Auth error: %s", word ? word : "");
    return signin::gatewayWordCode(word ? word : "");
}

int DSClient::parseAuthError(const char* location) {
    if (!location) return 0;
    signin::Span v;
    if (!signin::findParam(location, strlen(location), "p", &v)) return 0;
    // The value is copied out because `location` is const and cannot be cut in place as
    // parseParam() does.
    DSStr word(location + v.pos, static_cast<int>(v.len));
    return resolveAuthError(word.c_str());
}

bool DSClient::parseDataFromStarterApplet(const char* page, int pageLength, const char* name,
                                          char* out, int size) {
    signin::Span v;
    if (!page || pageLength < 0 || !name || !out || size <= 0) return false;
    // This check lets a name that is missing get its own log line, apart from a value that is
    // present but cannot be read.
    if (!signin::containsText(page, static_cast<size_t>(pageLength), name)) {
        DS_LOG("dsGetValue", 30, "Failed to find %s", name);
        return false;
    }
    // The value must leave room for a terminator: with size 16, at most 15 bytes fit. On failure
    // `out` is left untouched; zeroing the whole buffer before the copy supplies the terminator.
    if (!signin::starterValue(page, static_cast<size_t>(pageLength), name, &v) ||
        v.len > static_cast<size_t>(size - 1))
        return false;
    memset(out, 0, static_cast<size_t>(size));
    memcpy(out, page + v.pos, v.len);
    return true;
}

void DSClient::resetRealms() { m_realms.reset(); }

void DSClient::resetParams() { m_params.reset(); }
