#include "web/url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

struct DSUrlImpl {
    DSStr url;
    int scheme = DSUrl::kSchemeHttps;
    DSStr host;
    unsigned short port = 0;
    DSStr path;
    DSStr file;
    bool valid = false;

    void parse();
};

namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Letters, digits and '-' in dot-separated labels of 1 to 63 characters,
// 253 in all. The last label must not be all digits: such a text would be
// read as a (possibly abbreviated) IPv4 address, which only the strict
// dotted form may be.
bool validName(const char* s, size_t n) {
    if (n == 0 || n > kMaxName) return false;
    size_t label = 0;
    bool allDigits = true;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '.') {
            if (label == 0) return false;
            label = 0;
            allDigits = true;
            continue;
        }
        if (!isNameChar(s[i]) || ++label > kMaxLabel) return false;
        allDigits = allDigits && isDigit(s[i]);
    }
    return label > 0 && !allDigits;
}

bool validIPv4(const char* s, size_t n) {
    char text[INET_ADDRSTRLEN];
    if (n >= sizeof(text)) return false;
    memcpy(text, s, n);
    text[n] = '\0';
    unsigned char addr[4];
    return inet_pton(AF_INET, text, addr) == 1;
}

bool validIPv6(const char* s, size_t n) {
    char text[INET6_ADDRSTRLEN];
    if (n == 0 || n >= sizeof(text)) return false;
    memcpy(text, s, n);
    text[n] = '\0';
    unsigned char addr[16];
    return inet_pton(AF_INET6, text, addr) == 1;
}

// Decimal digits only, 1 to 65535; an empty text is port 0 (the default).
bool parsePort(const char* s, size_t n, unsigned short* port) {
    unsigned long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isDigit(s[i])) return false;
        v = v * 10 + static_cast<unsigned long>(s[i] - '0');
        if (v > 65535) return false;
    }
    if (n > 0 && v == 0) return false;
    *port = static_cast<unsigned short>(v);
    return true;
}

}  // namespace

bool DSUrl::validHost(const char* host) {
    if (!host) return false;
    size_t n = strlen(host);
    if (strchr(host, ':')) return validIPv6(host, n);
    return validIPv4(host, n) || validName(host, n);
}

void DSUrlImpl::parse() {
    port = 0;
    host.clear();
    path.clear();
    file.clear();
    valid = false;

    const char* text = url.c_str();
    const char* sep = strstr(text, "://");
    const char* rest = sep ? sep + 3 : text;
    scheme = (sep && sep - text == 4 && strncasecmp(text, "http", 4) == 0) ? DSUrl::kSchemeHttp
                                                                          : DSUrl::kSchemeHttps;

    const char* slash = strchr(rest, '/');
    const char* authority = rest;
    size_t authLen = slash ? static_cast<size_t>(slash - rest) : strlen(rest);
    path.assign(slash ? slash : "/");

    const char* last = strrchr(text, '/');
    file.assign(last ? last + 1 : text);

    // Host and port; user information ("name@") and anything malformed
    // leave the host empty.
    const char* hostStart = authority;
    size_t hostLen = 0;
    const char* portText = nullptr;
    size_t portLen = 0;
    bool ok = authLen > 0 && !memchr(authority, '@', authLen);
    if (ok && authority[0] == '[') {
        const char* close = static_cast<const char*>(memchr(authority, ']', authLen));
        ok = close != nullptr;
        if (ok) {
            hostStart = authority + 1;
            hostLen = static_cast<size_t>(close - hostStart);
            size_t after = authLen - static_cast<size_t>(close + 1 - authority);
            if (after > 0) {
                ok = close[1] == ':';
                portText = close + 2;
                portLen = after - 1;
            }
            ok = ok && validIPv6(hostStart, hostLen);
        }
    } else if (ok) {
        const char* colon = static_cast<const char*>(memchr(authority, ':', authLen));
        hostLen = colon ? static_cast<size_t>(colon - authority) : authLen;
        if (colon) {
            portText = colon + 1;
            portLen = authLen - hostLen - 1;
        }
        ok = validIPv4(hostStart, hostLen) || validName(hostStart, hostLen);
    }
    if (ok && portText) ok = parsePort(portText, portLen, &port);
    if (ok) {
        host.assign(hostStart, static_cast<int>(hostLen));
        valid = true;
    } else {
        port = 0;
    }

    if (port == 0) port = scheme == DSUrl::kSchemeHttp ? 80 : 443;
}

DSUrl::DSUrl() : m_impl(new DSUrlImpl) { m_impl->parse(); }

DSUrl::DSUrl(const char* url) : m_impl(new DSUrlImpl) {
    if (url) {
        // Room for a few more characters, as callers often extend the text.
        m_impl->url.reserve(static_cast<int>(strlen(url)) + 100);
        m_impl->url.assign(url);
    }
    m_impl->parse();
}

DSUrl::~DSUrl() { delete m_impl; }

DSUrl& DSUrl::operator=(const char* url) {
    if (url)
        m_impl->url.assign(url);
    else
        m_impl->url.clear();
    m_impl->parse();
    return *this;
}

const DSStr& DSUrl::str() const { return m_impl->url; }
const char* DSUrl::getUrl() const { return m_impl->url.c_str(); }
int DSUrl::getScheme() const { return m_impl->scheme; }
const char* DSUrl::getHost() const { return m_impl->host.c_str(); }
unsigned short DSUrl::getPort() const { return m_impl->port; }
const char* DSUrl::getPath() const { return m_impl->path.c_str(); }
const char* DSUrl::getFile() const { return m_impl->file.c_str(); }
bool DSUrl::empty() const { return m_impl->url.empty(); }
bool DSUrl::isValid() const { return m_impl->valid; }

namespace {
void setPart(DSStr& part, const char* text) {
    if (text)
        part.assign(text);
    else
        part.clear();
}
}  // namespace

void DSUrl::setScheme(int scheme) { m_impl->scheme = scheme; }
void DSUrl::setPort(unsigned short port) { m_impl->port = port; }
void DSUrl::setHost(const char* host) { setPart(m_impl->host, host); }
void DSUrl::setPath(const char* path) { setPart(m_impl->path, path); }
void DSUrl::setFile(const char* file) { setPart(m_impl->file, file); }
