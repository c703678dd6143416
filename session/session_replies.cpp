// Payloads of the session's replies to the user interface.
#include "session/session_replies.h"

#include <cstdio>

#include "control/dsqxuiapi.h"
#include "session/gateway_config.h"

namespace {

// Index id in the table, or "None" for any id at or past count.
const char* nameOf(unsigned id, const char* const* names, unsigned count) {
    return id < count ? names[id] : "None";
}

}  // namespace

const char* TunnelCipherName(unsigned id) {
    // The index is the id: 2 gives "AES128", 6 or more gives "None".
    static const char* const names[] = {"NULL", "BF", "AES128", "DES", "DES3", "AES256"};
    return nameOf(id, names, sizeof names / sizeof names[0]);
}

const char* TunnelHmacName(unsigned id) {
    static const char* const names[] = {"NULL", "MD5", "SHA1"};
    return nameOf(id, names, sizeof names / sizeof names[0]);
}

const char* TunnelComprName(unsigned id) {
    static const char* const names[] = {"None", "LZO", "Deflate"};
    return nameOf(id, names, sizeof names / sizeof names[0]);
}

TLVMessage BuildStatusReply(unsigned int status) {
    TLVMessage m;
    m.addGroup(kUiGroupStatus);
    m.addInt32(1, status);
    return m;
}

TLVMessage BuildDisconnectNotice(int reason) {
    // Starts from the status reply so group 200 comes first.
    TLVMessage m = BuildStatusReply(0);
    m.addGroup(kUiGroupConnect);
    m.addInt32(1, static_cast<unsigned int>(reason));
    return m;
}

TLVMessage BuildInfoReply(const TunnelStatistics& s) {
    TLVMessage m = BuildStatusReply(0);
    m.addGroup(kUiGroupStats);
    m.addInt32(1, s.tunPacketsWritten);
    m.addInt32(2, s.tunPacketsRead);
    m.addInt32(3, s.tunBytesWritten);
    m.addInt32(4, s.tunBytesRead);
    m.addInt32(5, s.rekeys);
    m.addInt32(6, 0);
    m.addInt32(7, 0);
    m.addInt32(8, s.badPackets);
    m.addInt32(9, 0);
    m.addInt32(10, 0);
    // Cipher 5 and HMAC 2 give "AES256/SHA1", well inside the 32-byte buffer. ESP mode writes
    // attributes 14, 12, 13 in that order; the other branch writes 12, 13, 14.
    if (s.espMode) {
        char suite[32];
        snprintf(suite, sizeof suite, "%s/%s", TunnelCipherName(s.cipherId),
                 TunnelHmacName(s.hmacId));
        m.addString(14, "ESP");
        m.addString(12, suite);
        m.addString(13, TunnelComprName(s.comprId));
    } else {
        m.addString(12, "SSL");
        m.addString(13, "Deflate");
        m.addString(14, "SSL");
    }
    // 0 while reconnecting, 1 otherwise.
    m.addInt32(15, s.reconnecting ? 0 : 1);
    return m;
}

TLVMessage BuildCfgReply(const TLVMessage& stored) {
    // The stored message already starts with its own group 200 from BuildStoredConfig, so this
    // status group is appended after the configuration.
    TLVMessage m = stored;
    m.addGroup(kUiGroupStatus);
    m.addInt32(1, stored.getGroup(kCfgGroupIp) ? 0 : 1);
    return m;
}

TLVMessage BuildStoredConfig(const TLVMessage& received, const char* host, const char* vrxProxy,
                             const char* cookie) {
    TLVMessage m = BuildStatusReply(0);
    // Every group number from kCfgGroupIp to kCfgGroupInfo inclusive is copied from the received
    // message.
    for (unsigned short g = kCfgGroupIp; g <= kCfgGroupInfo; ++g)
        m.copyGroup(received, g);
    m.addGroup(kCfgGroupSession);
    // Null and empty strings both leave the attribute out.
    if (host && *host)
        m.addString(1, host);
    if (vrxProxy && *vrxProxy)
        m.addString(2, vrxProxy);
    if (cookie && *cookie)
        m.addString(3, cookie);
    return m;
}
