// Resolver, hosts and WINS settings of the host while a tunnel is up.
//
// While a tunnel is up, the gateway's DNS servers and search suffixes
// replace "/etc/resolv.conf", and a marked block at the top of "/etc/hosts"
// keeps the gateway (and the proxy that reaches it) resolvable without the
// tunnel. Both files as they were stay in /etc under fixed backup names,
// "/etc/crvn-qx-resolv.conf" and "/etc/crvn-qx-hosts.bak";
// restoreDNSSettings renames them back (at disconnect, and at every service
// start so that a session that ended abruptly leaves nothing behind).
//
// Contract:
// - Free functions without state of their own: the state is on disk. The
//   service's event-loop thread calls them, as root.
// - A live file is only ever replaced by renaming a complete, synced file
//   that already carries the former file's permission bits over it, so the
//   host always has a whole resolver file and a whole hosts file.
// - A backup gets its name only when it is complete, and an existing backup
//   is never replaced: it holds the original. The resolver backup is the
//   former file itself (a symbolic link stays one); so is the hosts backup
//   unless the former hosts file held an earlier block, which the backup
//   then leaves out.
// - changeSystemDNSSettings returning false leaves both live files as they
//   were.
// - Search suffixes and host names reach the files only when isValidDnsName
//   accepts them (others are skipped with a logged reason); name servers
//   only as numeric addresses.
// - Every log line has the tag "sysdeps".
#pragma once

#include "foundation/list.h"

struct sockaddr;
class IpsecSession;

// The DNS settings that the session builds from the gateway's
// configuration. The lists hold heap texts that the session owns and frees.
struct DnsConfig {
    DSList dnsServers;     // char*: numeric IPv4 addresses, in the gateway's order
    DSList dnsSuffixes;    // char*: search suffixes, in the gateway's order
    int searchOrder = 0;   // carried for the session; not used here
    bool applied = false;  // set when changeSystemDNSSettings succeeded
};

// The WINS servers of the gateway's configuration: pointers to 4-byte IPv4
// addresses. Not read on this platform.
struct WinsConfig {
    DSList winsServers;
};

// Adds the hosts block for the gateway and the proxy, then, only when that
// did not fail, replaces the resolver file; returns the resolver step's
// result. The session and the tunnel address are not used. `gatewayName`
// is the gateway as the user gave it; `proxy` is the proxy as text ("host",
// "host:port" or "[v6]:port") or null when there is none; either address
// may be null.
bool changeSystemDNSSettings(IpsecSession* session, unsigned int tunnelAddr, DnsConfig& dns,
                             const struct sockaddr* gatewayAddr, const char* gatewayName,
                             const struct sockaddr* proxyAddr, const char* proxy);

// Renames both backups over the live files (a missing backup is logged and
// changes nothing) and removes what an interrupted change left behind. Each
// file given back or removed is logged at `level` (the service's start
// passes kDSLogAlways: what an earlier run left is named in every log).
void restoreDNSSettings(IpsecSession* session, int level = 30);

// WINS settings have no effect on this platform: true, and nothing.
bool changeSystemWINSSettings(WinsConfig& wins);
void restoreWINSSettings();

// The two steps of changeSystemDNSSettings. addHostsEntries returns true
// also when it leaves the hosts file as it is on purpose (IPv6 addresses,
// nothing to add, a new file that cannot be created) and false when the
// hosts file could not be read or the rewrite failed.
bool addHostsEntries(const struct sockaddr* gatewayAddr, const char* gatewayName,
                     const struct sockaddr* proxyAddr, const char* proxy);
bool writeResolvConf(DSList& servers, DSList& suffixes);

// The same operations on the files of another directory than /etc (tests
// and benchmarks): `etcDir` takes the place of "/etc".
namespace sysdeps {
bool changeDnsSettingsIn(const char* etcDir, DnsConfig& dns, const struct sockaddr* gatewayAddr,
                         const char* gatewayName, const struct sockaddr* proxyAddr,
                         const char* proxy);
bool addHostsEntriesIn(const char* etcDir, const struct sockaddr* gatewayAddr,
                       const char* gatewayName, const struct sockaddr* proxyAddr,
                       const char* proxy);
bool writeResolvConfIn(const char* etcDir, DSList& servers, DSList& suffixes);
void restoreDnsSettingsIn(const char* etcDir, int level = 30);
}  // namespace sysdeps
