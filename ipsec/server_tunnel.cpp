// The gateway-side roles of key management.
#include "ipsec/server_tunnel.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "ipsec/crypto.h"
#include "ipsec/esp_offer.h"
#include "ipsec/qx_engine.h"

namespace {

// Each caller logs with this and then returns false when m_tunnel was never set.
#define NO_TUNNEL(name) DS_LOG("ipsec", 10, "%s called with no m_tunnel", name)

}  // namespace

// ---- IpsecServerKmpHandler

IpsecServerKmpHandler::IpsecServerKmpHandler() : m_tunnel(nullptr), m_keyExchangePending(false) {}

IpsecServerKmpHandler::~IpsecServerKmpHandler() {}

// Keeps the config for later connect and rekey messages, starts the exchange on the connection,
// then sends the connect message.
bool IpsecServerKmpHandler::init(const IpsecTlvMessage& config) {
    if (!m_tunnel) {
        NO_TUNNEL("init");
        return false;
    }
    m_config = config;
    exchange().initiate(&connection());
    return sendConnectMsg();
}

// Appends the SA-info group with our SPI and key material, then sends it as a secret message.
// Afterwards msg is cleared and a buffer built from its packet is wiped.
bool IpsecServerKmpHandler::sendOffer(int type, IpsecTlvMessage& msg) {
    const dskmp_sa_info_t& own = m_tunnel->ownSaInfo();
    msg.addGroup(KMP_GRP_SA_INFO);
    msg.addValue(KMP_SA_SPI, 4, reinterpret_cast<const unsigned char*>(&own.spi));
    msg.addValue(KMP_SA_NONCE, sizeof own.keys, own.keys);
    // Set even when the send fails. Connects and rekeys stay refused until a key-exchange reply or
    // a fallback info message clears it.
    m_keyExchangePending = true;
    const bool sent = sendSecretKmpMsg(type, msg.getPacket());
    TLVBuffer bytes(msg.getPacket());
    msg.clear();
    wipeBuffer(bytes);
    return sent;
}

bool IpsecServerKmpHandler::sendConnectMsg() {
    if (!m_tunnel) {
        NO_TUNNEL("sendConnectMsg");
        return false;
    }
    if (m_keyExchangePending) {
        DS_LOG("ipsec", 10, "Unexpected connect message");
        return false;
    }
    IpsecTlvMessage msg(m_config);
    // An ESP params group means IPsec is offered, so an engine, SPI and keys are prepared first.
    // Without it the tunnel goes SSL-only and sends the config unchanged.
    if (m_config.getGroup(KMP_GRP_ESP_PARAMS)) {
        if (!m_tunnel->startIpsec())
            return false;
        return sendOffer(KMP_MSG_CONNECT, msg);
    }
    m_tunnel->setSslOnlyMode(true);
    m_tunnel->logTransportMode("SSL");
    return sendKmpMsg(KMP_MSG_CONNECT, msg.getPacket());
}

// Refuses while an offer is outstanding or when ESP is not in use. Otherwise it reserves a fresh
// SPI and keys and offers only the ESP params group.
bool IpsecServerKmpHandler::sendKeyExchange() {
    if (!m_tunnel) {
        NO_TUNNEL("sendKeyExchange");
        return false;
    }
    if (m_keyExchangePending) {
        DS_LOG("ipsec", 30, "a key exchange is pending: no rekey");
        return false;
    }
    if (!m_tunnel->ipsecImpl() || !m_config.getGroup(KMP_GRP_ESP_PARAMS)) {
        DS_LOG("ipsec", 20, "no ESP in use: no rekey");
        return false;
    }
    if (!m_tunnel->prepareSaInfo())
        return false;
    IpsecTlvMessage msg;
    msg.copyGroup(m_config, KMP_GRP_ESP_PARAMS);
    return sendOffer(KMP_MSG_KEY_EXCHANGE, msg);
}

