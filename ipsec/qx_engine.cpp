// The user-space ESP engine: SPD and SAD of one entry, the send and
// receive paths, keep-alive checks and the idle and lifetime timers.
#include "ipsec/qx_engine.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/dsio_impl.h"
#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "ipsec/check.h"
#include "ipsec/ipv4_quad.h"
#include "ipsec/udp_socket.h"

// Shared by every engine and counted only by dispatchUdp, for datagrams refused before any engine
// is found; an engine's own drops go to its m_drops instead.
IpsecDispatchDrops IpsecQxEngine::s_dispatchDrops;

// The single SPD entry. params is reset to defaults by addSpdEntry and replaced by each
// addSadEntry, so the send and receive paths always read the parameters of the SAs installed last.
struct IpsecQxEngine::Policy {
    IpsecPolicyId sp;
    IpsecSaParams params;  // of the SAs installed last
    std::vector<IpsecSelector> selectors;
};

namespace {

// Values from the gateway are u32; timers and the keep-alive count are int.
int clampToInt(uint64_t v) {
    // A gateway value of 4294967295 becomes INT_MAX (2147483647) instead of turning negative in a
    // plain cast to int.
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int keepAliveRetries(const IpsecSaParams& p) {
    return clampToInt(p.keepAliveRetries);
}

int idleSeconds(const IpsecSaParams& p) {
    return clampToInt(p.idleSeconds);
}

// The hard end of the SAs. The peer rekeys at the end of the lifetime,
// counted from its own install, which follows ours by half a key-management
// round trip; its new keys come half a round trip later. Both timers count
// whole seconds, so ours may end up to a second before the peer's. The
// grace covers that second and a round trip of up to two seconds, and no
// more: the SAs outlive what the peer agreed to by a few seconds at most.
const uint64_t kRekeyGraceSeconds = 3;

// The sum is formed in uint64_t before clamping, so a lifetime near the u32 maximum cannot wrap; a
// lifetime of 3600 gives a timer of 3603 s.
int lifetimeWithGrace(const IpsecSaParams& p) {
    return clampToInt(p.lifetime + kRekeyGraceSeconds);
}

// Address and port are stored as given, with no byte-order conversion, so callers pass
// network-order values; the log lines apply ntohs to the port.
sockaddr_in inetAddress(uint32_t addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    return a;
}

// The whole inner payload of a keep-alive; receiveFromUdp treats a decapsulated payload of exactly
// this one byte as a keep-alive.
const uint8_t kKeepAlive = 0x00;

}  // namespace

// Pushes the guard on the engine's chain. The destructor pops it only while deleted is false,
// because once the engine's destructor has set the flag, the engine's m_guards must not be
// written.
IpsecQxEngine::LifeGuard::LifeGuard(IpsecQxEngine* e)
    : engine(e), outer(e->m_guards), deleted(false) {
    e->m_guards = this;
}

IpsecQxEngine::LifeGuard::~LifeGuard() {
    if (!deleted)
        engine->m_guards = outer;
}

// m_lastKeepAliveSent starts at INT64_MIN / 2, so the first received keep-alive is echoed and the
// subtraction in receiveFromUdp stays in range.
IpsecQxEngine::IpsecQxEngine(IpsecEngineCallback* callback)
    : IpsecEngine(callback),
      m_socket(nullptr),
      m_peer(inetAddress(0, 0)),
      m_in(nullptr),
      m_out(nullptr),
      m_policy(nullptr),
      m_keepAliveTimer(this),
      m_lifetimeTimer(this),
      m_idleTimer(this),
      m_startNote(this),
      m_lastReceive(0),
      m_lastKeepAliveSent(INT64_MIN / 2),
      m_keepAlivesLeft(0),
      m_drops(),
      m_guards(nullptr) {}

// Every guard still on the stack is marked before the entries go, so a frame whose callback
// deleted the engine returns without touching it.
IpsecQxEngine::~IpsecQxEngine() {
    for (LifeGuard* g = m_guards; g; g = g->outer)
        g->deleted = true;
    removeAllEntries();
}

DsIoTime IpsecQxEngine::now() const {
    return DsIoImpl::get()->currentTime();
}

IpsecPolicyId IpsecQxEngine::policyId() const {
    return m_policy ? m_policy->sp : 0;
}

// Passes the current policy id, which is 0 once the entry is removed.
bool IpsecQxEngine::raise(IpsecEngineEvent event, TLVBuffer& data) {
    return m_callback->handleIpsecEvent(policyId(), event, data);
}

// ---- SPD and SAD

IpsecPolicyId IpsecQxEngine::addSpdEntry(IpsecPolicyId policy, const IpsecSelector* selectors,
                                         size_t count, IpsecSaParams&) {
    // Only one entry is kept: a second addSpdEntry stops the program. The params argument is not
    // read, and the caller's id is returned unchanged.
    IPSEC_CHECK(m_policy == 0);
    m_policy = new Policy();
    m_policy->sp = policy;
    m_policy->params = IpsecSaParams();
    if (selectors && count)
        m_policy->selectors.assign(selectors, selectors + count);
    return policy;
}

// The SAs, the socket reference and the keep-alive check are released before the Policy they read
// is deleted.
bool IpsecQxEngine::removeSpdEntry(IpsecPolicyId policy) {
    IPSEC_CHECK(m_policy);
    IPSEC_CHECK(m_policy->sp == policy);
    removeSadEntry(policy);
    delete m_policy;
    m_policy = nullptr;
    return true;
}

bool IpsecQxEngine::checkSpdEntry(IpsecPolicyId policy) {
    if (m_policy && m_policy->sp == policy)
        return true;
    DS_LOG("dsipsec", 10, "checkSpdEntry failed: m_policy=%p,m_sp=%x", static_cast<void*>(m_policy),
           m_policy ? m_policy->sp : 0);
    return false;
}

// Returns true also when there is no entry.
bool IpsecQxEngine::removeAllEntries() {
    if (m_policy)
        removeSpdEntry(m_policy->sp);
    return true;
}

// When no socket can be had, the old SAs are still removed and false is returned. The engine is
// then left without SAs but with the new params and peer.
bool IpsecQxEngine::addSadEntry(IpsecPolicyId policy, const IpsecSaParams& params, uint32_t spiIn,
                                const uint8_t* keysIn, uint32_t spiOut, const uint8_t* keysOut) {
    IPSEC_CHECK(m_policy);
    IPSEC_CHECK(m_policy->sp == policy);
    m_policy->params = params;
    m_peer = inetAddress(params.remoteAddr, params.remotePort);
    // Taken before the old SAs let go of theirs: a rekey keeps the socket.
    IpsecUdpSocket* sock = IpsecUdpSocket::create(inetAddress(params.localAddr, params.localPort));
    removeSadEntry(policy);
    if (!sock) {
        DS_LOG("dsipsec", 10, "addSaEntry: failed to create a UDP socket");
        return false;
    }
    m_socket = sock;
    m_in = createSA(kIpsecInbound, params, spiIn, keysIn);
    m_out = createSA(kIpsecOutbound, params, spiOut, keysOut);
    const sockaddr_in& local = sock->addr();
    DS_LOG("ipsec", 30, "new ESP tunnel in:0x%08X, out:0x%08X %u.%u.%u.%u:%d -> %u.%u.%u.%u:%d",
           ntohl(spiIn), ntohl(spiOut), IPV4_QUAD(local.sin_addr.s_addr), ntohs(local.sin_port),
           IPV4_QUAD(m_peer.sin_addr.s_addr), ntohs(m_peer.sin_port));
    // The start notification runs handleNotification in a later pass. That sends the first
    // keep-alive, or raises kEventEspReady when retries is 0. A lifetime or idle time of 0 arms no
    // timer.
    m_keepAlivesLeft = keepAliveRetries(params);
    m_startNote.notify();
    if (params.lifetime)
        m_lifetimeTimer.setTimer(lifetimeWithGrace(params));
    if (params.idleSeconds)
        m_idleTimer.setTimer(idleSeconds(params));
    return true;
}

// Each pointer is nulled after release, so a later removeSpdEntry after a teardown is harmless.
// cancelKeepAlive runs after m_out is cleared, so it only stops the check and raises no
// kEventEspReady.
bool IpsecQxEngine::removeSadEntry(IpsecPolicyId policy) {
    IPSEC_CHECK(m_policy);
    IPSEC_CHECK(m_policy->sp == policy);
    if (m_socket) {
        m_socket->close();
        m_socket = nullptr;
    }
    delete m_in;
    m_in = nullptr;
    delete m_out;
    m_out = nullptr;
    cancelKeepAlive();
    return true;
}

// Returns 0 when there is no entry.
uint32_t IpsecQxEngine::checkRekeyBytes() {
    return m_policy ? m_policy->params.rekeyBytes : 0;
}

IpsecQxSA* IpsecQxEngine::createSA(IpsecDirection dir, const IpsecSaParams& params, uint32_t spi,
                                   const uint8_t* keys) {
    return new IpsecQxSA(dir, params, spi, keys, this);
}

// Only AF_INET addresses are taken; any other family leaves the peer unchanged.
bool IpsecQxEngine::updatePeerAddress(const sockaddr_in& peer) {
    if (peer.sin_family != AF_INET)
        return false;
    m_peer = inetAddress(peer.sin_addr.s_addr, peer.sin_port);
    DS_LOG("ipsec", 30, "ESP peer is now %u.%u.%u.%u:%d", IPV4_QUAD(m_peer.sin_addr.s_addr),
           ntohs(m_peer.sin_port));
    return true;
}

// ---- sending

bool IpsecQxEngine::sendViaQxp(TLVBuffer& packet) {
    if (!m_callback) {
        DS_LOG("ipsec", 10, "callback is not set ");
        return false;
    }
    return raise(kEventSendViaQxp, packet);
}

size_t IpsecQxEngine::seal(uint8_t* out, const uint8_t* in, size_t len, size_t outCap) {
    return m_out->encapsulate(out, in, len, outCap);
}

// Without an outbound SA every packet goes over QXP. A TOS is copied from byte 1 of the packet
// only for data packets of at least 2 bytes, and only when copyTos is set.
bool IpsecQxEngine::receiveFromTun(TLVBuffer& packet, bool keepAlive) {
    if (!m_out)
        return sendViaQxp(packet);
    const unsigned len = packet.size();
    m_counters.innerBytesSent += len;
    m_counters.innerBytesSentSinceRekey += len;
    const uint8_t tos = !keepAlive && m_policy->params.copyTos && len >= 2 ? packet.data()[1] : 0;

    // Encapsulated straight from the caller's bytes into a recycled buffer.
    m_sendBuf.resize(0);
    // The buffer gets the socket's room, but seal is limited to kEspBufferSize.
    m_sendBuf.reserve(IpsecUdpSocket::kRoom);
    const size_t n = seal(m_sendBuf.data(), packet.data(), len, IpsecQxSA::kEspBufferSize);
    if (!n)
        return sealRefused(packet, keepAlive);
    m_sendBuf.resize(static_cast<unsigned>(n));
    m_counters.espBytesSent += static_cast<uint32_t>(n);
    ++m_counters.packetsSent;
    // Keep-alives and packets with a non-zero TOS are sent at once, after the queue is flushed.
    // All other packets are queued.
    const bool sent = sendToUdp(m_sendBuf, tos, !keepAlive && !tos);

    // Exhaustion is checked after the send, so the last numbered packet still goes out. The queue
    // is flushed before teardown, which may delete the engine; the return below reads only locals.
    if (m_out->exhausted()) {
        // No sequence number is left to send with: ESP ends here, as at
        // the end of its lifetime.
        DS_LOG("ipsec", 20, "ESP tunnel out of sequence numbers in:0x%08X, out:0x%08X",
               m_in ? m_in->spi() : 0, m_out->spi());
        flush();
        teardown();
    }
    // A tun packet that was lost on the way is not a reason to stop reading.
    return keepAlive ? sent : true;
}

bool IpsecQxEngine::sealRefused(TLVBuffer& packet, bool keepAlive) {
    const size_t len = packet.size();
    // This estimates the ESP size: header, one cipher block, padded plaintext and ICV. Only when
    // the packet or this estimate exceeds the buffer is the packet handed to QXP, after the queued
    // ESP packets are flushed.
    const size_t espLen = IpsecQxSA::kHeaderSize + m_out->cipher().blockSize +
                          m_out->plaintextLength(len) + m_out->digest().icvLength;
    if (len > IpsecQxSA::kEspBufferSize || espLen > IpsecQxSA::kEspBufferSize) {
        ++m_drops.viaQxpTooLarge;
        flush();
        return sendViaQxp(packet);
    }
    ++m_drops.sealFailed;
    DS_LOG_LIMITED("ipsec", 20, "packet of %zu bytes dropped: it could not be encapsulated", len);
    // A dropped data packet still reports true; a dropped keep-alive reports false.
    return !keepAlive;
}

bool IpsecQxEngine::sendToUdp(TLVBuffer& esp, uint8_t tos, bool queue) {
    if (!m_socket) {
        DS_LOG("dsipsec", 10, "UDP socket is not opened");
        return false;
    }
    // A missing peer counts as a lost datagram, so true is returned and the device keeps reading.
    if (!m_peer.sin_addr.s_addr || !m_peer.sin_port) {
        // A gateway-side engine learns its peer from the first valid packet.
        ++m_drops.noPeer;
        DS_LOG_LIMITED("ipsec", 50, "no ESP peer yet, packet dropped");
        return true;
    }
    if (queue) {
        m_socket->queue(esp, m_peer);
        return true;
    }
    // Flushing before sendto keeps the wire order equal to the order of the calls.
    m_socket->flush();
    return m_socket->sendto(esp, m_peer, tos);
}

void IpsecQxEngine::flush() {
    if (m_socket)
        m_socket->flush();
}

bool IpsecQxEngine::sendKeepAlive() {
    TLVBuffer keepAlive(&kKeepAlive, 1);
    // The time is stamped before sending and is read by the echo suppression in receiveFromUdp.
    m_lastKeepAliveSent = now();
    return receiveFromTun(keepAlive, true);
}

// ---- receiving

bool IpsecQxEngine::dispatchUdp(TLVBuffer& datagram, const sockaddr_in& from) {
    if (datagram.size() < IpsecQxSA::kHeaderSize) {
        ++s_dispatchDrops.tooSmall;
        DS_LOG_REFUSED("ipsec", 10, "UDP packet too small %d", static_cast<int>(datagram.size()));
        return false;
    }
    uint32_t spi;
    // The SPI is the first 4 bytes, copied raw and looked up in that byte order. The engine found
    // is the one owning that SA, which need not be this one.
    std::memcpy(&spi, datagram.data(), sizeof spi);
    IpsecSA* sa = IpsecSA::lookupSA(spi);
    IpsecEngine* engine = sa ? sa->tunnel() : nullptr;
    if (!engine) {
        ++s_dispatchDrops.unknownSpi;
        DS_LOG_REFUSED("ipsec", 10, "unknown spi 0x%08X ", spi);
        return false;
    }
    return engine->receiveFromUdp(datagram, sa, from);
}

bool IpsecQxEngine::receiveFromUdp(TLVBuffer& datagram, IpsecSA* sa, const sockaddr_in& from) {
    // Only this engine's current inbound SA is accepted. The counters below also count datagrams
    // that then fail to decapsulate.
    if (!m_in || sa != m_in)
        return false;
    ++m_counters.packetsReceived;
    m_counters.espBytesReceived += datagram.size();
    // Decapsulated straight from the socket's bytes into a recycled buffer.
    m_recvBuf.resize(0);
    m_recvBuf.reserve(IpsecUdpSocket::kRoom);
    const int n = m_in->decapsulate(m_recvBuf.data(), datagram.data(), datagram.size(),
                                    IpsecQxSA::kEspBufferSize);
    if (n < 0) {
        ++m_drops.decryptFailed;
        DS_LOG_REFUSED("ipsec", 10, "Error decrypting packet");
        return false;
    }
    TLVBuffer& inner = m_recvBuf;
    inner.resize(static_cast<unsigned>(n));
    const IpsecSaParams& params = m_policy->params;
    // A peer is learned only on the side whose params name no remote address, and only from a
    // packet that decapsulated.
    if (!params.remoteAddr &&
        (m_peer.sin_addr.s_addr != from.sin_addr.s_addr || m_peer.sin_port != from.sin_port)) {
        m_peer = inetAddress(from.sin_addr.s_addr, from.sin_port);
        DS_LOG("ipsec", 30, "ESP peer is now %u.%u.%u.%u:%d", IPV4_QUAD(m_peer.sin_addr.s_addr),
               ntohs(m_peer.sin_port));
    }
    const bool isKeepAlive = inner.size() == 1 && inner.data()[0] == kKeepAlive;
    // With keep-alive retries configured, received keep-alives are never echoed.
    const bool quiet = params.keepAliveRetries != 0;

    // cancelKeepAlive may raise kEventEspReady, whose callback may delete the engine; the guard
    // lets this return true without touching it.
    LifeGuard guard(this);
    cancelKeepAlive();
    if (guard.deleted)
        return true;
    m_lastReceive = now();

    if (isKeepAlive) {
        if (quiet) {
            DS_LOG_LIMITED("ipsec", 50, "received keep alive packet - ignoring");
            return true;
        }
        // Two engines that both echo would echo each other's echoes for
        // ever: one keep-alive a second is answer enough.
        if (m_lastReceive - m_lastKeepAliveSent < 1) {
            DS_LOG_LIMITED("ipsec", 50, "received keep alive packet - one was sent this second");
            return true;
        }
        DS_LOG_LIMITED("ipsec", 50, "received keep alive packet - sending back");
        return sendKeepAlive();
    }
    m_counters.innerBytesReceived += inner.size();
    m_counters.innerBytesReceivedSinceRekey += inner.size();
    return sendToTun(inner);
}

bool IpsecQxEngine::sendToTun(TLVBuffer& packet) {
    if (!m_tun) {
        ++m_drops.noAdapter;
        DS_LOG_REFUSED("ipsec", 10, "adapter is not created ");
        return false;
    }
    return m_tun->sendToTun(packet);
}

// ---- keep-alives and timers

void IpsecQxEngine::cancelKeepAlive() {
    // The early return makes kEventEspReady fire once per check. The idle timer is re-armed only
    // while outbound SAs exist.
    if (!m_keepAlivesLeft)
        return;
    m_keepAliveTimer.cancel();
    m_keepAlivesLeft = 0;
    if (!m_out)
        return;
    const int idle = idleSeconds(m_policy->params);
    if (idle)
        m_idleTimer.setTimer(idle);
    if (m_callback) {
        TLVBuffer none;
        raise(kEventEspReady, none);
    }
}

bool IpsecQxEngine::handleNotification(DsIoNotification*) {
    if (!m_out)
        return true;
    // The first of R keep-alives goes out at 0 s. The guard covers a teardown inside
    // receiveFromTun that deletes the engine.
    if (m_keepAlivesLeft > 0) {
        LifeGuard guard(this);
        sendKeepAlive();
        if (!guard.deleted && m_keepAlivesLeft > 0)
            m_keepAliveTimer.setTimer(1);
        return true;
    }
    // Retries non-zero and no check running: a packet ended it already.
    if (keepAliveRetries(m_policy->params))
        return true;
    if (!m_callback) {
        DS_LOG("ipsec", 20, "No callback available, can't switch to ESP");
        return true;
    }
    DS_LOG("ipsec", 30, "No keep-alive timeout from server, switching to ESP immediately");
    TLVBuffer none;
    if (!raise(kEventEspReady, none))
        DS_LOG("dsipsec", 10, "handleIpsecEvent failed");
    return true;
}

// With an idle time of 30 and the last packet 12 s ago, the timer is re-armed for 18 s. Otherwise
// a check starts unless one runs already. With retries 0, one keep-alive is sent and the idle
// timer is re-armed; no failure follows.
void IpsecQxEngine::startIdleCheck() {
    const IpsecSaParams& params = m_policy->params;
    const int idle = idleSeconds(params);
    const DsIoTime elapsed = now() - m_lastReceive;
    if (elapsed < idle) {
        m_idleTimer.setTimer(static_cast<int>(idle - elapsed));
        return;
    }
    if (m_keepAlivesLeft)
        return;
    const int retries = keepAliveRetries(params);
    m_keepAlivesLeft = retries;
    LifeGuard guard(this);
    sendKeepAlive();
    if (guard.deleted || !m_out)
        return;
    if (retries) {
        DS_LOG("ipsec", 30, "Restarting keep-alives");
        m_keepAliveTimer.setTimer(1);
    } else {
        DS_LOG("ipsec", 30, "Resetting idle timeout to %d", idle);
        m_idleTimer.setTimer(idle);
    }
}

bool IpsecQxEngine::handleTimer(DsIoTimer* timer) {
    if (timer == &m_idleTimer) {
        if (m_out)
            startIdleCheck();
    } else if (timer == &m_keepAliveTimer) {
        // With R=3 the count is 3 at 0 s. At 1 s it becomes 2 and at 2 s 1, each time sending one
        // keep-alive. At 3 s it reaches 0 and the tunnel is torn down.
        if (m_keepAlivesLeft <= 0)
            return true;
        if (--m_keepAlivesLeft > 0) {
            LifeGuard guard(this);
            sendKeepAlive();
            if (!guard.deleted && m_keepAlivesLeft > 0)
                m_keepAliveTimer.setTimer(1);
            return true;
        }
        DS_LOG("ipsec", 20, "keep alive failed for ESP tunnel in:0x%08X, out:0x%08X",
               m_in ? m_in->spi() : 0, m_out ? m_out->spi() : 0);
        teardown();
    } else if (timer == &m_lifetimeTimer) {
        // Nothing left to expire when the SAs are gone already.
        if (!m_out)
            return true;
        DS_LOG("ipsec", 20, "ESP tunnel expired in:0x%08X, out:0x%08X", m_in ? m_in->spi() : 0,
               m_out->spi());
        teardown();
    }
    return true;
}

void IpsecQxEngine::teardown() {
    // The id is read before removal. The callback is copied to a local because the call may delete
    // the engine, and its result is ignored.
    const IpsecPolicyId policy = policyId();
    if (m_policy)
        removeSadEntry(policy);
    IpsecEngineCallback* callback = m_callback;
    if (!callback)
        return;
    TLVBuffer none;
    // The callback may delete this engine: nothing of it is touched after.
    callback->handleIpsecEvent(policy, kEventEspFailed, none);
}
