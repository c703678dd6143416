// DSUrl: a URL text split once into scheme, host, port, path and last path
// segment.
//
// Contract:
// - Owns its private DSUrlImpl (raw pointer), so it cannot be copied; assign
//   a new text with operator=(const char*) instead.
// - The split is deliberately simple: no percent-decoding, no query
//   handling (the query stays in the path).
// - Scheme 1 is "http" in any case; everything else, including "https" and a
//   missing scheme, is 2. Without a port (or with an empty one) the port is
//   80 for scheme 1 and 443 for scheme 2.
// - The host must be a name (letters, digits, '-' and '.', labels of 1 to
//   63 characters, at most 253 in all, not ending in an all-digit label), a
//   dotted IPv4 address, or an IPv6 address in square brackets; the port, when
//   given, 1 to 65535 in decimal digits. Anything else (blanks, '@' and
//   user information, a port out of range or with other characters) makes
//   the URL invalid: isValid() is false and the host is empty, so nothing
//   can connect to a part of it. Nothing is cut or wrapped.
// - One thread at a time.
#pragma once

#include "foundation/str.h"

struct DSUrlImpl;

class DSUrl {
public:
    enum { kSchemeHttp = 1, kSchemeHttps = 2 };

    DSUrl();
    explicit DSUrl(const char* url);
    ~DSUrl();
    DSUrl(const DSUrl&) = delete;
    DSUrl& operator=(const DSUrl&) = delete;

    // Replaces the whole text (null empties it) and splits it again.
    DSUrl& operator=(const char* url);

    const DSStr& str() const;
    const char* getUrl() const;
    int getScheme() const;
    const char* getHost() const;
    unsigned short getPort() const;
    const char* getPath() const;
    const char* getFile() const;
    bool empty() const;
    // False for a URL whose host or port was refused (the host is then
    // empty), and for one without a host.
    bool isValid() const;

    // A host as this client accepts it for a connection, the Host header and
    // the CONNECT request: a name, a dotted IPv4 address, or an IPv6 address
    // (without brackets). Null is not.
    static bool validHost(const char* host);

    // Each changes one part only; the whole text and the other parts stay.
    void setScheme(int scheme);
    void setPort(unsigned short port);
    void setHost(const char* host);
    void setPath(const char* path);
    void setFile(const char* file);

private:
    DSUrlImpl* m_impl;
};
