// IpsecTunnel: one tunnel's transport decision. It owns the ESP engine (when
// one is in use) and routes the packets that the tun device reads: to the
// engine (ESP mode, the engine is the device's callback) or to the tunnel
// itself (QXP mode, the tunnel is the callback and sends them as 300
// messages).
//
// Contract:
// - Event-loop thread only. The tunnel owns the engine it created; it owns
//   neither the tun device nor anything else it is given.
// - The engine calls handleIpsecEvent synchronously; the tunnel may delete
//   the engine inside it (kEventEspFailed does).
// - Destroying the tunnel releases the engine and takes the tunnel away from
//   the tun device.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "ipsec/engine.h"
#include "ipsec/kmp.h"
#include "ipsec/tun_adapter.h"

class IpsecTunnel : public IpsecEngineCallback, public IpsecTunAdapterCallback {
public:
    IpsecTunnel();
    ~IpsecTunnel() override;
    IpsecTunnel(const IpsecTunnel&) = delete;
    IpsecTunnel& operator=(const IpsecTunnel&) = delete;

    // The ESP peer (for the client: the gateway's address and port 4500
    // until group 8 names another; for the gateway: the client as seen, or
    // 0.0.0.0:0 to learn it from the first valid packet).
    void setRemoteAddr(const sockaddr_in& addr) { m_remoteAddr = addr; }
    const sockaddr_in& remoteAddr() const { return m_remoteAddr; }

    // The local address of the QXP connection. The second form stores up to
    // 128 bytes of any family (a longer length stops the program).
    void setLocalAddr(const sockaddr_in& addr);
    void setLocalAddr(const sockaddr& addr, socklen_t len);
    // The stored address as IPv4; any other family stops the program (ask
    // hasIpv4LocalAddr first).
    sockaddr_in localAddr() const;
    bool hasIpv4LocalAddr() const { return m_localAddr.ss_family == AF_INET; }
    // Copies the stored address out; a buffer shorter than the address of
    // its family stops the program.
    void getLocalAddr(sockaddr& addr, socklen_t len) const;

    // ESP is not to be used for this tunnel; true also releases the engine.
    void setSslOnlyMode(bool on);
    bool sslOnlyMode() const { return m_sslOnly; }

    // The tun device whose packets the tunnel routes (null detaches): it
    // goes to the engine when the engine held the old one (ESP mode goes
    // on), else the tunnel becomes its callback (QXP mode).
    void setTunAdapter(IpsecTunAdapter* tun);
    IpsecTunAdapter* tunAdapter() const { return m_tun; }
    // A tun device and an engine, and the engine is the device's callback.
    bool isInEspMode() const;

    // Releases the engine in use (logFallback first). True.
    virtual bool internalFallback();
    // Creates the user-space engine with this callback; null (logged) when
    // it cannot. Only one engine may exist.
    virtual IpsecImpl* createEspEngine(IpsecEngineCallback* callback);
    // Deletes the engine when e is the one this tunnel created, then makes
    // the tunnel the tun device's callback again.
    virtual void releaseEspEngine(IpsecImpl* e);
    // Logs the switch back to QXP. Default: nothing.
    virtual void logFallback() {}

    IpsecEngine* engine() const { return m_engine; }
    IpsecImpl* ipsecImpl() const { return m_ipsecImpl; }
    // SA pairs installed so far; only grows.
    uint32_t rekeyCount() const { return m_rekeyCount; }

protected:
    sockaddr_in m_remoteAddr;
    sockaddr_storage m_localAddr;
    IpsecEngine* m_engine;  // owned; the user-space engine
    IpsecTunAdapter* m_tun;  // not owned
    uint32_t m_rekeyCount;
    IpsecImpl* m_ipsecImpl;  // the engine in use, through its SPD/SAD interface
    bool m_sslOnly;
};
