// The gateway's end of key management, as two abstract roles from which a
// gateway-side tunnel is made:
// - IpsecServerKmpHandler opens the conversation with the connect message
//   (301, with an ESP offer when the configuration holds group 8), answers
//   the client's key exchange (302), starts rekeys (302) and handles the
//   client's mode switches and MTU reports (303).
// - IpsecServerTunnel owns the engine, the gateway's and the client's SA
//   information and the rekey timer, and installs the SAs.
// Nothing in the client creates them; a gateway (the test gateway under
// tests/) derives a concrete tunnel that supplies sendToQxp,
// handleIpsecEvent and rekey (normally: the handler's sendKeyExchange), and
// tells the handler which tunnel it drives (setTunnel).
//
// Contract:
// - Event-loop thread only. The handler does not own its tunnel; the tunnel
//   owns its engine.
// - The gateway's engine sends no keep-alives of its own (retries 0): it
//   answers the client's and is ready as soon as its SAs are installed.
//   With a remote address of 0.0.0.0:0 it learns the client's UDP address
//   from every valid packet, which also follows NAT re-mappings.
// - A new mapping (handleNewMapping) changes only where datagrams go: SAs,
//   sequence numbers, windows and timers stay.
// - Rekeys come from the rekey timer (the SA lifetime) and, with a non-zero
//   rekey byte limit, from a once-a-second check of the inner bytes carried
//   since the last rekey (summed in 64 bits).
// - Every reserved SPI that does not become an SA is given back (on a
//   refused answer, on the next key exchange, on fall-back, at
//   destruction). Key material is wiped once installed.
// - The kernel-IPsec variant (constructor flag) installs through another
//   IpsecImpl (a PF_KEY-style engine the concrete gateway supplies by
//   overriding createEspEngine and releaseEspEngine), with SPD entries
//   that name the tun device.
#pragma once

#include <cstdint>

#include "foundation/dsio.h"
#include "foundation/tlv.h"
#include "ipsec/kmp_handler.h"
#include "ipsec/tunnel.h"

class IpsecServerTunnel;

class IpsecServerKmpHandler : public IpsecKmpHandler {
public:
    IpsecServerKmpHandler();
    ~IpsecServerKmpHandler() override;

    bool sendToQxp(TLVBuffer& frame) override = 0;
    bool receiveKmpMsg(int type, TLVBuffer& payload) override;
    bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) override = 0;

    void setTunnel(IpsecServerTunnel* tunnel) { m_tunnel = tunnel; }
    IpsecServerTunnel* tunnel() const { return m_tunnel; }

    // Keeps a copy of the configuration for the client (groups 1-6, and
    // group 8 to offer ESP), opens the conversation and sends the connect
    // message.
    bool init(const IpsecTlvMessage& config);
    // The 301: the configuration, with group 7 (a new SPI and 64 key
    // bytes) when ESP is offered; without group 8 the tunnel goes
    // SSL-only. Refused while a key exchange is pending.
    bool sendConnectMsg();
    // A rekey: 302 with group 8 of the configuration and a new group 7,
    // unless a key exchange is pending.
    bool sendKeyExchange();
    bool keyExchangePending() const { return m_keyExchangePending; }
    const IpsecTlvMessage& config() const { return m_config; }

protected:
    // The client's 302 (or 301) answer.
    bool serverHandleKeyExchange(const IpsecTlvMessage& msg);
    // The client's 303.
    bool serverHandleInfo(const IpsecTlvMessage& msg);

    IpsecTlvMessage m_config;
    IpsecServerTunnel* m_tunnel;
    bool m_keyExchangePending;

private:
    // The 301 or 302 with our group 7 appended to base.
    bool sendOffer(int type, IpsecTlvMessage& msg);
};

class IpsecServerTunnel : public IpsecTunnel, public DsIoHandler {
public:
    explicit IpsecServerTunnel(bool kernelIpsec = false);
    ~IpsecServerTunnel() override;

    bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) override = 0;
    // Gives back our reserved SPI before the engine goes.
    void releaseEspEngine(IpsecImpl* e) override;

    // Hooks for the concrete gateway; they do nothing by default.
    virtual void logKeyExchange() {}
    virtual void serverHandleMTU(int mtu) { (void)mtu; }
    virtual void logTransportMode(const char* mode) { (void)mode; }
    // Starts a rekey when the inner bytes since the last rekey exceed a
    // non-zero limit (and resets the counters); true when it did.
    virtual bool checkRekeyBytes();
    virtual void abortTunnel() {}
    virtual void internalUpdateStats() {}
    // Starts a new key exchange.
    virtual void rekey() = 0;
    bool handleTimer(DsIoTimer* timer) override;
    const char* getName() override { return "IpsecServerTunnel"; }

    // Creates the engine when none is in use and prepares our SA
    // information; false (logged, tunnel aborted) on failure.
    bool startIpsec();
    // A new own SPI and 64 random key bytes (the previous own SPI is
    // remembered); false (logged, tunnel aborted) on failure.
    bool prepareSaInfo();
    const dskmp_sa_info_t& ownSaInfo() const { return m_own; }
    void setPeerSaInfo(uint32_t spi, const uint8_t* keys);
    // Installs the SA pair from group 8 of config and both SA records.
    bool installSas(const IpsecTlvMessage& config);
    // Gives back our reserved SPI, if any.
    void releaseOwnSpi();

    // The client went back to QXP: engine released, rekeys stopped,
    // SSL-only.
    void serverHandleFallback();
    // The client switched to ESP: the engine takes the tun device.
    bool serverHandleSwitchEsp();
    // The client's address as the gateway sees it changed: the buffer
    // starts with its sockaddr_in.
    bool handleNewMapping(const TLVBuffer& buffer);

    // Kernel-IPsec variant.
    bool handleKeyExchangePfkey(IpsecSaParams& params);
    bool addSpdEntries();
    bool addOutputSpdEntry();
    bool handleKeyExchangeIke(const IpsecSaParams& params, const IpsecSaParamKeys& keys);

    bool kernelIpsec() const { return m_kernelIpsec; }
    IpsecPolicyId policyId() const { return m_policy; }
    IpsecPolicyId outputPolicyId() const { return m_outputPolicy; }
    uint32_t previousOwnSpi() const { return m_prevOwnSpi; }
    const IpsecSaParams& saParams() const { return m_params; }
    bool rekeyTimerArmed() const;

protected:
    bool installUserSpace(IpsecSaParams& params);
    void wipeSaInfo();

    bool m_kernelIpsec;
    DsIoTimer m_rekeyTimer;
    DsIoTimer m_bytesTimer;  // the rekey byte check, once a second
    dskmp_sa_info_t m_own;
    dskmp_sa_info_t m_peer;
    uint32_t m_prevOwnSpi;
    uint32_t m_installedSpi;  // our SPI of the SAs installed last
    IpsecPolicyId m_policy;
    IpsecPolicyId m_outputPolicy;
    bool m_spdAdded;
    IpsecSaParams m_params;
};
