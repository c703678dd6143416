// Reading the user interface's connect request.
#include "session/connect_request.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "control/dsqxuiapi.h"
#include "foundation/log.h"
#include "foundation/tlv.h"
#include "session/dns_name.h"

namespace {

// clear() only resets the length, so the characters are overwritten in place first and the secret
// does not stay in the string's buffer.
void wipe(std::string& s) {
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The first attribute `attr` of the group as text; false when absent or not
// terminated inside its value.
bool textOf(const TLVMessage& msg, const TLVGroup* g, unsigned short attr, std::string* out) {
    // Only the first attribute with this number counts; on false, *out is left untouched.
    const char* s = msg.getString(msg.firstValue(g, attr));
    if (!s)
        return false;
    *out = s;
    return true;
}

}  // namespace

// Only the cookie and the proxy password are cleansed; the pin and the other texts are released
// without being overwritten.
ConnectRequest::~ConnectRequest() {
    wipe(cookie);
    wipe(proxyPassword);
}

bool IsValidGatewayHost(const char* host) {
    if (!host || !*host)
        return false;
    // Sized for an IPv6 address, the larger of the two forms.
    unsigned char addr[16];
    // Numeric forms are tried first because an IPv6 address such as "::1" contains ':', which the
    // DNS name check refuses.
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        return true;
    return isValidDnsName(host);
}

bool ParseConnectRequest(const TLVBuffer& payload, ConnectRequest* out) {
    TLVMessage msg;
    if (!msg.setPacket(payload)) {
        DS_LOG("session", 10, "invalid ipsec packet");
        return false;
    }
    const TLVGroup* g = msg.getGroup(kUiGroupConnect);
    if (!g) {
        DS_LOG("session", 10, "getGroup failed, invalid connect message!");
        return false;
    }
    // The host attribute is kept because the cookie is looked up after it.
    const TLVAttr* hostAttr = msg.firstValue(g, 1);
    const char* host = msg.getString(hostAttr);
    if (!host) {
        DS_LOG("session", 10, "get firstValue failed, no VRX name");
        return false;
    }
    if (!IsValidGatewayHost(host)) {
        DS_LOG("session", 10, "the VRX name is not a host name or an address (%zu bytes)",
               strlen(host));
        return false;
    }
    out->host = host;
    DS_LOG("session", 30, "vrx_host = %s", out->host.c_str());

    // The cookie is the first attribute 2 after the host, so an attribute 2 placed before the host
    // is never read; its value is never logged.
    const char* cookie = msg.getString(msg.nextValue(g, hostAttr, 2));
    if (!cookie) {
        DS_LOG("session", 10, "get nextValue failed, no cookie");
        return false;
    }
    out->cookie = cookie;

    // A proxy flag whose length is not exactly 1 byte is ignored, and hasProxyFlag stays false.
    if (const TLVAttr* a = msg.firstValue(g, 3)) {
        if (msg.getLength(a) == 1) {
            out->hasProxyFlag = true;
            out->proxyFlag = msg.getInt8(a) != 0;
        }
    }
    out->hasProxy = textOf(msg, g, 4, &out->proxy);
    out->hasExceptions = textOf(msg, g, 6, &out->exceptions);
    out->hasVrxProxy = textOf(msg, g, 5, &out->vrxProxy);
    out->hasProxyUser = textOf(msg, g, 7, &out->proxyUser);
    out->hasProxyPassword = textOf(msg, g, 8, &out->proxyPassword);
    out->hasProxyDomain = textOf(msg, g, 9, &out->proxyDomain);
    out->hasPin = textOf(msg, g, 10, &out->pin);
    const TLVAttr* fips = msg.firstValue(g, 12);
    // FIPS is on only for a one-byte value equal to 1; a value of 2 or a two-byte value leaves it
    // off.
    out->fips = fips && msg.getLength(fips) == 1 && msg.getInt8(fips) == 1;
    return true;
}
