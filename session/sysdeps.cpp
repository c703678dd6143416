#include "session/sysdeps.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/str.h"
#include "session/dns_name.h"
#include "session/etc_files.h"
#include "session/hosts_text.h"

namespace {

const char kTag[] = "sysdeps";
const char kEtc[] = "/etc";

const char kResolv[] = "resolv.conf";
const char kResolvBackup[] = "crvn-qx-resolv.conf";
const char kResolvNew[] = "crvn-qx-resolv.conf.new";
const char kHosts[] = "hosts";
const char kHostsBackup[] = "crvn-qx-hosts.bak";
const char kHostsNew[] = "crvn-qx-hosts.new";
const char kHostsBackupNew[] = "crvn-qx-hosts.bak.new";

constexpr mode_t kDefaultMode = 0644;
// A hosts file is read whole; beyond this size it is left alone.
constexpr size_t kMaxHostsBytes = size_t(64) << 20;

// A copy of outside text that can go into a log line: control characters
// and bytes outside ASCII become '?', long texts are cut.
class Printable {
public:
    explicit Printable(const char* s) {
        size_t n = 0;
        for (; s && s[n] && n < sizeof m_buf - 4; ++n) {
            unsigned char c = static_cast<unsigned char>(s[n]);
            m_buf[n] = (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
        }
        if (s && s[n])
            memcpy(m_buf + n, "...", 3), n += 3;
        m_buf[n] = '\0';
    }
    const char* c_str() const { return m_buf; }

private:
    char m_buf[260];
};

enum class Outcome { kFailed, kUnchanged, kChanged };
enum class Backup { kCreated, kKept, kNotCreated, kFailed };

bool isFamily(const sockaddr* sa, int family) { return sa && sa->sa_family == family; }

bool isUsableIPv4(const sockaddr* sa) {
    if (!isFamily(sa, AF_INET))
        return false;
    sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    return in.sin_addr.s_addr != 0;
}

bool isDottedIPv4(const char* s) {
    in_addr a;
    return inet_aton(s, &a) != 0;
}

bool isNumericAddress(const char* s) {
    unsigned char buf[sizeof(in6_addr)];
    return s && (inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1);
}

// The name to put into the hosts file for the gateway or the proxy, or null
// (no name, an IP literal or not a host name).
const char* hostsName(const char* name, const char* who) {
    if (!name || !*name)
        return nullptr;
    if (isDottedIPv4(name)) {
        // inet_aton stops at a blank: the rest may be anything.
        DS_LOG(kTag, 30, "%s passed from UI is an IP address (%s), will not add an entry to hosts file",
               who, Printable(name).c_str());
        return nullptr;
    }
    if (!isValidDnsName(name)) {
        DS_LOG(kTag, 20,
               "%s passed from UI is not a valid host name (%s), will not add an entry to hosts file",
               who, Printable(name).c_str());
        return nullptr;
    }
    return name;
}

// getnameinfo's numeric text of an IPv4 address; false when it has none.
bool numericHost(const sockaddr* sa, char* buf, size_t size) {
    sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    return getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, buf,
                       static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) == 0;
}

bool writeKept(void* ctx, const char* data, size_t len) {
    return EtcDir::writeAll(*static_cast<int*>(ctx), data, len);
}

void syncDir(EtcDir& etc) {
    if (!etc.sync())
        DS_LOG(kTag, 20, "Failed to sync %s: %s", etc.path(""), strerror(errno));
}

void logKeptBackup(EtcDir& etc, const char* backup) {
    DS_LOG(kTag, 30, "%s already exists, keeping it: it holds the file as it was", etc.path(backup));
}

enum class Written { kDone, kNotCreated, kFailed };

// Writes `prefix` (when given) and the kept lines of `text` to the new file
// `name`, synced and closed; a file that could not be finished is removed.
// `writeError` is the line logged for a failed write.
Written writeHostsText(EtcDir& etc, const char* name, mode_t mode, const DSStr* prefix,
                       const char* text, size_t len, const char* writeError, bool* dropped) {
    int fd = etc.createNew(name, mode);
    if (fd < 0) {
        DS_LOG(kTag, 10, "Failed to open %s for writing: %s", etc.path(name), strerror(errno));
        return Written::kNotCreated;
    }
    HostsScanResult scan = {false, false};
    if (!prefix || EtcDir::writeAll(fd, prefix->c_str(), static_cast<size_t>(prefix->length())))
        scan = scanHostsText(text, len, writeKept, &fd);
    if (!scan.ok) {
        DS_LOG(kTag, 10, "%s", writeError);
        DS_LOG(kTag, 10, "%s: %s", etc.path(name), strerror(errno));
        close(fd);
        etc.remove(name);
        return Written::kFailed;
    }
    if (!EtcDir::syncAndClose(fd)) {
        DS_LOG(kTag, 10, "Failed to complete %s: %s", etc.path(name), strerror(errno));
        etc.remove(name);
        return Written::kFailed;
    }
    *dropped = scan.dropped;
    return Written::kDone;
}

// Writes `text` without its earlier blocks under the temporary backup name
// and gives it the backup name unless one exists.
Backup writeHostsBackupCopy(EtcDir& etc, mode_t mode, const char* text, size_t len) {
    bool dropped = false;
    Written w = writeHostsText(etc, kHostsBackupNew, mode, nullptr, text, len,
                               "Failed to write a line to the backup hosts file", &dropped);
    if (w != Written::kDone)
        return w == Written::kNotCreated ? Backup::kNotCreated : Backup::kFailed;
    if (etc.renameNoReplace(kHostsBackupNew, kHostsBackup))
        return Backup::kCreated;
    int e = errno;
    etc.remove(kHostsBackupNew);
    if (e == EEXIST) {
        logKeptBackup(etc, kHostsBackup);
        return Backup::kKept;
    }
    DS_LOG(kTag, 10, "Failed to rename %s to %s: %s", etc.path(kHostsBackupNew),
           etc.path2(kHostsBackup), strerror(e));
    return Backup::kFailed;
}

// The backup of the hosts file as it was. Without an earlier block in it
// the former file itself becomes the backup (a second name for it); with
// one, a copy without the block is written.
Backup makeHostsBackup(EtcDir& etc, mode_t mode, const char* text, size_t len, bool dropped) {
    if (!dropped) {
        if (etc.linkNoReplace(kHosts, kHostsBackup))
            return Backup::kCreated;
        if (errno == EEXIST) {
            logKeptBackup(etc, kHostsBackup);
            return Backup::kKept;
        }
        // For instance a file mounted over the hosts file: write a copy.
    } else if (etc.exists(kHostsBackup)) {
        logKeptBackup(etc, kHostsBackup);
        return Backup::kKept;
    }
    return writeHostsBackupCopy(etc, mode, text, len);
}

// Writes the block and the kept lines of `text` as the next hosts file,
// makes the backup and renames the next file over the hosts file.
Outcome rewriteHosts(EtcDir& etc, mode_t mode, const DSStr& block, const char* text, size_t len) {
    bool dropped = false;
    Written w = writeHostsText(etc, kHostsNew, mode, &block, text, len,
                               "Failed to write a line to new hosts file", &dropped);
    // A next file that cannot be created leaves the hosts file as it is;
    // the resolver step still runs.
    if (w != Written::kDone)
        return w == Written::kNotCreated ? Outcome::kUnchanged : Outcome::kFailed;

    Backup backup = makeHostsBackup(etc, mode, text, len, dropped);
    if (backup == Backup::kNotCreated || backup == Backup::kFailed) {
        etc.remove(kHostsNew);
        return backup == Backup::kNotCreated ? Outcome::kUnchanged : Outcome::kFailed;
    }
    if (!etc.replace(kHostsNew, kHosts)) {
        DS_LOG(kTag, 10, "Failed to rename %s to %s: %s", etc.path(kHostsNew), etc.path2(kHosts),
               strerror(errno));
        etc.remove(kHostsNew);
        if (backup == Backup::kCreated)
            etc.remove(kHostsBackup);
        return Outcome::kFailed;
    }
    syncDir(etc);
    return Outcome::kChanged;
}

Outcome addHosts(EtcDir& etc, const sockaddr* gatewayAddr, const char* gatewayName,
                 const sockaddr* proxyAddr, const char* proxy) {
    if (isFamily(gatewayAddr, AF_INET6) || isFamily(proxyAddr, AF_INET6))
        return Outcome::kUnchanged;

    DSStr proxyHost;
    const char* proxyName = nullptr;
    if (proxy) {
        const char* colon = strchr(proxy, ':');
        proxyHost.assign(proxy, colon ? static_cast<int>(colon - proxy) : static_cast<int>(strlen(proxy)));
        proxyName = hostsName(proxyHost.c_str(), "Proxy");
    }
    const char* gwName = hostsName(gatewayName, "Secure Gateway");

    char gwText[NI_MAXHOST], proxyText[NI_MAXHOST];
    HostsBlockEntry entries[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    if (gwName && isUsableIPv4(gatewayAddr) && numericHost(gatewayAddr, gwText, sizeof gwText))
        entries[0] = {gwText, gwName};
    if (proxyName && isUsableIPv4(proxyAddr) && numericHost(proxyAddr, proxyText, sizeof proxyText))
        entries[1] = {proxyText, proxyName};
    if (!entries[0].name && !entries[1].name) {
        DS_LOG(kTag, 30, "No VRX or Proxy host name to add to static hosts");
        return Outcome::kUnchanged;
    }
    DSStr block;
    if (!composeHostsBlock(block, entries, 2)) {
        DS_LOG(kTag, 10, "Out of memory for the hosts block");
        return Outcome::kFailed;
    }

    mode_t mode = kDefaultMode;
    if (!etc.permissions(kHosts, &mode)) {
        DS_LOG(kTag, 10, "Unable to read the permissions of %s, err %d", etc.path(kHosts), errno);
        mode = kDefaultMode;
    }
    char* text = nullptr;
    size_t len = 0;
    if (!etc.readAll(kHosts, kMaxHostsBytes, &text, &len)) {
        DS_LOG(kTag, 10, "Failed to open %s for reading: %s", etc.path(kHosts), strerror(errno));
        return Outcome::kFailed;
    }
    Outcome outcome = rewriteHosts(etc, mode, block, text, len);
    free(text);
    return outcome;
}

// The resolver file's text: the search line (none without a usable
// suffix: a bare "search" line is no setting), then one line per server.
void composeResolvConf(DSStr& text, DSList& servers, DSList& suffixes) {
    text = "search";
    bool anySuffix = false;
    for (DSListItem* i = suffixes.getHead(); i; i = suffixes.getNext(i)) {
        const char* suffix = static_cast<const char*>(i->value);
        if (!isValidDnsName(suffix)) {
            DS_LOG(kTag, 20, "Skipping search domain (%s): not a valid domain name",
                   Printable(suffix).c_str());
            continue;
        }
        DS_LOG(kTag, 50, "Inserting search domain: %s", suffix);
        text.sprintfAdd(" %s", suffix);
        anySuffix = true;
    }
    if (anySuffix)
        text += '\n';
    else
        text = "";
    for (DSListItem* i = servers.getHead(); i; i = servers.getNext(i)) {
        const char* server = static_cast<const char*>(i->value);
        if (!isNumericAddress(server)) {
            DS_LOG(kTag, 20, "Skipping name server (%s): not a numeric address",
                   Printable(server).c_str());
            continue;
        }
        DS_LOG(kTag, 50, "Inserting name server: %s", server);
        text.sprintfAdd("nameserver %s\n", server);
    }
}

bool writeResolv(EtcDir& etc, DSList& servers, DSList& suffixes) {
    mode_t mode = kDefaultMode;
    if (!etc.permissions(kResolv, &mode)) {
        DS_LOG(kTag, 10, "Unable to read the permissions of %s, err %d", etc.path(kResolv), errno);
        mode = kDefaultMode;
    }
    DSStr text;
    composeResolvConf(text, servers, suffixes);

    int fd = etc.createNew(kResolvNew, mode);
    if (fd < 0) {
        DS_LOG(kTag, 10, "Failed to create %s with error %d", etc.path(kResolvNew), errno);
        return false;
    }
    bool written = EtcDir::writeAll(fd, text.c_str(), static_cast<size_t>(text.length()));
    int e = errno;
    if (!written)
        close(fd);
    if (!written || !EtcDir::syncAndClose(fd)) {
        DS_LOG(kTag, 10, "Failed to write %s with error %d", etc.path(kResolvNew), written ? errno : e);
        etc.remove(kResolvNew);
        return false;
    }

    // The former file gets the backup name as a second name (a symbolic
    // link as itself), so there is no moment without a resolver file.
    bool madeBackup = etc.linkNoReplace(kResolv, kResolvBackup);
    if (!madeBackup) {
        if (errno != EEXIST) {
            DS_LOG(kTag, 10, "rename %s => %s failed wirh error %d", etc.path(kResolv),
                   etc.path2(kResolvBackup), errno);
            etc.remove(kResolvNew);
            return false;
        }
        logKeptBackup(etc, kResolvBackup);
    }
    if (!etc.replace(kResolvNew, kResolv)) {
        DS_LOG(kTag, 10, "rename %s => %s failed wirh error %d", etc.path(kResolvNew),
               etc.path2(kResolv), errno);
        etc.remove(kResolvNew);
        if (madeBackup)
            etc.remove(kResolvBackup);
        return false;
    }
    syncDir(etc);
    return true;
}

// Puts one backup back over its live file.
void restoreFile(EtcDir& etc, const char* backup, const char* live, int level) {
    bool renamed = etc.replace(backup, live);
    int e = errno;
    if (renamed)
        DS_LOG(kTag, level, "restored %s from %s", etc.path2(live), etc.path(backup));
    // A change that stopped between naming the backup (a second name of the
    // live file) and replacing the live file leaves two names of one file:
    // renaming one over the other changes nothing (or, on overlayfs, fails
    // with ESTALE), and the live file is the original already.
    if (etc.exists(backup) && etc.sameContent(backup, live)) {
        if (!etc.remove(backup))
            DS_LOG(kTag, 10, "Failed to remove %s: %s", etc.path(backup), strerror(errno));
        return;
    }
    if (!renamed)
        DS_LOG(kTag, 10, "rename %s => %s failed wirh error %d", etc.path(backup), etc.path2(live), e);
}

bool openEtc(EtcDir& etc, const char* dir) {
    if (etc.isOpen())
        return true;
    DS_LOG(kTag, 10, "Failed to open %s: %s", dir, strerror(errno));
    return false;
}

}  // namespace

namespace sysdeps {

bool addHostsEntriesIn(const char* etcDir, const sockaddr* gatewayAddr, const char* gatewayName,
                       const sockaddr* proxyAddr, const char* proxy) {
    EtcDir etc(etcDir);
    return openEtc(etc, etcDir) &&
           addHosts(etc, gatewayAddr, gatewayName, proxyAddr, proxy) != Outcome::kFailed;
}

bool writeResolvConfIn(const char* etcDir, DSList& servers, DSList& suffixes) {
    EtcDir etc(etcDir);
    return openEtc(etc, etcDir) && writeResolv(etc, servers, suffixes);
}

bool changeDnsSettingsIn(const char* etcDir, DnsConfig& dns, const sockaddr* gatewayAddr,
                         const char* gatewayName, const sockaddr* proxyAddr, const char* proxy) {
    EtcDir etc(etcDir);
    if (!openEtc(etc, etcDir))
        return false;
    Outcome hosts = addHosts(etc, gatewayAddr, gatewayName, proxyAddr, proxy);
    if (hosts == Outcome::kFailed)
        return false;
    bool ok = writeResolv(etc, dns.dnsServers, dns.dnsSuffixes);
    if (!ok && hosts == Outcome::kChanged) {
        // A failed change leaves the host as it was.
        DS_LOG(kTag, 30, "The resolver file was not replaced; giving the hosts file back");
        restoreFile(etc, kHostsBackup, kHosts, 30);
        syncDir(etc);
    }
    dns.applied = ok;
    return ok;
}

void restoreDnsSettingsIn(const char* etcDir, int level) {
    DS_LOG(kTag, 30, "restoring DNS settings...");
    EtcDir etc(etcDir);
    if (!openEtc(etc, etcDir))
        return;
    restoreFile(etc, kResolvBackup, kResolv, level);
    restoreFile(etc, kHostsBackup, kHosts, level);
    const char* const unfinishedFiles[] = {kResolvNew, kHostsNew, kHostsBackupNew};
    for (const char* unfinished : unfinishedFiles) {
        if (etc.exists(unfinished)) {
            DS_LOG(kTag, level, "Removing the unfinished %s", etc.path(unfinished));
            if (!etc.remove(unfinished))
                DS_LOG(kTag, 10, "Failed to remove %s: %s", etc.path(unfinished), strerror(errno));
        }
    }
    syncDir(etc);
}

}  // namespace sysdeps

bool changeSystemDNSSettings(IpsecSession*, unsigned int, DnsConfig& dns,
                             const sockaddr* gatewayAddr, const char* gatewayName,
                             const sockaddr* proxyAddr, const char* proxy) {
    return sysdeps::changeDnsSettingsIn(kEtc, dns, gatewayAddr, gatewayName, proxyAddr, proxy);
}

void restoreDNSSettings(IpsecSession*, int level) { sysdeps::restoreDnsSettingsIn(kEtc, level); }

bool changeSystemWINSSettings(WinsConfig&) { return true; }

void restoreWINSSettings() {}

bool addHostsEntries(const sockaddr* gatewayAddr, const char* gatewayName, const sockaddr* proxyAddr,
                     const char* proxy) {
    return sysdeps::addHostsEntriesIn(kEtc, gatewayAddr, gatewayName, proxyAddr, proxy);
}

bool writeResolvConf(DSList& servers, DSList& suffixes) {
    return sysdeps::writeResolvConfIn(kEtc, servers, suffixes);
}