bool IpsecServerKmpHandler::receiveKmpMsg(int type, TLVBuffer& payload) {
    dumpKmpMsg(type, payload);
    if (!m_tunnel) {
        NO_TUNNEL("receiveKmpMsg");
        return false;
    }
    // Data messages go straight to the tun adapter without TLV parsing.
    if (type == KMP_MSG_DATA) {
        if (IpsecTunAdapter* tun = m_tunnel->tunAdapter())
            return tun->sendToTun(payload);
        DS_LOG_LIMITED("ipsec", 10, "Unexpected data packet");
        return false;
    }
    // An unknown type aborts the tunnel, while a malformed TLV below is only refused.
    if (type != KMP_MSG_CONNECT && type != KMP_MSG_KEY_EXCHANGE && type != KMP_MSG_INFO) {
        DS_LOG("ipsec", 10, "Invalid message type %d", type);
        m_tunnel->abortTunnel();
        return false;
    }
    IpsecTlvMessage msg;
    if (!msg.setPacket(payload)) {
        DS_LOG("ipsec", 10, "Invalid message");
        return false;
    }
    if (type == KMP_MSG_INFO)
        return serverHandleInfo(msg);
    return serverHandleKeyExchange(msg);
}

// Connect replies and rekey replies share this path. The pending flag is cleared before
// validation, so a malformed reply also ends the exchange and releases our reserved SPI.
bool IpsecServerKmpHandler::serverHandleKeyExchange(const IpsecTlvMessage& msg) {
    if (!m_tunnel->ipsecImpl() || !m_keyExchangePending) {
        DS_LOG("ipsec", 10, "unexpected key exchange");
        return false;
    }
    m_keyExchangePending = false;
    const TLVAttr* spi = msg.firstValue(KMP_GRP_SA_INFO, KMP_SA_SPI);
    const TLVAttr* nonce = msg.firstValue(KMP_GRP_SA_INFO, KMP_SA_NONCE);
    if (!spi || msg.getLength(spi) != 4 || !nonce) {
        DS_LOG("ipsec", 10, "Invalid message");
        m_tunnel->releaseOwnSpi();
        return false;
    }
    // The nonce must be exactly kKmpMaxKeyMaterial bytes, the size copied into keys below.
    if (msg.getLength(nonce) != kKmpMaxKeyMaterial) {
        DS_LOG("ipsec", 10, "Invalid nonce length: %d", static_cast<int>(msg.getLength(nonce)));
        m_tunnel->releaseOwnSpi();
        return false;
    }
    uint32_t peerSpi = 0;
    msg.getValue(spi, reinterpret_cast<unsigned char*>(&peerSpi), 4);
    uint8_t keys[kKmpMaxKeyMaterial];
    msg.getValue(nonce, keys, sizeof keys);
    m_tunnel->setPeerSaInfo(peerSpi, keys);
    OPENSSL_cleanse(keys, sizeof keys);
    // On failure, installSas has already released our SPI; the tunnel is then aborted.
    if (!m_tunnel->installSas(m_config)) {
        m_tunnel->abortTunnel();
        return false;
    }
    return true;
}

// A mode value wins over an MTU in the same message. kModeQxp falls back to SSL and clears the
// pending offer, and any other mode switches to ESP. A message with neither returns false.
bool IpsecServerKmpHandler::serverHandleInfo(const IpsecTlvMessage& msg) {
    if (!msg.getGroup(KMP_GRP_INFO))
        return false;
    unsigned char mode = 0;
    if (msg.getInt8(KMP_GRP_INFO, KMP_INFO_MODE, mode)) {
        if (mode == kModeQxp) {
            m_keyExchangePending = false;
            m_tunnel->serverHandleFallback();
            return true;
        }
        return m_tunnel->serverHandleSwitchEsp();
    }
    unsigned int mtu = 0;
    if (msg.getInt32(KMP_GRP_INFO, KMP_INFO_MTU, mtu)) {
        m_tunnel->serverHandleMTU(static_cast<int>(mtu));
        return true;
    }
    return false;
}

// ---- IpsecServerTunnel

IpsecServerTunnel::IpsecServerTunnel(bool kernelIpsec)
    : m_kernelIpsec(kernelIpsec),
      m_rekeyTimer(this),
      m_bytesTimer(this),
      m_own(),
      m_peer(),
      m_prevOwnSpi(0),
      m_installedSpi(0),
      m_policy(IpsecNewPolicyId()),
      m_outputPolicy(IpsecNewPolicyId()),
      m_spdAdded(false),
      m_params() {}

