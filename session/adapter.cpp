/*
 * Drives a Linux tun device for the tunnel. open() creates the interface without packet-info
 * headers and turns IPv6 off. configure() sets the address, netmask and MTU from a configuration
 * message, then registers the descriptor with the event loop. handleIo reads a burst of packets,
 * checks each one and passes packets from the client address to receiveFromTun. sendToTun writes a
 * buffer of back-to-back IPv4 packets one by one. Callbacks may delete the adapter, so each path
 * that runs them holds a GuardScope and returns without touching members once it is gone.
 */
#include "session/adapter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "foundation/tlv.h"
#include "session/adapter_config.h"
#include "session/ip4_text.h"
#include "session/ipv4_packet.h"
#include "session/netif.h"

namespace {

const char kTag[] = "adapter";
// handleIo takes at most this many packets per call; the rest wait for the next call.
const int kReadsPerEvent = 10;
const int kDetailLevel = 50;
// The owner's physical MTU is accepted only in this range; the tunnel MTU is that value minus the
// headroom, so 1500 gives 1400, and an out-of-range value gives 1400 - 100 = 1300.
const unsigned kMinPhysMtu = 576, kMaxPhysMtu = 65535;
const unsigned kDefaultPhysMtu = 1400, kMtuHeadroom = 100;
// Key-management message 303 and its group 6 attribute 2.
const int kKmpMsgInfo = 303;
const unsigned short kKmpGroupInfo = 6, kKmpAttrMtu = 2;

// Copied with memcpy because p may be unaligned; the bytes keep the order they have in the packet.
uint32_t addrAt(const unsigned char* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

}  // namespace

const char AdapterBase::kTunDevicePath[] = "/dev/net/tun";

// Registers a deletion guard for the length of one call that runs
// callbacks; after such a callback, `deleted()` tells whether the adapter
// still exists. Nothing of the adapter is touched once it is gone.
class AdapterBase::GuardScope {
public:
    // Pushes this guard onto the adapter's list; nested calls chain through outer.
    explicit GuardScope(AdapterBase* a) : m_adapter(a) {
        m_guard.outer = a->m_guards;
        a->m_guards = &m_guard;
    }
    // Once the adapter was deleted, its list head must not be written, so the pop is skipped.
    ~GuardScope() {
        if (!m_guard.deleted)
            m_adapter->m_guards = m_guard.outer;
    }
    bool deleted() const { return m_guard.deleted; }

private:
    AdapterBase* m_adapter;
    DeletionGuard m_guard;
};

// Zeroing leaves ss_family unset until setRemoteAddr, which keeps the loop-back check in onReceive
// off.
AdapterBase::AdapterBase(TunnelOwner* owner) : m_owner(owner) {
    memset(&m_remoteAddr, 0, sizeof m_remoteAddr);
    // Other users' traffic through the tunnel wakes the loop for the
    // device as often as they like: no trace line of the loop for it.
    m_ioHandle.setQuiet(true);
}

AdapterBase::~AdapterBase() {
    // Every active guard is marked, so each handler still on the stack sees the deletion.
    for (DeletionGuard* g = m_guards; g; g = g->outer)
        g->deleted = true;
    if (m_fd >= 0)
        closeDevice();
}

// ---- open, configure, close

bool AdapterBase::open() {
    // Reopening closes the previous device first, which also unregisters it from the loop.
    if (m_fd >= 0)
        closeDevice();
    // Non-blocking, so handleIo can stop at EAGAIN instead of waiting.
    int fd = ::open(m_devicePath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        DS_LOG(kTag, 10, "Can not open tun device %s %d", m_devicePath, errno);
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // IFF_NO_PI makes each read and write a bare IP packet, which the header offsets used in
    // onReceive and writeOnePkt rely on.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // A descriptor attached to no interface can neither be configured
        // nor read: the open has failed.
        DS_LOG(kTag, 10, "Can not TUNSETIFF %d", errno);
        ::close(fd);
        return false;
    }
    // The kernel writes the chosen name into ifr_name; strnlen bounds it because a name filling
    // IFNAMSIZ has no terminator.
    m_ifName.assign(ifr.ifr_name, static_cast<int>(strnlen(ifr.ifr_name, IFNAMSIZ)));
    // The tunnel carries IPv4 only: before the interface is up, so that it
    // never gets an IPv6 address and the host sends no IPv6 into it.
    const char* step = "";
    // A failure here is only logged; the open still succeeds.
    if (!NetifDisableIpv6(m_ifName.c_str(), &step))
        DS_LOG(kTag, 20, "Can not turn IPv6 off on %s: %s failed, errno %d", m_ifName.c_str(),
               step, errno);
    // m_readFailed is cleared so that a read failure on the new device disconnects again.
    m_fd = fd;
    m_readFailed = false;
    DS_LOG(kTag, 30, "opened tun adapter %08X", static_cast<unsigned>(fd));
    return true;
}

// Fails when the message does not parse, no device is open, or a system step fails; a failed MTU
// report to the VRX does not fail it.
bool AdapterBase::configure(TLVMessage const& msg) {
    AdapterIpConfig cfg;
    if (!ParseAdapterIpConfig(msg, cfg))
        return false;
    if (m_fd < 0) {
        DS_LOG(kTag, 10, "the tun device is not open, cannot configure it");
        return false;
    }
    // The smaller of the two MTUs is set: VRX 1300 against own 1400 gives 1300.
    const unsigned int mtu = getTunMtuToSet(cfg.vrxTunMtu);
    char cip[32], mask[32], gw[32], net[32];
    QxIp4Text(cfg.clientAddr, cip, sizeof cip);
    QxIp4Text(cfg.netmask, mask, sizeof mask);
    QxIp4Text(cfg.gateway, gw, sizeof gw);
    const char* ifname = m_ifName.c_str();

    const char* step = "";
    DS_LOG(kTag, 30, "configuring %s inet %s netmask %s mtu %u", ifname, cip, mask, mtu);
    if (!NetifConfigure(ifname, cfg.clientAddr, cfg.netmask, mtu, &step)) {
        DS_LOG(kTag, 10, "Can not configure %s: %s failed, errno %d", ifname, step, errno);
        return false;
    }
    if (cfg.netmask != 0xffffffffu) {
        QxIp4Text(cfg.clientAddr & cfg.netmask, net, sizeof net);
        DS_LOG(kTag, 30, "deleting route: -net %s netmask %s dev %s", net, mask, ifname);
        if (!NetifDeleteNetRoute(ifname, cfg.clientAddr, cfg.netmask, &step)) {
            DS_LOG(kTag, 10, "Can not delete the route to %s/%s on %s: %s failed, errno %d", net,
                   mask, ifname, step, errno);
            return false;
        }
    }
    DS_LOG(kTag, 30, "cip = %s, mask = %s, gw = %s, domain = %s", cip, mask, gw,
           cfg.domain ? cfg.domain : "(null)");
    // The device joins the event loop only after configuration succeeded; resume() does nothing
    // when it is already registered.
    resume();
    m_clientAddr = cfg.clientAddr;
    // Reports the adapter's own MTU, not the possibly smaller value just set on the interface.
    if (!sendMtuToVrx(getMyTunMtu()))
        DS_LOG(kTag, 20, "the MTU could not be sent to the VRX");
    return true;
}

void AdapterBase::close() {
    DS_LOG(kTag, 30, "closing tun adapter %08X", static_cast<unsigned>(m_fd));
    closeDevice();
}

// Unregisters before closing, so the loop does not keep a closed descriptor; clearing m_clientAddr
// turns the source filter off.
void AdapterBase::closeDevice() {
    suspend();
    m_clientAddr = 0;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void AdapterBase::suspend() {
    DS_LOG(kTag, 40, "unregistering the adapter IO handler");
    if (m_ioHandle.isRegistered())
        m_ioHandle.unregister();
}

void AdapterBase::resume() {
    if (m_fd < 0 || m_ioHandle.isRegistered())
        return;
    m_ioHandle.setHandler(this);
    if (!m_ioHandle.registerFd(m_fd))
        DS_LOG(kTag, 10, "cannot register the tun device with the event loop");
}

// Up to the storage size is accepted. The rest is zeroed so that bytes from a longer earlier
// address cannot remain; a length of 0 leaves the family unset.
bool AdapterBase::setRemoteAddr(const struct sockaddr* addr, int length) {
    if (!addr || length < 0 || length > static_cast<int>(sizeof m_remoteAddr))
        return false;
    memset(&m_remoteAddr, 0, sizeof m_remoteAddr);
    memcpy(&m_remoteAddr, addr, static_cast<size_t>(length));
    return true;
}

bool AdapterBase::updateStats(uint32_t bad, uint32_t readPkts, uint32_t writtenPkts,
                              uint32_t readBytes, uint32_t writtenBytes) {
    // Compares before overwriting, so the result tells whether any of the five counters changed.
    bool changed = bad != m_badPkts || readPkts != m_readPkts || writtenPkts != m_writtenPkts ||
                   readBytes != m_readBytes || writtenBytes != m_writtenBytes;
    m_badPkts = bad;
    m_readPkts = readPkts;
    m_writtenPkts = writtenPkts;
    m_readBytes = readBytes;
    m_writtenBytes = writtenBytes;
    return changed;
}

// ---- the MTU rule

unsigned int AdapterBase::getMyTunMtu() {
    // Without an owner, phys is 0 and the default applies.
    unsigned int phys = m_owner ? m_owner->getMtuToVrx() : 0;
    if (phys >= kMinPhysMtu && phys <= kMaxPhysMtu)
        return phys - kMtuHeadroom;
    DS_LOG(kTag, 30, "PhysMtu(%u) invalid, using (%u)", phys, kDefaultPhysMtu);
    return kDefaultPhysMtu - kMtuHeadroom;
}

unsigned int AdapterBase::getTunMtuToSet(unsigned int vrxMtu) {
    unsigned int own = getMyTunMtu();
    if (vrxMtu == own) {
        DS_LOG(kTag, 50, "VRX and Client MTU values are same : %u", own);
        return own;
    }
    DS_LOG(kTag, 30, "Calculated MTUs differ, VRX(%u) Client (%u)", vrxMtu, own);
    return vrxMtu < own ? vrxMtu : own;
}

// The MTU travels as attribute 2 of group 6 in message 303; false when there is no owner or the
// send fails.
bool AdapterBase::sendMtuToVrx(unsigned int mtu) {
    DS_LOG(kTag, 50, "Sending MTU (%u) to VRX", mtu);
    TLVMessage msg;
    msg.addGroup(kKmpGroupInfo);
    msg.addInt32(kKmpAttrMtu, mtu);
    return m_owner && m_owner->sendKmpMessage(kKmpMsgInfo, msg);
}

// ---- reading

bool AdapterBase::handleIo(DsIoHandle* h) {
    // Any other handle stops the process at once.
    if (h != &m_ioHandle) {
        DS_LOG(kTag, 0, "handleIo called for a handle that is not the adapter's");
        abort();
    }
    GuardScope guard(this);
    // The per-packet lines are below any usual threshold: one check per
    // burst keeps them off the per-packet path. Other users' traffic
    // through the tunnel causes them: a few a second are written.
    const bool detail = DSLogWouldWrite(DSLogGetDefault(), kDetailLevel);
    bool keep = true;
    // i counts only packets actually read; an EINTR retry does not use up the budget.
    for (int i = 0; i < kReadsPerEvent && keep;) {
        ssize_t n = ::read(m_fd, m_readBuf, sizeof m_readBuf);
        if (detail)
            DS_LOG_LIMITED(kTag, kDetailLevel, "reading %d bytes from tun", static_cast<int>(n));
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            // The device has nothing more queued, so the burst ends.
            if (err == EAGAIN || err == EWOULDBLOCK)
                break;
            // Packets gathered so far go out before the failure is reported; the flush may delete
            // the adapter, hence the check.
            flushToCallback();
            if (guard.deleted())
                return false;
            readFailed(err);
            return false;
        }
        // A read of 0 bytes is treated as nothing left to read.
        if (n == 0)
            break;
        ++i;
        // A false result from onReceive ends the burst and is returned to the loop.
        keep = onReceive(static_cast<unsigned>(n), detail);
        // If the adapter was deleted, it returns at once, without the final flush.
        if (guard.deleted())
            return keep;
    }
    // One flush per burst hands over everything onReceive gathered.
    flushToCallback();
    return keep;
}

bool AdapterBase::onReceive(unsigned n, bool detail) {
    unsigned total = 0;
    Ipv4Verdict v = checkReadPacket(m_readBuf, n, &total);
    if (v != kIpv4Ok) {
        ++m_badPkts;
        refuseRead(v, n, total);
        return true;
    }
    // Bytes 12 and 16 of an IPv4 header are the source and destination addresses; 8 and 9 are the
    // TTL and the protocol.
    const uint32_t src = addrAt(m_readBuf + 12), dst = addrAt(m_readBuf + 16);
    if (detail)
        DS_LOG_LIMITED(
            kTag, kDetailLevel,
            "tun read IP packet len:%d, ttl:%d, prot:%d, src:%u.%u.%u.%u, dst:%u.%u.%u.%u",
            static_cast<int>(total), m_readBuf[8], m_readBuf[9], QX_IP4(src), QX_IP4(dst));
    // Once an address is configured, packets from any other source are dropped without counting;
    // before configure() m_clientAddr is 0 and every source passes.
    if (m_clientAddr != 0 && src != m_clientAddr) {
        if (detail)
            DS_LOG_LIMITED(kTag, kDetailLevel,
                           "ignoring IP packet maddr %u.%u.%u.%u from %u.%u.%u.%u to %u.%u.%u.%u",
                           QX_IP4(m_clientAddr), QX_IP4(src), QX_IP4(dst));
        return true;
    }
    // A packet for the remote gateway's own address would loop back into the tunnel; it is
    // dropped, and its log line shares the read-refusal limiter.
    if (m_remoteAddr.ss_family == AF_INET &&
        dst == reinterpret_cast<const struct sockaddr_in*>(&m_remoteAddr)->sin_addr.s_addr) {
        unsigned held;
        if (m_readRefusals.allow(&held)) {
            char text[INET_ADDRSTRLEN];
            DS_LOG(kTag, 20, "Packet to %s looped back", inet_ntop(AF_INET, &dst, text, sizeof text));
            if (held)
                DS_LOG(kTag, 20, "%u similar lines suppressed", held);
        }
        return true;
    }
    // The read count and the byte count (the whole read n) go up only for packets handed on.
    ++m_readPkts;
    m_readBytes += n;
    TLVBuffer packet(m_readBuf, n);
    // The result of receiveFromTun decides whether handleIo keeps reading.
    return receiveFromTun(packet);
}

void AdapterBase::refuseRead(int verdict, unsigned n, unsigned total) {
    unsigned held;
    // Packets that are not IPv4 have their own limiter at level 30, so they do not use up the
    // budget for the other refusals.
    if (verdict == kIpv4NotIpv4) {
        // IPv6 is off on the device; this is whatever still comes.
        if (m_notIpv4.allow(&held))
            DS_LOG(kTag, 30, "dropping a packet from tun that is not IPv4: version %u, %u bytes"
                   " (%u more since the last line)", m_readBuf[0] >> 4, n, held);
        return;
    }
    if (!m_readRefusals.allow(&held))
        return;
    if (verdict == kIpv4TooShort)
        DS_LOG(kTag, 20, "IP Packet too small %d", static_cast<int>(n));
    else
        DS_LOG(kTag, 20, "Bad ip packet len %d - should be %d", static_cast<int>(n),
               static_cast<int>(total));
    if (held)
        DS_LOG(kTag, 20, "%u similar lines suppressed", held);
}

// Each failure is logged; the owner is asked to disconnect only once per opened device.
void AdapterBase::readFailed(int err) {
    DS_LOG(kTag, 10, "Error reading from tun: errno %d, the device is gone", err);
    if (m_readFailed)
        return;
    m_readFailed = true;
    if (m_owner)
        m_owner->disconnect(kQxDisconnectError);
}

// ---- writing

bool AdapterBase::sendToTun(TLVBuffer& packets) {
    // The walk stops at the first failed write or malformed packet; packets before it are already
    // written and counted.
    Ipv4WalkResult r = walkIpv4Packets(packets.data(), packets.size(),
                                       [this](const unsigned char* p, unsigned len) {
                                           if (!writeOnePkt(p, len))
                                               return false;
                                           ++m_writtenPkts;
                                           m_writtenBytes += len;
                                           return true;
                                       });
    if (r.writeFailed)
        return false;  // logged by writeOnePkt
    if (r.verdict != kIpv4Ok) {
        ++m_badPkts;
        // The refusal is reported from the offset of the bad packet to the end of the buffer.
        refuseWrite(r.verdict, packets.data() + r.offset,
                    static_cast<unsigned>(packets.size() - r.offset), r.total);
        return false;
    }
    return true;
}

void AdapterBase::refuseWrite(int verdict, const unsigned char* p, unsigned left,
                              unsigned total) {
    unsigned held;
    if (!m_writeRefusals.allow(&held))
        return;
    // Either the declared length runs past the bytes left, or the declared length itself is too
    // small.
    if (verdict == kIpv4TooShort)
        DS_LOG(kTag, 20, "IP packet len %d too small", static_cast<int>(left));
    else if (verdict == kIpv4NotIpv4)
        DS_LOG(kTag, 20, "Not an IPv4 packet (first byte 0x%02X), %d bytes left", p[0],
               static_cast<int>(left));
    else if (total > left)
        DS_LOG(kTag, 20, "Bad IP packet len %d - should be %d", static_cast<int>(left),
               static_cast<int>(total));
    else
        DS_LOG(kTag, 20, "IP packet len %d too small", static_cast<int>(total));
    if (held)
        DS_LOG(kTag, 20, "%u similar lines suppressed", held);
}

bool AdapterBase::writeOnePkt(const unsigned char* packet, unsigned length) {
    DS_LOG_LIMITED(kTag, kDetailLevel,
                   "tun write IP packet len:%d, ttl:%d, prot:%d, src:%u.%u.%u.%u, dst:%u.%u.%u.%u",
                   static_cast<int>(length), packet[8], packet[9], QX_IP4(addrAt(packet + 12)),
                   QX_IP4(addrAt(packet + 16)));
    ssize_t n;
    // A write is retried only after EINTR.
    do
        n = ::write(m_fd, packet, length);
    while (n < 0 && errno == EINTR);
    // A short write counts as a failure, just like an error.
    if (n >= 0 && static_cast<unsigned>(n) == length)
        return true;
    // A tun takes a whole packet or fails; a device gone or held down
    // fails every packet, so the lines are rate-limited.
    const int err = errno;
    unsigned held;
    if (m_writeErrors.allow(&held)) {
        if (n < 0)
            DS_LOG(kTag, 10, "Error writing to tun %d", err);
        else
            DS_LOG(kTag, 10, "short write to tun: %d of %u bytes", static_cast<int>(n), length);
        DS_LOG(kTag, 10, "writeOnePkt failed!");
        if (held)
            DS_LOG(kTag, 10, "%u similar lines suppressed", held);
    }
    return false;
}

// ---- test hooks

bool AdapterBase::hookSendToTun(char* packet, int length) {
    // The packet is checked, then only its declared total length is written; any trailing bytes
    // are ignored.
    unsigned total = 0;
    if (!packet || length <= 0)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(packet);
    if (checkWritePacket(p, static_cast<size_t>(length), &total) != kIpv4Ok)
        return false;
    return writeOnePkt(p, total);
}

int AdapterBase::hookSendToGw(char* packet, int length) {
    if (!packet || length <= 0)
        return 0;
    // Input longer than the read buffer is cut to its size, then processed as if read from the
    // device, with detail logging on. The result is the byte count taken, or 0 for null or
    // non-positive input.
    const unsigned n = static_cast<unsigned>(length) < kReadBufferSize
                           ? static_cast<unsigned>(length)
                           : kReadBufferSize;
    memcpy(m_readBuf, packet, n);
    GuardScope guard(this);
    onReceive(n, true);
    if (guard.deleted())
        return static_cast<int>(n);
    flushToCallback();
    return static_cast<int>(n);
}

// ---- Adapter

Adapter::Adapter(TunnelOwner* owner) : m_base(new AdapterBase(owner)) {}

// The Adapter owns the AdapterBase it created and deletes it here.
Adapter::~Adapter() { delete m_base; }

// Forwards to the base; without one, it returns false.
bool Adapter::establish() { return m_base ? m_base->establish() : false; }
