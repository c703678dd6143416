// IpsecClientTunnel: the client's end of key management. It answers the
// gateway's connect (301) and key-exchange (302) messages, installs the
// ESP security associations in its engine, reacts to the engine's events
// and announces every change of transport to the gateway (303).
//
// Transport states: QXP mode (no engine, or one without the tun device),
// ESP pending (SAs installed, keep-alive check running, packets still go
// as 300), ESP mode (the engine holds the tun device), SSL-only (ESP is off
// for the rest of the session; every 302 is ignored).
//
// Contract:
// - Event-loop thread only. The session derives from this class and
//   supplies sendToQxp (a whole frame to the QXP connection; it must not
//   delete the tunnel) and handleConfig (applies the configuration groups of
//   a 301 and returns the tun device; the tunnel does not own the device).
// - The session feeds the QXP bytes to receiveFromQxp and calls
//   clientHandleDisconnect on each QXP reconnect and at disconnect (also
//   from inside handleConfig: the frames after that message are then
//   dropped). It deletes the tunnel only outside calls into it, and
//   detaches the tun device (setTunAdapter(nullptr)) before deleting the
//   device.
// - A 301 whose configuration was applied always leaves the tun device
//   attached: in ESP pending when the offer was taken, else in QXP mode.
//   Any refusal of its ESP part releases the engine and the reserved SPI,
//   makes the tunnel SSL-only and sends 303 mode 0.
// - A refused 302 (malformed) changes nothing; a 302 whose set-up fails
//   ends ESP for the session (SSL-only, 303 mode 0). Every failure after an
//   SPI was reserved gives the SPI back.
// - Key material (ours and the gateway's) is wiped after use and never
//   logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/tlv.h"
#include "ipsec/kmp_handler.h"
#include "ipsec/sa_params.h"
#include "ipsec/tunnel.h"

class IpsecClientTunnel : public IpsecKmpHandler, public IpsecTunnel {
public:
    IpsecClientTunnel();
    ~IpsecClientTunnel() override;

    // QXP mode: a packet from the tun device goes out as a 300.
    bool receiveFromTun(TLVBuffer& packet, bool keepAlive) override;
    bool sendToQxp(TLVBuffer& frame) override = 0;
    bool receiveKmpMsg(int type, TLVBuffer& payload) override;
    bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) override;
    // Applies the configuration groups of a 301 and returns the tun device
    // through tun. False: the message is refused, nothing is attached.
    virtual bool handleConfig(const IpsecTlvMessage& msg, IpsecTunAdapter** tun) = 0;
    // "Switching to QXP mode".
    void logFallback() override;

    // Ends the KMP conversation (the next 301 opens a new one) and releases
    // the engine; the SSL-only flag stays. Frames still waiting in the
    // current receiveFromQxp call are dropped.
    void clientHandleDisconnect();
    // The parameters of the SAs installed last (ids for the statistics).
    const IpsecSaParams& getIpsecSaParams() const { return m_params; }
    // 303 with the mode; the send result.
    bool sendSwitchMode(QxMode mode);
    // 303 with the tunnel MTU (the tun device's report); the send result.
    bool sendMtuReport(uint32_t mtu);
    // This tunnel's SPD policy id (process-unique, non-zero).
    IpsecPolicyId policyId() const { return m_policy; }

protected:
    bool clientHandleConnect(const IpsecTlvMessage& msg);
    bool clientHandleKeyExchange(const IpsecTlvMessage& msg);
    bool clientHandleSPIReserved(const IpsecTlvMessage& msg, uint32_t spi);
    // Fills the parameters from the tunnel's addresses and group 8; false
    // (logged) when the offer cannot be taken.
    bool prepareIpsecSaParams(const IpsecTlvMessage& msg);
    // Installs the SPD entry (connect messages) and the SA pair: inbound
    // with spiIn and keysIn, outbound with the gateway's SPI and keys.
    bool setupIpsecTunnel(const IpsecTlvMessage& msg, uint32_t spiIn, const uint8_t* keysIn,
                          size_t keyLength);

private:
    // How one key exchange ended.
    enum class Kx {
        kDone,      // answered with our 302 (or waiting for the SPI)
        kSendFailed,  // SAs installed, the 302 could not be sent
        kRefused,   // malformed: nothing changed, no SPI kept
        kDeclined,  // ESP ended for the session, 303 mode 0 sent (or tried)
    };
    Kx keyExchange(const IpsecTlvMessage& msg);
    Kx spiReserved(const IpsecTlvMessage& msg, uint32_t spi);
    // Gives a reservation back, then ends ESP: SSL-only and 303 mode 0.
    Kx decline(uint32_t reservedSpi);
    bool kxResult(Kx r) const;

    IpsecSaParams m_params;
    IpsecPolicyId m_policy;
    bool m_lastSwitchSent;  // the result of the 303 a decline sent
};
