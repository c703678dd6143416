// DSUrl: a URL text split once into scheme, host, port, path and last path
// segment.
//
// Contract:
// - Owns its private DSUrlImpl (raw pointer), so it cannot be copied; assign
//   a new text with operator=(const char*) instead.
// - The split is deliberately simple: no percent-decoding, no user
//   information, no query handling (the query stays in the path).
// - Scheme 1 is "http" in any case; everything else, including "https" and a
//   missing scheme, is 2. Without a port (or with port 0) the port is 80 for
//   scheme 1 and 443 for scheme 2; numbers are taken modulo 65536.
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

    // Each changes one part only; the whole text and the other parts stay.
    void setScheme(int scheme);
    void setPort(unsigned short port);
    void setHost(const char* host);
    void setPath(const char* path);
    void setFile(const char* file);

private:
    DSUrlImpl* m_impl;
};
