// The tunnel's engine and tun device bookkeeping.
#include "ipsec/tunnel.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "foundation/log.h"
#include "ipsec/check.h"
#include "ipsec/qx_engine.h"

// One function-local counter shared by every tunnel. Ids start at 1, and an increment that lands
// on 0 is done again, so 0 is never returned.
IpsecPolicyId IpsecNewPolicyId() {
    static IpsecPolicyId s_last = 0;
    if (++s_last == 0)
        ++s_last;
    return s_last;
}

// Before any setter runs, the remote side is the zero IPv4 address on kKmpDefaultEspPort. The
// local family is AF_INET with a zero address, so hasIpv4LocalAddr is already true.
IpsecTunnel::IpsecTunnel()
    : m_remoteAddr(),
      m_localAddr(),
      m_engine(nullptr),
      m_tun(nullptr),
      m_rekeyCount(0),
      m_ipsecImpl(nullptr),
      m_sslOnly(false) {
    m_remoteAddr.sin_family = AF_INET;
    m_remoteAddr.sin_port = htons(kKmpDefaultEspPort);
    m_localAddr.ss_family = AF_INET;
    DS_LOG("ipsec", 30, "New tunnel being created");
}

// Clears the device's callback only while it still points at this tunnel, so a callback that
// another object installed is left in place.
IpsecTunnel::~IpsecTunnel() {
    if (m_engine) {
        delete m_engine;
        m_engine = nullptr;
    }
    m_ipsecImpl = nullptr;
    if (m_tun && m_tun->getAdapterCallback() == this)
        m_tun->setAdapterCallback(nullptr);
}

void IpsecTunnel::setLocalAddr(const sockaddr_in& addr) {
    setLocalAddr(reinterpret_cast<const sockaddr&>(addr), sizeof addr);
}

// Zeroing first means a short len leaves the rest of the storage zero, and the family stays
// whatever addr carried.
void IpsecTunnel::setLocalAddr(const sockaddr& addr, socklen_t len) {
    IPSEC_CHECK(len <= sizeof m_localAddr);
    std::memset(&m_localAddr, 0, sizeof m_localAddr);
    std::memcpy(&m_localAddr, &addr, len);
}

sockaddr_in IpsecTunnel::localAddr() const {
    IPSEC_CHECK(m_localAddr.ss_family == AF_INET);
    sockaddr_in a;
    std::memcpy(&a, &m_localAddr, sizeof a);
    return a;
}

// The copy is sized by the stored family: 16 bytes for AF_INET, 28 for AF_INET6, and the whole
// storage for any other family.
void IpsecTunnel::getLocalAddr(sockaddr& addr, socklen_t len) const {
    socklen_t need = sizeof(sockaddr_storage);
    if (m_localAddr.ss_family == AF_INET)
        need = sizeof(sockaddr_in);
    else if (m_localAddr.ss_family == AF_INET6)
        need = sizeof(sockaddr_in6);
    IPSEC_CHECK(len >= need);
    std::memcpy(&addr, &m_localAddr, need);
}

void IpsecTunnel::setSslOnlyMode(bool on) {
    m_sslOnly = on;
    if (on)
        internalFallback();
}

bool IpsecTunnel::isInEspMode() const {
    return m_tun && m_engine && m_tun->getAdapterCallback() == m_engine;
}

// The old device loses its callback and the engine loses its device before the switch, so the old
// device routes nowhere. engineHeldTun carries the mode over: an engine that held the old device
// gets the new one, and otherwise the tunnel becomes the new device's callback.
void IpsecTunnel::setTunAdapter(IpsecTunAdapter* tun) {
    if (m_tun)
        m_tun->setAdapterCallback(nullptr);
    bool engineHeldTun = false;
    if (m_engine) {
        engineHeldTun = m_engine->getTunAdapter() != nullptr;
        m_engine->setTunAdapter(nullptr);
    }
    m_tun = tun;
    if (!tun)
        return;
    if (m_engine && engineHeldTun) {
        DS_LOG("ipsec", 50, "Setting Tun Adapter for engine. m_tun=%p!", static_cast<void*>(tun));
        m_engine->setTunAdapter(tun);
    } else {
        DS_LOG("ipsec", 50, "Setting Adapter callback for tun. m_tun=%p!", static_cast<void*>(tun));
        tun->setAdapterCallback(this);
    }
}

// m_ipsecImpl is cleared before the release. releaseEspEngine also makes the tunnel the device's
// callback again, which sends tun packets back to the QXP path.
bool IpsecTunnel::internalFallback() {
    if (m_ipsecImpl) {
        logFallback();
        IpsecImpl* e = m_ipsecImpl;
        m_ipsecImpl = nullptr;
        releaseEspEngine(e);
    }
    return true;
}

// With nothrow new, an allocation failure yields null instead of an exception, and null is what
// the caller gets.
IpsecImpl* IpsecTunnel::createEspEngine(IpsecEngineCallback* callback) {
    IPSEC_CHECK(m_engine == 0);
    m_engine = new (std::nothrow) IpsecQxEngine(callback);
    if (!m_engine)
        DS_LOG("ipsec", 10, "ERROR:Unable to create new engine!");
    return m_engine;
}

void IpsecTunnel::releaseEspEngine(IpsecImpl* e) {
    DS_LOG("ipsec", 50, "Releasing ESP engine %p|%p", static_cast<void*>(m_engine),
           static_cast<void*>(e));
    // An IpsecImpl that this tunnel did not create is not deleted. The device's callback is
    // restored in either case.
    if (e && e == static_cast<IpsecImpl*>(m_engine)) {
        IpsecEngine* engine = m_engine;
        m_engine = nullptr;
        delete engine;
    }
    if (m_tun)
        m_tun->setAdapterCallback(this);
}
