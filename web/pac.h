// Builders of proxy auto-configuration scripts: JavaScript functions
// FindProxyForURL(url, host) in the form browsers evaluate with shExpMatch
// and isInNet.
//
// Contract:
// - Plain functions, no state; any thread.
// - Results: 0 success, 22 (EINVAL) a required pointer is missing, a
//   per-scheme proxy text is malformed, or a text that would go inside a
//   script string holds a quote, a backslash, a control character or a byte
//   outside printable ASCII; 12 (ENOMEM) out of memory.
// - On success *out is a heap text (malloc) sized to the script plus its
//   terminating NUL, freed by the caller with free(); on failure *out is null.
// - Network lists hold pointers to 8 bytes each: an IPv4 address and its
//   mask, both in network byte order. Host pattern lists hold NUL-terminated
//   shExpMatch patterns.
#pragma once

class DSList;

// A script that sends everything to `proxy` ("host:port"), or DIRECT when
// the proxy is null or empty.
int create_internal_pac(const char* proxy, char** out);

// The client's own proxy setting as a script: networks and host patterns go
// DIRECT, the rest to the proxy. `proxySpec` is one proxy ("host:port") or
// per-scheme entries "scheme=host:port" joined by ';'. A null or empty spec
// gives a script that always returns DIRECT.
int create_external_pac(const char* proxySpec, DSList* hostPatterns, DSList* networks,
                        char** out);

// Merges the client's script and the gateway's script into one: the
// gateway's host and address follow `gatewayProxy` ("DIRECT" or a proxy),
// exclude networks and (with include networks) everything outside them go to
// the client's logic, include networks to the gateway's logic. Each text is
// given with its length; `gatewayAddr` may be null or of length 0.
int create_qx_pac(const char* clientPac, unsigned clientLen, const char* gatewayPac,
                  unsigned gatewayLen, const char* gatewayProxy, unsigned gatewayProxyLen,
                  const char* gatewayHost, unsigned gatewayHostLen, const char* gatewayAddr,
                  unsigned gatewayAddrLen, DSList* includeNets, DSList* excludeNets, char** out,
                  unsigned* outLen);
