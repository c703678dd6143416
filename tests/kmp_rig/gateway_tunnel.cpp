#include "tests/kmp_rig/gateway_tunnel.h"

#include "foundation/log.h"

namespace kmprig {

TestGatewayTunnel::TestGatewayTunnel(SendFn send, bool kernelIpsec)
    : IpsecServerTunnel(kernelIpsec), m_send(std::move(send)) {
    setTunnel(this);
}

TestGatewayTunnel::~TestGatewayTunnel() {}

bool TestGatewayTunnel::handleIpsecEvent(uint32_t, IpsecEngineEvent event, TLVBuffer& data) {
    switch (event) {
    case kEventSendViaQxp:
        return sendKmpMsg(KMP_MSG_DATA, data);
    case kEventEspFailed:
        // The SAs are gone (lifetime or sequence numbers at an end): QXP
        // from here on, as after the client's fall-back.
        ++espFailures;
        serverHandleFallback();
        return true;
    default:
        // Ready: the switch waits for the client's 303.
        return true;
    }
}

void TestGatewayTunnel::rekey() {
    ++rekeysStarted;
    sendKeyExchange();
}

void TestGatewayTunnel::abortTunnel() {
    ++aborts;
    DS_LOG("ipsec", 20, "gateway tunnel aborted");
    if (onAbort)
        onAbort();
}

}  // namespace kmprig
