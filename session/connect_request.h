// ConnectRequest: the user interface's connect request (102), group 203,
// read and checked before the session acts on any of it.
//
//   1  gateway host (text, required)      7  proxy user
//   2  session cookie (text, required;    8  proxy password
//      the first attribute 2 after 1)     9  proxy domain
//   3  proxy flag (int8)                 10  certificate pin (hex text)
//   4  proxy "host:port"                 12  FIPS mode (int8; only 1 counts)
//   5  proxy for the gateway
//   6  proxy exceptions, separated by ';'
//
// Contract:
// - ParseConnectRequest logs at level 10, tag "session", the reason of a
//   refusal; nothing else. It never logs the cookie, the password or the
//   pin.
// - Texts must be terminated inside their attribute; a text that is not
//   is treated as absent (a required one refuses the request).
// - The gateway host must be a host name (letters, digits, '-', '.') or a
//   numeric IPv4 or IPv6 address: it reaches the hosts file, the route
//   table and the HTTP "Host" header.
// - The object wipes the cookie and the proxy password when destroyed.
#pragma once

#include <string>

class TLVBuffer;

struct ConnectRequest {
    std::string host;
    std::string cookie;
    bool hasProxyFlag = false;
    bool proxyFlag = false;
    bool hasProxy = false;
    std::string proxy;
    bool hasVrxProxy = false;
    std::string vrxProxy;
    bool hasExceptions = false;
    std::string exceptions;
    bool hasProxyUser = false;
    std::string proxyUser;
    bool hasProxyPassword = false;
    std::string proxyPassword;
    bool hasProxyDomain = false;
    std::string proxyDomain;
    bool hasPin = false;
    std::string pin;
    bool fips = false;

    ConnectRequest() = default;
    ~ConnectRequest();
    ConnectRequest(const ConnectRequest&) = delete;
    ConnectRequest& operator=(const ConnectRequest&) = delete;

    // The optional texts as the session's calls take them: null when absent.
    const char* proxyUserOrNull() const { return hasProxyUser ? proxyUser.c_str() : nullptr; }
    const char* proxyPasswordOrNull() const {
        return hasProxyPassword ? proxyPassword.c_str() : nullptr;
    }
    const char* proxyDomainOrNull() const {
        return hasProxyDomain ? proxyDomain.c_str() : nullptr;
    }
    const char* pinOrNull() const { return hasPin ? pin.c_str() : nullptr; }
    const char* exceptionsOrNull() const { return hasExceptions ? exceptions.c_str() : nullptr; }
};

// True when the text may name the gateway: a plain host name or a numeric
// IPv4 or IPv6 address.
bool IsValidGatewayHost(const char* host);

// Reads the request into *out; false (logged) when it is refused.
bool ParseConnectRequest(const TLVBuffer& payload, ConnectRequest* out);
