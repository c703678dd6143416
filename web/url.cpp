#include "web/url.h"

#include <strings.h>

struct DSUrlImpl {
    DSStr url;
    int scheme = DSUrl::kSchemeHttps;
    DSStr host;
    unsigned short port = 0;
    DSStr path;
    DSStr file;

    void parse();
};

namespace {

// Leading decimal digits of s, modulo 65536; 0 when there are none.
unsigned short portNumber(const char* s) {
    unsigned int v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = (v * 10 + static_cast<unsigned>(*s - '0')) & 0xffffu;
    return static_cast<unsigned short>(v);
}

}  // namespace

void DSUrlImpl::parse() {
    port = 0;
    host.clear();
    path.clear();
    file.clear();

    const char* text = url.c_str();
    const char* sep = strstr(text, "://");
    const char* rest = sep ? sep + 3 : text;
    scheme = (sep && sep - text == 4 && strncasecmp(text, "http", 4) == 0) ? DSUrl::kSchemeHttp
                                                                          : DSUrl::kSchemeHttps;

    const char* slash = strchr(rest, '/');
    if (slash) {
        host.assign(rest, static_cast<int>(slash - rest));
        path.assign(slash);
    } else {
        host.assign(rest);
        path.assign("/");
    }

    const char* last = strrchr(text, '/');
    file.assign(last ? last + 1 : text);

    const char* h = host.c_str();
    if (h[0] == '[') {
        const char* close = strrchr(h, ']');
        if (close) {
            const char* colon = strchr(close + 1, ':');
            if (colon && colon[1] != '\0') port = portNumber(colon + 1);
            host.assign(h + 1, static_cast<int>(close - h - 1));
        }
    } else {
        const char* colon = strchr(h, ':');
        if (colon && colon[1] != '\0') {
            port = portNumber(colon + 1);
            host.setLength(static_cast<int>(colon - h));
        }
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
