/*
 * Keeps a session's two proxy settings and turns them into PAC texts. setExternalConfig and
 * setInternalConfig store the client's and the gateway's settings, the client's with a
 * ';'-separated exception list held as heap texts in m_proxyExceptions. determineVrxProxy picks
 * the proxy for the gateway connection and resolves it through getProxyIP into m_proxyAddr, which
 * getVrxProxyAddr copies out. applyProxyForVRX reads that choice, builds one PAC per side, merges
 * them and keeps the merged text, which the object owns until clear frees it.
 */
#include "session/proxycfg.h"

#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "foundation/name_lookup.h"
#include "web/pac.h"

namespace {

const char kTag[] = "ProxyConfigManager";
const char kSessionTag[] = "session";
// Matched as a prefix of a trimmed exception item, so any item starting with these characters sets
// the local flag.
const char kLocal[] = "<local>";

// Null counts as length 0, so a null host or addr reaches create_qx_pac with length 0.
unsigned textLength(const char* s) { return s ? static_cast<unsigned>(strlen(s)) : 0; }

// The host part of a proxy text: between '[' and ']', else before the
// first ':', else all of it.
void proxyHostPart(const char* proxy, DSStr& host) {
    // Examples: "[fe80::1]:8080" gives "fe80::1", "proxy:3128" gives "proxy", "proxy" gives
    // "proxy".
    const char* close = proxy[0] == '[' ? strchr(proxy, ']') : nullptr;
    const char* colon = strchr(proxy, ':');
    if (close)
        host.assign(proxy + 1, static_cast<int>(close - proxy - 1));
    else if (colon)
        host.assign(proxy, static_cast<int>(colon - proxy));
    else
        host.assign(proxy);
}

}  // namespace

ProxyConfigManager::ProxyConfigManager()
    : m_externalIsProxy(false),
      m_dummyExternal(false),
      m_local(false),
      m_internalIsProxy(false),
      m_dummyInternal(false),
      m_mergedPac(nullptr),
      m_mergedPacLen(0),
      m_session(nullptr) {
    // With the address zeroed, ss_family is 0, so getVrxProxyAddr copies nothing until a proxy has
    // been resolved.
    memset(&m_proxyAddr, 0, sizeof m_proxyAddr);
}

ProxyConfigManager::~ProxyConfigManager() { clear(); }

void ProxyConfigManager::clear() {
    m_externalConfig.clear();
    m_internalConfig.clear();
    m_vrxProxy.clear();
    m_externalIsProxy = false;
    m_internalIsProxy = false;
    memset(&m_proxyAddr, 0, sizeof m_proxyAddr);
    free(m_mergedPac);
    m_mergedPac = nullptr;
    m_mergedPacLen = 0;
    clearProxyExceptions(m_proxyExceptions);
}

void ProxyConfigManager::restoreProxySettings() { clear(); }

void ProxyConfigManager::clearProxyExceptions(DSList& exceptions) {
    // The list holds raw heap texts from strndup, so each is freed before reset empties the list.
    for (DSListItem* i = exceptions.getHead(); i; i = exceptions.getNext(i))
        free(i->value);
    exceptions.reset();
}

void ProxyConfigManager::setExternalConfig(const char* config, bool isProxy,
                                           const char* exceptions) {
    m_externalConfig = config ? config : "";
    m_externalIsProxy = isProxy;
    // Old exceptions are dropped on every call, but m_local is not reset here or in clear, so a
    // "<local>" seen earlier stays in force.
    clearProxyExceptions(m_proxyExceptions);
    for (const char* p = exceptions; p && *p;) {
        const char* end = strchr(p, ';');
        if (!end)
            end = p + strlen(p);
        const char* b = p;
        const char* e = end;
        while (b < e && isspace(static_cast<unsigned char>(*b)))
            ++b;
        while (e > b && isspace(static_cast<unsigned char>(e[-1])))
            --e;
        // Steps past the ';' only when there is one; at the terminating NUL the loop ends on its
        // next test. Example: " a.com ; ;<local>;b" stores "a.com" and "b", skips the empty item
        // and sets m_local.
        p = *end ? end + 1 : end;
        if (b == e)
            continue;
        if (static_cast<size_t>(e - b) >= sizeof kLocal - 1 && memcmp(b, kLocal, sizeof kLocal - 1) == 0) {
            m_local = true;
            DS_LOG(kSessionTag, 30, "Found %s", kLocal);
            continue;
        }
        char* item = strndup(b, static_cast<size_t>(e - b));
        // On failure the loop stops, and the items inserted before it stay in the list.
        if (!item || !m_proxyExceptions.insertTail(item)) {
            free(item);
            DS_LOG(kSessionTag, 10, "Out of memory for the proxy exceptions");
            return;
        }
        DS_LOG(kSessionTag, 30, "Adding proxy exception for %s", item);
    }
}