// Any SPI still reserved is returned before the keys are wiped.
IpsecServerTunnel::~IpsecServerTunnel() {
    releaseOwnSpi();
    wipeSaInfo();
}

void IpsecServerTunnel::wipeSaInfo() {
    OPENSSL_cleanse(&m_own, sizeof m_own);
    OPENSSL_cleanse(&m_peer, sizeof m_peer);
}

// An m_own.spi of 0 means nothing is reserved. The SPI goes back to the engine if there is one,
// else to the SA table. Zeroing it makes repeated calls no-ops.
void IpsecServerTunnel::releaseOwnSpi() {
    if (!m_own.spi)
        return;
    if (m_ipsecImpl)
        m_ipsecImpl->releaseSpi(m_own.spi);
    else
        IpsecSA::deallocateSpi(m_own.spi);
    m_own.spi = 0;
}

// The SPI is returned through m_ipsecImpl before the base class handles the engine. m_spdAdded is
// cleared so that a later engine gets its SPD entry added again.
void IpsecServerTunnel::releaseEspEngine(IpsecImpl* e) {
    releaseOwnSpi();
    m_spdAdded = false;
    IpsecTunnel::releaseEspEngine(e);
}

bool IpsecServerTunnel::rekeyTimerArmed() const {
    return m_rekeyTimer.isArmed();
}

// The engine is created only once, but each call reserves a new SPI and keys. A failure aborts the
// tunnel.
bool IpsecServerTunnel::startIpsec() {
    if (!m_ipsecImpl) {
        m_ipsecImpl = createEspEngine(this);
        if (!m_ipsecImpl) {
            DS_LOG("ipsec", 10, "Failed to allocate an IPSEC Engine");
            abortTunnel();
            return false;
        }
    }
    return prepareSaInfo();
}

bool IpsecServerTunnel::prepareSaInfo() {
    m_prevOwnSpi = m_installedSpi;
    releaseOwnSpi();  // an answer never came for the last one
    const uint32_t spi = m_ipsecImpl ? m_ipsecImpl->reserveSpi(nullptr) : 0;
    if (!spi || !g_cryptoRandom.getBytes(m_own.keys, sizeof m_own.keys)) {
        if (spi)
            m_ipsecImpl->releaseSpi(spi);
        DS_LOG("ipsec", 10, "Failed to allocate an SPI");
        abortTunnel();
        return false;
    }
    m_own.spi = spi;
    return true;
}

void IpsecServerTunnel::setPeerSaInfo(uint32_t spi, const uint8_t* keys) {
    m_peer.spi = spi;
    std::memcpy(m_peer.keys, keys, sizeof m_peer.keys);
}

// Builds parameters from the defaults, our addresses and the accepted offer, then installs through
// the kernel or user-space path. On success it marks the SPI as installed, wipes both key sets and
// arms the timers; any failure releases our SPI.
bool IpsecServerTunnel::installSas(const IpsecTlvMessage& config) {
    IpsecSaParams p;
    IpsecDefaultSaParams(p);
    if (hasIpv4LocalAddr())
        p.localAddr = localAddr().sin_addr.s_addr;
    p.remoteAddr = m_remoteAddr.sin_addr.s_addr;
    p.remotePort = m_remoteAddr.sin_port;
    // This is the default ESP port, which IpsecReadEspOffer may replace; the result becomes the
    // local port.
    uint16_t port = htons(kKmpDefaultEspPort);
    const char* why = "";
    if (!IpsecReadEspOffer(config, p, &port, &why)) {
        DS_LOG("ipsec", 10, "ESP parameters refused: %s", why);
        releaseOwnSpi();
        return false;
    }
    p.localPort = port;
    DS_LOG("ipsec", 50, "Server Auth Type = %d", p.hmacId);
    DS_LOG("ipsec", 50, "Server Compression Type = %d", p.comprId);
    // The gateway answers the client's keep-alives and sends none.
    p.keepAliveRetries = 0;

    const bool ok = m_kernelIpsec ? handleKeyExchangePfkey(p) : installUserSpace(p);
    if (!ok) {
        releaseOwnSpi();
        OPENSSL_cleanse(&m_peer, sizeof m_peer);
        return false;
    }
    m_params = p;
    ++m_rekeyCount;
    m_installedSpi = m_own.spi;
    // Moved into m_installedSpi, so a later releaseOwnSpi no longer returns the SPI the live SAs
    // use.
    m_own.spi = 0;
    m_peer.spi = 0;
    wipeSaInfo();
    logKeyExchange();
    DS_LOG("ipsec", 30, "Rekey timer started. timeout=%d secs", static_cast<int>(p.rekeyInterval));
    // setTimer takes an int, so an interval such as 0x80000000 is clamped to 0x7fffffff instead of
    // turning negative.
    m_rekeyTimer.setTimer(p.rekeyInterval > 0x7fffffffu ? 0x7fffffff
                                                        : static_cast<int>(p.rekeyInterval));
    // The byte check runs once a second, and only when a byte limit is set and an engine exists.
    if (p.rekeyBytes && m_engine)
        m_bytesTimer.setTimer(1);
    else
        m_bytesTimer.cancel();
    return true;
}

