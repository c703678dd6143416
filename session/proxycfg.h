// ProxyConfigManager: which HTTP proxy reaches the gateway, and the proxy
// auto-configuration (PAC) texts of a session.
//
// It holds the client's own ("external") proxy setting with its exception
// list, as the user interface passed it with the connect request, and the
// gateway's ("internal") setting from the configuration. It decides the
// proxy for the gateway connection (honouring the exceptions), resolves
// that proxy's address, and builds a PAC text for each side and a merged
// one (web/pac.h). On this platform the merged PAC stays in memory: saving
// it and changing the system's proxy settings do nothing.
//
// Contract:
// - Each session owns one; only the service's event-loop thread uses it.
// - Texts passed in are copied; texts handed out (getVrxProxy,
//   getMergedPAC) stay owned by the object and live until the next call
//   that changes them.
// - Name resolution blocks, for at most kDsLookupSeconds and never past
//   a stop request (foundation/name_lookup.h).
// - Log tags: "session" for the exception list, "ProxyConfigManager" for
//   everything else.
#pragma once

#include <sys/socket.h>

#include "foundation/list.h"
#include "foundation/str.h"

class IpsecSession;

class ProxyConfigManager {
public:
    ProxyConfigManager();
    ~ProxyConfigManager();
    ProxyConfigManager(const ProxyConfigManager&) = delete;
    ProxyConfigManager& operator=(const ProxyConfigManager&) = delete;

    // Empties the three texts, the two is-proxy flags, the resolved address,
    // the merged PAC and the exception list; the local flag keeps its value.
    void clear();
    // The same as clear(); the session calls it at disconnect.
    void restoreProxySettings();

    // The client's setting (a proxy "host:port", per-scheme entries, or a
    // PAC text when isProxy is false; null empties it) and its exceptions as
    // one text of items separated by ';'. Items are trimmed, empty ones
    // skipped; an item beginning with "<local>" sets the local flag instead
    // of being stored.
    void setExternalConfig(const char* config, bool isProxy, const char* exceptions);
    // The gateway's setting (null empties it); returns isProxy.
    bool setInternalConfig(const char* config, bool isProxy);

    // The proxy for the gateway connection: "host", "host:port" or
    // "[v6]:port"; null or "" means a direct connection.
    void setVrxProxy(const char* proxy);
    // Null when the gateway is reached directly.
    char* getVrxProxy();

    // Decides the proxy for the gateway `host` and resolves it: an exception
    // that ends the host name makes the connection direct; without a proxy
    // given by setVrxProxy the client's proxy server (not a PAC text) is
    // taken; a proxy that cannot be resolved makes the connection direct.
    void determineVrxProxy(const char* host);

    // Resolves the host part of a proxy text (between '[' and ']', else
    // before the first ':', else the whole text) and copies the first
    // address into out when it fits in size bytes.
    bool getProxyIP(const char* proxy, struct sockaddr* out, int size);
    // Copies the resolved proxy address (nothing when none was resolved);
    // false only when out is null or smaller than the address.
    bool getVrxProxyAddr(struct sockaddr* out, int size);

    // Builds the external, internal and merged PAC texts. `addr` is the
    // gateway's numeric address or ""; include and exclude hold the
    // gateway's networks (8 bytes each: address and mask, network order);
    // local is the list of local networks (the session passes null).
    bool applyProxyForVRX(const char* host, const char* addr, DSList* include, DSList* exclude,
                          DSList* local);
    char* getMergedPAC() { return m_mergedPac; }
    unsigned getMergedPACLength() const { return m_mergedPacLen; }

    // Platform operations; nothing to do on this platform.
    bool savePACtoDisk() { return true; }
    bool changeSystemProxySettings() { return true; }
    bool preserveClientProxyConfig() { return true; }
    void deletePACfromDisk() {}

    void setSession(IpsecSession* session) { m_session = session; }

    // Frees every text of an exception list and empties it.
    static void clearProxyExceptions(DSList& exceptions);

    // What the setters recorded (for the session's logs and for tests).
    const DSList& getProxyExceptions() const { return m_proxyExceptions; }
    bool hasLocalException() const { return m_local; }
    bool builtDummyExternalPAC() const { return m_dummyExternal; }
    bool builtDummyInternalPAC() const { return m_dummyInternal; }

private:
    DSStr m_externalConfig;
    DSStr m_internalConfig;
    DSStr m_vrxProxy;
    bool m_externalIsProxy;
    bool m_dummyExternal;
    bool m_local;
    bool m_internalIsProxy;
    bool m_dummyInternal;
    DSList m_proxyExceptions;  // heap char*, owned
    struct sockaddr_storage m_proxyAddr;
    char* m_mergedPac;
    unsigned m_mergedPacLen;
    IpsecSession* m_session;
};