bool ProxyConfigManager::setInternalConfig(const char* config, bool isProxy) {
    m_internalConfig = config ? config : "";
    m_internalIsProxy = isProxy;
    return isProxy;
}

void ProxyConfigManager::setVrxProxy(const char* proxy) { m_vrxProxy = proxy ? proxy : ""; }

char* ProxyConfigManager::getVrxProxy() { return m_vrxProxy.empty() ? nullptr : m_vrxProxy.data(); }

void ProxyConfigManager::determineVrxProxy(const char* host) {
    size_t hostLen = host ? strlen(host) : 0;
    for (DSListItem* i = m_proxyExceptions.getHead(); i; i = m_proxyExceptions.getNext(i)) {
        const char* exception = static_cast<const char*>(i->value);
        size_t n = strlen(exception);
        // A suffix match on the host name: exception "corp.com" matches host "vpn.corp.com", and a
        // match makes the connection direct.
        if (n <= hostLen && memcmp(host + hostLen - n, exception, n) == 0) {
            DS_LOG(kTag, 30, "VRX matches proxy exception \"%s\"", exception);
            m_vrxProxy.clear();
            return;
        }
    }
    // A proxy given by setVrxProxy wins; the client's setting is used only when it is a proxy
    // server, never a PAC text.
    if (m_vrxProxy.empty()) {
        if (!m_externalIsProxy || m_externalConfig.empty())
            return;
        m_vrxProxy = m_externalConfig;
    }
    // Zeroed first so that a failed resolution leaves family 0 and getVrxProxyAddr then copies
    // nothing.
    memset(&m_proxyAddr, 0, sizeof m_proxyAddr);
    if (!getProxyIP(m_vrxProxy.c_str(), reinterpret_cast<sockaddr*>(&m_proxyAddr),
                    static_cast<int>(sizeof m_proxyAddr)))
        m_vrxProxy.clear();
}

