// The engine base: tun device, callback and counters.
#include "ipsec/engine.h"

#include <errno.h>

#include "foundation/log.h"
#include "ipsec/esp.h"

IpsecEngine::IpsecEngine(IpsecEngineCallback* callback)
    : m_callback(callback), m_tun(nullptr), m_counters() {}

IpsecEngine::~IpsecEngine() {
    if (m_tun && m_tun->getAdapterCallback() == this)
        m_tun->setAdapterCallback(nullptr);
}

uint32_t IpsecEngine::reserveSpi(const TLVMessage*) {
    const uint32_t spi = IpsecSA::allocateSpi();
    // A stale EINPROGRESS (a non-blocking connect) must not read as "later".
    if (!spi)
        errno = ENOSPC;
    return spi;
}

void IpsecEngine::releaseSpi(uint32_t spi) {
    IpsecSA::deallocateSpi(spi);
}

bool IpsecEngine::receiveFromTun(TLVBuffer&, bool) {
    return true;
}

bool IpsecEngine::sendToTun(TLVBuffer&) {
    return true;
}

void IpsecEngine::deleteSA(uint32_t) {}

bool IpsecEngine::receiveFromUdp(TLVBuffer&, IpsecSA*, const sockaddr_in&) {
    return false;
}

bool IpsecEngine::updatePeerAddress(const sockaddr_in&) {
    return false;
}

void IpsecEngine::setTunAdapter(IpsecTunAdapter* tun) {
    DS_LOG("ipsec", 30, "IpsecEngine::setTunAdapter %p", static_cast<void*>(tun));
    // The old device loses its callback only when it is this engine: the
    // tunnel may already have taken the device back.
    if (m_tun && m_tun->getAdapterCallback() == this)
        m_tun->setAdapterCallback(nullptr);
    m_tun = tun;
    if (m_tun)
        m_tun->setAdapterCallback(this);
}

void IpsecEngine::resetRekeyCounters() {
    m_counters.innerBytesSentSinceRekey = 0;
    m_counters.innerBytesReceivedSinceRekey = 0;
}
