// IpsecTunAdapter and IpsecTunAdapterCallback: the tun device as the tunnel
// and the ESP engine see it.
//
// Contract:
// - The device (an IpsecTunAdapter) calls receiveFromTun for every packet it
//   reads; the packet goes to the adapter callback, which decides the
//   transport (the tunnel in QXP mode, the ESP engine in ESP mode). Without a
//   callback the packet is dropped and the result is true.
// - A callback's receiveFromTun returns true once it has handed the packet on
//   (or dropped it on purpose); false asks the device to stop reading.
// - flush() ends a read burst: a callback that queues packets (the ESP
//   engine batches its sends) writes them out there. The device calls it
//   after the last packet of each burst.
// - Neither side owns the other. Everything runs on the event-loop thread.
//   A callback may delete the device, or itself, from inside receiveFromTun
//   or flush; the device touches none of its members after such a call
//   returns (it learns of the deletion through its own bookkeeping).
#pragma once

#include <cstdint>

class TLVBuffer;

class IpsecTunAdapterCallback {
public:
    virtual ~IpsecTunAdapterCallback() {}
    virtual bool receiveFromTun(TLVBuffer& packet, bool keepAlive) = 0;
    // The end of a burst of receiveFromTun calls. Default: nothing queued.
    virtual void flush() {}
};

class IpsecTunAdapter {
public:
    virtual ~IpsecTunAdapter() {}

    // Writes the IPv4 packet(s) in the buffer to the device.
    virtual bool sendToTun(TLVBuffer& packets) = 0;
    virtual int getInterfaceIndex() { return 0; }
    // The device's own counters; the default keeps none.
    virtual bool updateStats(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return false; }

    // Hands one packet read from the device to the callback.
    bool receiveFromTun(TLVBuffer& packet) {
        if (!m_callback)
            return true;
        return m_callback->receiveFromTun(packet, false);
    }
    // Ends a read burst at the callback (see flush above).
    void flushToCallback() {
        if (m_callback)
            m_callback->flush();
    }
    void setAdapterCallback(IpsecTunAdapterCallback* cb) { m_callback = cb; }
    IpsecTunAdapterCallback* getAdapterCallback() const { return m_callback; }

private:
    IpsecTunAdapterCallback* m_callback = nullptr;
};