// Adds the catch-all SPD entry once per engine, then the SA pair.
bool IpsecServerTunnel::installUserSpace(IpsecSaParams& p) {
    if (!m_spdAdded) {
        const IpsecSelector any{};
        if (!m_ipsecImpl->addSpdEntry(m_policy, &any, 1, p)) {
            DS_LOG("ipsec", 10, "addSpdEntry failed");
            return false;
        }
        m_spdAdded = true;
    }
    // A peer learned from packets stays the peer across a rekey (the new
    // SAs would otherwise send nothing until the client's next packet).
    sockaddr_in learned = {};
    // A zero remote address means the peer is learned from packets. The qx engine's learned
    // address is read before addSadEntry and passed back to the engine after it.
    if (!p.remoteAddr) {
        if (auto* qx = dynamic_cast<IpsecQxEngine*>(m_engine))
            learned = qx->peerAddress();
    }
    if (!m_ipsecImpl->addSadEntry(m_policy, p, m_own.spi, m_own.keys, m_peer.spi, m_peer.keys)) {
        DS_LOG("ipsec", 10, "addSadEntry failed");
        return false;
    }
    // Only a learned peer with both an address and a port is passed on.
    if (learned.sin_addr.s_addr && learned.sin_port && m_engine)
        m_engine->updatePeerAddress(learned);
    return true;
}

// Rekeys once the inner bytes sent plus received since the last rekey exceed the engine's limit,
// and returns true only then. The sum is 64-bit because two counters near 0xFFFFFFFF would wrap in
// 32 bits.
bool IpsecServerTunnel::checkRekeyBytes() {
    if (!m_engine)
        return false;
    const uint32_t limit = m_engine->checkRekeyBytes();
    if (!limit)
        return false;
    const IpsecEngineCounters& c = m_engine->counters();
    const uint64_t carried = static_cast<uint64_t>(c.innerBytesSentSinceRekey) +
                             static_cast<uint64_t>(c.innerBytesReceivedSinceRekey);
    if (carried <= limit)
        return false;
    m_engine->resetRekeyCounters();
    rekey();
    return true;
}

// Every timer is reported as handled.
bool IpsecServerTunnel::handleTimer(DsIoTimer* timer) {
    if (timer == &m_rekeyTimer) {
        DS_LOG("ipsec", 30, "Rekey Callback");
        rekey();
        return true;
    }
    if (timer == &m_bytesTimer) {
        // Re-armed first: rekey() may end up releasing the engine.
        if (m_engine && m_engine->checkRekeyBytes())
            m_bytesTimer.setTimer(1);
        checkRekeyBytes();
    }
    return true;
}

// Both timers are stopped after the fallback, so no ESP rekey is offered in SSL-only mode.
void IpsecServerTunnel::serverHandleFallback() {
    internalFallback();
    m_rekeyTimer.cancel();
    m_bytesTimer.cancel();
    setSslOnlyMode(true);
}

// Needs an engine and a tun device. It hands the tun adapter to m_engine, and the kernel variant
// also adds the output SPD entry.
bool IpsecServerTunnel::serverHandleSwitchEsp() {
    if (!m_ipsecImpl || !m_tun) {
        DS_LOG("ipsec", 10, "serverHandleSwitchEsp called without an engine or a tun device");
        return false;
    }
    DS_LOG("ipsec", 30, "switching to ESP mode");
    logTransportMode("ESP");
    if (m_engine)
        m_engine->setTunAdapter(m_tun);
    if (m_kernelIpsec)
        return addOutputSpdEntry();
    return true;
}