bool ProxyConfigManager::getProxyIP(const char* proxy, sockaddr* out, int size) {
    if (!proxy || !out || size <= 0)
        return false;
    DS_LOG(kTag, 30, "Proxy host = %s", proxy);
    DSStr host;
    proxyHostPart(proxy, host);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    int rc = DsLookUp(host.c_str(), nullptr, &hints, &results);
    if (rc != 0) {
        DS_LOG(kTag, 10, "getaddrinfo failed to resolve proxyHost %s, err %d", host.c_str(), rc);
        return false;
    }
    // This loop only logs every resolved address; only the first one is copied out below.
    for (addrinfo* r = results; r; r = r->ai_next) {
        char numeric[NI_MAXHOST];
        if (getnameinfo(r->ai_addr, r->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            DS_LOG(kTag, 30, "proxy %s resolved to %s", proxy, numeric);
    }
    // ai_addrlen is 16 for IPv4 and 28 for IPv6, so a 16-byte buffer fails for an IPv6 proxy.
    bool fits = results->ai_addrlen <= static_cast<socklen_t>(size);
    if (fits)
        memcpy(out, results->ai_addr, results->ai_addrlen);
    freeaddrinfo(results);
    return fits;
}

bool ProxyConfigManager::getVrxProxyAddr(sockaddr* out, int size) {
    if (!out)
        return false;
    // An unresolved address has family 0 and length 0, so the call succeeds for any non-negative
    // size and copies nothing.
    size_t len = m_proxyAddr.ss_family == AF_INET    ? sizeof(sockaddr_in)
                 : m_proxyAddr.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                     : 0;
    if (size < 0 || static_cast<size_t>(size) < len)
        return false;
    memcpy(out, &m_proxyAddr, len);
    return true;
}

bool ProxyConfigManager::applyProxyForVRX(const char* host, const char* addr, DSList* include,
                                          DSList* exclude, DSList* local) {
    // Reset so the two flags describe only the PACs built by this call.
    m_dummyExternal = false;
    m_dummyInternal = false;
    if (m_externalConfig.empty() && m_internalConfig.empty()) {
        DS_LOG(kTag, 30, "No modification of the proxy settings is required");
        return true;
    }

    char* builtExternal = nullptr;  // what this call built, freed at the end
    const char* external = m_externalConfig.c_str();
    // Three cases: an empty setting gives a dummy PAC built from nulls; a proxy server gives a PAC
    // built from it, the exceptions and the local list (passed only when "<local>" was seen); a
    // PAC text from the client is used as it is.
    if (m_externalConfig.empty()) {
        int rc = create_external_pac(nullptr, nullptr, nullptr, &builtExternal);
        if (rc != 0) {
            DS_LOG(kTag, 10, "Failed to create dummy external PAC string: %d", rc);
            return false;
        }
        m_dummyExternal = true;
        DS_LOG(kTag, 30, "Created an dummy external PAC string");
        external = builtExternal;
    } else if (m_externalIsProxy) {
        int rc = create_external_pac(m_externalConfig.c_str(), &m_proxyExceptions,
                                     m_local ? local : nullptr, &builtExternal);
        if (rc != 0) {
            DS_LOG(kTag, 10, "Failed to create an external PAC file: %d", rc);
            return false;
        }
        DS_LOG(kTag, 30, "Created an external PAC file");
        external = builtExternal;
    } else {
        DS_LOG(kTag, 30, "Using the external PAC file provided by the client");
    }

    char* builtInternal = nullptr;
    const char* internal = m_internalConfig.c_str();
    // The same three cases for the gateway's side, except that a PAC text given by the gateway is
    // passed through unchanged.
    if (m_internalConfig.empty() || m_internalIsProxy) {
        bool dummy = m_internalConfig.empty();
        int rc = create_internal_pac(dummy ? nullptr : m_internalConfig.c_str(), &builtInternal);
        if (rc != 0) {
            if (dummy)
                DS_LOG(kTag, 10, "Failed to create dummy internal PAC string: %d", rc);
            else
                DS_LOG(kTag, 10, "Failed to create an internal PAC file: %d", rc);
            // The external text built above must be freed on this early return, since nothing else
            // holds it.
            free(builtExternal);
            return false;
        }
        m_dummyInternal = dummy;
        if (dummy)
            DS_LOG(kTag, 30, "Created an dummy internal PAC string");
        else
            DS_LOG(kTag, 30, "Created an internal PAC file");
        internal = builtInternal;
    } else {
        DS_LOG(kTag, 30, "Using the internal PAC file provided by the VRX");
    }

    // An empty gateway proxy turns into the PAC keyword "DIRECT".
    const char* vrx = m_vrxProxy.empty() ? "DIRECT" : m_vrxProxy.c_str();
    char* merged = nullptr;
    unsigned mergedLen = 0;
    int rc = create_qx_pac(external, textLength(external), internal, textLength(internal), vrx,
                           textLength(vrx), host, textLength(host), addr, textLength(addr),
                           include, exclude, &merged, &mergedLen);
    // The texts built here are freed whether or not the merge succeeded; the merge has already
    // consumed them.
    free(builtExternal);
    free(builtInternal);
    if (rc != 0) {
        DS_LOG(kTag, 10, "Failed to create the merged PAC file: %d", rc);
        return false;
    }
    // The previous merged PAC is replaced only on success, so a failed call keeps it available
    // through getMergedPAC.
    free(m_mergedPac);
    m_mergedPac = merged;
    m_mergedPacLen = mergedLen;
    DS_LOG(kTag, 30, "Created the merged PAC file");
    // Both platform steps always return true here, so a successful merge means success.
    if (!savePACtoDisk())
        return false;
    if (!changeSystemProxySettings()) {
        DS_LOG(kTag, 10, "Failed to change the system proxy settings");
        return false;
    }
    return true;
}
