// TestGatewayTunnel: a gateway-side tunnel made from the gateway roles, as
// the test gateways use it. It sends its frames through a function (an
// in-memory pipe in the one-process tests, a TCP stream in the test
// gateway program), rekeys by starting a key exchange, and follows the
// client: a switch to ESP gives the engine the tun device, a fall-back
// (the client's 303 or the engine's failure) leaves the tunnel on QXP.
//
// Contract: event-loop thread only; one object per KMP conversation. It
// does not own its tun device. The send function must not delete the
// tunnel; onAbort may schedule that, not do it.
#pragma once

#include <functional>
#include <string>

#include "ipsec/server_tunnel.h"

namespace kmprig {

class TestGatewayTunnel : public IpsecServerKmpHandler, public IpsecServerTunnel {
public:
    using SendFn = std::function<bool(TLVBuffer& frame)>;

    explicit TestGatewayTunnel(SendFn send, bool kernelIpsec = false);
    ~TestGatewayTunnel() override;

    bool sendToQxp(TLVBuffer& frame) override { return m_send(frame); }
    bool receiveFromTun(TLVBuffer& packet, bool keepAlive) override {
        return IpsecKmpHandler::receiveFromTun(packet, keepAlive);
    }
    bool handleIpsecEvent(uint32_t policy, IpsecEngineEvent event, TLVBuffer& data) override;
    void rekey() override;
    void abortTunnel() override;
    void serverHandleMTU(int mtu) override { lastMtu = mtu; }
    void logTransportMode(const char* mode) override { transportMode = mode; }
    void logKeyExchange() override { ++keyExchanges; }

    // What happened, for tests and the program's report.
    int rekeysStarted = 0;
    int keyExchanges = 0;
    int aborts = 0;
    int espFailures = 0;
    int lastMtu = 0;
    std::string transportMode;
    std::function<void()> onAbort;

private:
    SendFn m_send;
};

}  // namespace kmprig
