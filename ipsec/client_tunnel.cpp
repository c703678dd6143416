// The client's key management: connect and key-exchange messages, SA
// set-up, engine events and mode switches.
#include "ipsec/client_tunnel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "ipsec/crypto.h"
#include "ipsec/esp_offer.h"

namespace {

// Key material copied out of a message into a buffer that is wiped when it
// goes out of scope.
struct KeyBytes {
    // Sized for the largest nonce that spiReserved accepts. OPENSSL_cleanse in the destructor
    // wipes it on every return path.
    uint8_t bytes[kKmpMaxKeyMaterial];
    ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The include routes of group 3 as SPD selectors (destination only), in
// message order, at most kKmpMaxSelectors; values that are not 8 bytes
// are skipped.
std::vector<IpsecSelector> selectorsOf(const IpsecTlvMessage& msg) {
    std::vector<IpsecSelector> out;
    const TLVGroup* g = msg.getGroup(CFG_GRP_ROUTES);
    for (const TLVAttr* a = msg.firstValue(g, CFG_ROUTES_INCLUDE);
         a && out.size() < kKmpMaxSelectors; a = msg.nextValue(g, a, CFG_ROUTES_INCLUDE)) {
        uint8_t v[8];
        if (msg.getLength(a) != sizeof v) {
            DS_LOG("ipsec", 20, "include route of %u bytes skipped", msg.getLength(a));
            continue;
        }
        msg.getValue(a, v, sizeof v);
        IpsecSelector s{};
        // The first 4 bytes are the destination address and the next 4 bytes its mask, copied byte
        // for byte as the message holds them.
        std::memcpy(&s.dstAddr, v, 4);
        std::memcpy(&s.dstMask, v + 4, 4);
        out.push_back(s);
    }
    return out;
}

// True only when the first value of attr in group exists and is exactly 4 bytes long.
bool hasFourBytes(const IpsecTlvMessage& msg, unsigned short group, unsigned short attr) {
    const TLVAttr* a = msg.firstValue(group, attr);
    return a && msg.getLength(a) == 4;
}

}  // namespace

// The policy id is taken once and kept for the tunnel's life, so every SPD entry this tunnel
// installs uses the same id.
IpsecClientTunnel::IpsecClientTunnel()
    : m_params(), m_policy(IpsecNewPolicyId()), m_lastSwitchSent(false) {}

IpsecClientTunnel::~IpsecClientTunnel() {}

void IpsecClientTunnel::logFallback() {
    DS_LOG("ipsec", 30, "Switching to QXP mode");
}

bool IpsecClientTunnel::receiveFromTun(TLVBuffer& packet, bool keepAlive) {
    return IpsecKmpHandler::receiveFromTun(packet, keepAlive);
}

bool IpsecClientTunnel::sendSwitchMode(QxMode mode) {
    IpsecTlvMessage msg;
    msg.addGroup(KMP_GRP_INFO);
    msg.addInt8(KMP_INFO_MODE, static_cast<unsigned char>(mode));
    return sendKmpMsg(KMP_MSG_INFO, msg.getPacket());
}

bool IpsecClientTunnel::sendMtuReport(uint32_t mtu) {
    IpsecTlvMessage msg;
    msg.addGroup(KMP_GRP_INFO);
    msg.addInt32(KMP_INFO_MTU, mtu);
    return sendKmpMsg(KMP_MSG_INFO, msg.getPacket());
}

// The engine pointer is cleared before releaseEspEngine runs, so m_ipsecImpl never names an engine
// that is being released.
void IpsecClientTunnel::clientHandleDisconnect() {
    exchange().terminate();
    stopDispatch();
    IpsecImpl* e = m_ipsecImpl;
    m_ipsecImpl = nullptr;
    releaseEspEngine(e);
}

// ---- receiving

bool IpsecClientTunnel::receiveKmpMsg(int type, TLVBuffer& payload) {
    dumpKmpMsg(type, payload);
    // Data messages skip TLV parsing and go straight to the tun device when one is attached.
    // Without one, the packet is dropped with a rate-limited log.
    if (type == KMP_MSG_DATA) {
        if (m_tun)
            return m_tun->sendToTun(payload);
        DS_LOG_LIMITED("ipsec", 10, "Unexpected data packet");
        return false;
    }
    IpsecTlvMessage msg;
    if (!msg.setPacket(payload)) {
        DS_LOG("ipsec", 10, "invalid kmp message %d", type);
        return false;
    }
    switch (type) {
    case KMP_MSG_CONNECT:
        return clientHandleConnect(msg);
    case KMP_MSG_KEY_EXCHANGE:
        return clientHandleKeyExchange(msg);
    default:
        DS_LOG("ipsec", 10, "Invalid message type %d", type);
        return false;
    }
}

bool IpsecClientTunnel::clientHandleConnect(const IpsecTlvMessage& msg) {
    IpsecTunAdapter* tun = nullptr;
    if (!handleConfig(msg, &tun)) {
        DS_LOG("ipsec", 10, "handleConfig failed");
        return false;
    }
    // A second connect without a reconnect: the old engine goes first, the
    // offer is then taken as new.
    if (m_ipsecImpl) {
        DS_LOG("ipsec", 30, "connect message while an ESP engine exists: releasing it");
        internalFallback();
    }
    // ok carries the result of the 303 or of the key exchange. The branch with no SA group sends
    // nothing here and leaves ok true.
    bool ok = true;
    if (m_sslOnly) {
        DS_LOG("ipsec", 30, "ESP is disabled on the client - switching to QXP");
        ok = sendSwitchMode(kModeQxp);
    } else if (msg.getGroup(KMP_GRP_SA_INFO)) {
        m_ipsecImpl = createEspEngine(this);
        // Without an engine, the offer is declined at once with no SPI to give back.
        Kx r = m_ipsecImpl ? keyExchange(msg) : decline(0);
        // Any refusal of the offer ends ESP, so that the gateway is told and
        // nothing half set up is left behind.
        if (r == Kx::kRefused)
            r = decline(0);
        ok = kxResult(r);
    } else {
        internalFallback();
    }
    // Attached in every case: a configured tunnel always carries packets.
    setTunAdapter(tun);
    return ok;
}

bool IpsecClientTunnel::clientHandleKeyExchange(const IpsecTlvMessage& msg) {
    return kxResult(keyExchange(msg));
}

bool IpsecClientTunnel::clientHandleSPIReserved(const IpsecTlvMessage& msg, uint32_t spi) {
    return kxResult(spiReserved(msg, spi));
}

// A decline counts as handled only when its 303 went out. kSendFailed and kRefused are failures.
bool IpsecClientTunnel::kxResult(Kx r) const {
    switch (r) {
    case Kx::kDone:
        return true;
    case Kx::kDeclined:
        return m_lastSwitchSent;
    default:
        return false;
    }
}

IpsecClientTunnel::Kx IpsecClientTunnel::keyExchange(const IpsecTlvMessage& msg) {
    if (!m_ipsecImpl) {
        DS_LOG("ipsec", 10, "unexpected key exchange");
        return Kx::kRefused;
    }
    if (!msg.getGroup(KMP_GRP_SA_INFO)) {
        DS_LOG("ipsec", 10, "Invalid message");
        return Kx::kRefused;
    }
    // errno is cleared so that EINPROGRESS with a zero SPI is known to come from this reserveSpi
    // call. The exchange then resumes in kEventSpiReserved, whose data carries this message.
    errno = 0;
    const uint32_t spi = m_ipsecImpl->reserveSpi(&msg);
    if (!spi) {
        if (errno == EINPROGRESS)
            return Kx::kDone;  // continued by kEventSpiReserved
        DS_LOG("ipsec", 10, "no SPI could be reserved");
        return decline(0);
    }
    return spiReserved(msg, spi);
}

IpsecClientTunnel::Kx IpsecClientTunnel::spiReserved(const IpsecTlvMessage& msg, uint32_t spi) {
    const TLVAttr* nonce = msg.firstValue(KMP_GRP_SA_INFO, KMP_SA_NONCE);
    if (!nonce) {
        DS_LOG("ipsec", 10, "Invalid message");
        m_ipsecImpl->releaseSpi(spi);
        return Kx::kRefused;
    }
    // The nonce's length also fixes the length of our own random key material, so our reply's
    // nonce is as long as the gateway's. A nonce longer than KeyBytes is refused before any copy.
    const unsigned int n = msg.getLength(nonce);
    if (n > kKmpMaxKeyMaterial) {
        DS_LOG("ipsec", 10, "Invalid nonce length: %d", static_cast<int>(n));
        m_ipsecImpl->releaseSpi(spi);
        return Kx::kRefused;
    }
    KeyBytes own;
    // From here on, a failure ends ESP for the session through decline, which also gives the SPI
    // back.
    if (!g_cryptoRandom.getBytes(own.bytes, n)) {
        DS_LOG("ipsec", 10, "no random bytes for the key material");
        return decline(spi);
    }
    if (!setupIpsecTunnel(msg, spi, own.bytes, n))
        return decline(spi);

    // The reply carries our inbound SPI as the same 4 bytes the engine returned, and our key
    // material as the nonce.
    IpsecTlvMessage reply;
    reply.addGroup(KMP_GRP_SA_INFO);
    reply.addValue(KMP_SA_SPI, 4, reinterpret_cast<const unsigned char*>(&spi));
    reply.addValue(KMP_SA_NONCE, n, own.bytes);
    const bool sent = sendSecretKmpMsg(KMP_MSG_KEY_EXCHANGE, reply.getPacket());
    TLVBuffer bytes(reply.getPacket());
    reply.clear();
    wipeBuffer(bytes);
    return sent ? Kx::kDone : Kx::kSendFailed;
}

// The SPI goes back to the engine before setSslOnlyMode releases it. The 303's result is stored
// for kxResult, which reports a decline as success only when this send succeeded.
IpsecClientTunnel::Kx IpsecClientTunnel::decline(uint32_t reservedSpi) {
    if (reservedSpi && m_ipsecImpl)
        m_ipsecImpl->releaseSpi(reservedSpi);
    setSslOnlyMode(true);  // releases the engine, "Switching to QXP mode"
    m_lastSwitchSent = sendSwitchMode(kModeQxp);
    return Kx::kDeclined;
}

// ---- SA set-up

bool IpsecClientTunnel::prepareIpsecSaParams(const IpsecTlvMessage& msg) {
    // The parameters restart from defaults each time, so nothing from an earlier set-up carries
    // into this one.
    IpsecDefaultSaParams(m_params);
    if (!hasIpv4LocalAddr()) {
        DS_LOG("ipsec", 10, "the QXP connection's local address is not IPv4: ESP declined");
        return false;
    }
    m_params.localAddr = localAddr().sin_addr.s_addr;
    m_params.remoteAddr = m_remoteAddr.sin_addr.s_addr;
    m_params.localPort = 0;
    // The port starts as the QXP connection's port, in network order as sin_port stores it, and
    // the ESP offer may replace it.
    uint16_t port = m_remoteAddr.sin_port;
    const char* why = "";
    if (!IpsecReadEspOffer(msg, m_params, &port, &why)) {
        DS_LOG("ipsec", 10, "ESP offer declined: %s", why);
        return false;
    }
    m_params.remotePort = port;
    DS_LOG("ipsec", 50, "Client Auth Type = %d", m_params.hmacId);
    if (!m_params.remoteAddr || !m_params.remotePort) {
        DS_LOG("ipsec", 10, "ESP offer declined: no IPv4 address and port of the ESP peer");
        return false;
    }
    return true;
}

bool IpsecClientTunnel::setupIpsecTunnel(const IpsecTlvMessage& msg, uint32_t spiIn,
                                         const uint8_t* keysIn, size_t keyLength) {
    if (!prepareIpsecSaParams(msg))
        return false;
    // The gateway's SPI must be 4 bytes and its nonce exactly as long as our key material, because
    // they become the outbound SA's SPI and keys.
    const TLVAttr* spiAttr = msg.firstValue(KMP_GRP_SA_INFO, KMP_SA_SPI);
    const TLVAttr* nonce = msg.firstValue(KMP_GRP_SA_INFO, KMP_SA_NONCE);
    if (!spiAttr || msg.getLength(spiAttr) != 4 || !nonce || msg.getLength(nonce) != keyLength) {
        DS_LOG("ipsec", 10, "Invalid message");
        return false;
    }
    // Checked before any SPD or SAD change, so key material that is too short leaves the engine
    // untouched.
    if (!IpsecKeyMaterialCovers(m_params, static_cast<uint32_t>(keyLength))) {
        DS_LOG("ipsec", 10, "key material of %zu bytes is too short for the ESP parameters",
               keyLength);
        return false;
    }
    uint32_t spiOut = 0;
    msg.getValue(spiAttr, reinterpret_cast<unsigned char*>(&spiOut), 4);
    KeyBytes peer;
    msg.getValue(nonce, peer.bytes, static_cast<unsigned int>(keyLength));

    // Only a message with the IP group replaces the SPD: all entries are removed and one policy is
    // added with up to kKmpMaxSelectors include routes. A message without that group relies on the
    // existing entry, which checkSpdEntry confirms.
    if (msg.getGroup(CFG_GRP_IP)) {
        if (!hasFourBytes(msg, CFG_GRP_IP, CFG_IP_ADDR) ||
            !hasFourBytes(msg, CFG_GRP_IP, CFG_IP_NETMASK)) {
            DS_LOG("ipsec", 10, "Invalid message");
            return false;
        }
        const std::vector<IpsecSelector> selectors = selectorsOf(msg);
        m_ipsecImpl->removeAllEntries();
        if (!m_ipsecImpl->addSpdEntry(m_policy, selectors.data(), selectors.size(), m_params)) {
            DS_LOG("ipsec", 10, "addSpdEntry failed");
            return false;
        }
    }
    if (!m_ipsecImpl->checkSpdEntry(m_policy)) {
        DS_LOG("ipsec", 10, "addSpdEntry didnt happen. rekey_count=%d",
               static_cast<int>(m_rekeyCount));
        return false;
    }
    if (!m_ipsecImpl->addSadEntry(m_policy, m_params, spiIn, keysIn, spiOut, peer.bytes)) {
        DS_LOG("ipsec", 10, "addSadEntry failed");
        return false;
    }
    // Counts successful SA installations; the checkSpdEntry failure log reports this count.
    ++m_rekeyCount;
    return true;
}

// ---- engine events

bool IpsecClientTunnel::handleIpsecEvent(uint32_t, IpsecEngineEvent event, TLVBuffer& data) {
    switch (event) {
    case kEventSendViaQxp:
        return sendKmpMsg(KMP_MSG_DATA, data);
    // Failed ESP falls back to QXP and tells the gateway with 303 mode 0; the result is that
    // send's result.
    case kEventEspFailed:
        internalFallback();
        return sendSwitchMode(kModeQxp);
    case kEventEspReady:
        if (!m_engine || m_engine->getTunAdapter())
            return true;  // a check after a rekey or an idle period
        if (!m_tun)
            return true;  // not attached yet: nothing to move
        // The engine takes the tun device only on a ready event where it has none, and the gateway
        // is then told of ESP mode with a 303.
        m_engine->setTunAdapter(m_tun);
        return sendSwitchMode(kModeEsp);
    case kEventSpiReserved: {
        // u32 SPI (as on the wire), u32 length L, L bytes of the message
        // that asked for the SPI.
        if (data.size() < 8)
            return false;
        uint32_t spi, len;
        std::memcpy(&spi, data.data(), 4);
        std::memcpy(&len, data.data() + 4, 4);
        // The check comes after the size test, so size minus 8 cannot wrap, and the message stays
        // inside the buffer. For example, a size of 20 allows len up to 12.
        if (len > data.size() - 8)
            return false;
        IpsecTlvMessage msg;
        // m_ipsecImpl is checked because a disconnect may have released the engine while the
        // reservation was pending.
        if (!msg.setPacket(TLVBuffer(data.data() + 8, len)) || !m_ipsecImpl) {
            DS_LOG("ipsec", 10, "unexpected key exchange");
            return false;
        }
        return clientHandleSPIReserved(msg, spi);
    }
    default:
        return true;
    }
}