// The buffer must start with a raw sockaddr_in whose family is AF_INET and whose address and port
// are both nonzero.
bool IpsecServerTunnel::handleNewMapping(const TLVBuffer& buffer) {
    if (buffer.size() < sizeof(sockaddr_in)) {
        DS_LOG("ipsec", 10, "New mapping packet is too short: %d", static_cast<int>(buffer.size()));
        return false;
    }
    sockaddr_in peer;
    std::memcpy(&peer, buffer.data(), sizeof peer);
    if (peer.sin_family != AF_INET || !peer.sin_addr.s_addr || !peer.sin_port) {
        DS_LOG("ipsec", 10, "New mapping packet holds no IPv4 address and port");
        return false;
    }
    setRemoteAddr(peer);
    // Only where datagrams go changes: re-installing the SAs would restart
    // their sequence numbers under the same keys.
    if (m_engine && !m_engine->updatePeerAddress(peer)) {
        // If the engine refuses the new peer, the tunnel is aborted.
        abortTunnel();
        return false;
    }
    return true;
}

// ---- kernel-IPsec variant

bool IpsecServerTunnel::addSpdEntries() {
    if (!m_tun || !m_ipsecImpl || !hasIpv4LocalAddr()) {
        DS_LOG("ipsec", 10, "addSpdEntries called with invalid init variables");
        return false;
    }
    IpsecSelector s{};
    // Without a tun adapter on the engine, the selector is narrowed to packets for our local IPv4
    // address (mask all ones). Otherwise it matches any destination.
    if (!(m_engine && m_engine->getTunAdapter())) {
        s.dstAddr = localAddr().sin_addr.s_addr;
        s.dstMask = 0xffffffffu;
    }
    s.ifIndex = static_cast<uint32_t>(m_tun->getInterfaceIndex());
    s.flags = 1;
    if (!m_ipsecImpl->addSpdEntry(m_policy, &s, 1, m_params)) {
        DS_LOG("ipsec", 10, "addSpdEntry failed");
        return false;
    }
    m_spdAdded = true;
    return true;
}

bool IpsecServerTunnel::addOutputSpdEntry() {
    if (!m_ipsecImpl) {
        DS_LOG("ipsec", 10, "addOutputSpdEntry called with no m_ipsecImpl");
        return false;
    }
    IpsecSelector s{};
    s.ifIndex = m_tun ? static_cast<uint32_t>(m_tun->getInterfaceIndex()) : 0;
    s.flags = 1;
    if (!m_ipsecImpl->addSpdEntry(m_outputPolicy, &s, 1, m_params)) {
        DS_LOG("ipsec", 10, "addSpdEntry failed");
        return false;
    }
    return true;
}

// m_params is stored first because addSpdEntries reads it. The SPD entries are added on the first
// install, or whenever p.flags is set.
bool IpsecServerTunnel::handleKeyExchangePfkey(IpsecSaParams& p) {
    p.keepAliveRetries = 0;
    m_params = p;
    if ((!m_spdAdded || p.flags) && !addSpdEntries())
        return false;
    if (!m_ipsecImpl->addSadEntry(m_policy, p, m_own.spi, m_own.keys, m_peer.spi, m_peer.keys)) {
        DS_LOG("ipsec", 10, "addSadEntry failed");
        return false;
    }
    return true;
}

// Installs an SA pair from the given keys and counts a rekey, without touching the timers or the
// reserved SPIs.
bool IpsecServerTunnel::handleKeyExchangeIke(const IpsecSaParams& params,
                                             const IpsecSaParamKeys& keys) {
    if (!m_ipsecImpl) {
        DS_LOG("ipsec", 10, "handleKeyExchangeIke called with no m_ipsecImpl");
        return false;
    }
    if (!m_ipsecImpl->addSadEntry(m_policy, params, keys)) {
        DS_LOG("ipsec", 10, "addSadEntry failed");
        return false;
    }
    ++m_rekeyCount;
    return true;
}
