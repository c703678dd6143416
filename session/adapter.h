// AdapterBase: the tunnel's tun device. It opens "/dev/net/tun",
// configures the interface from the gateway's configuration (address,
// netmask, MTU), reads the packets the host routes into the tunnel and
// hands them to its IpsecTunAdapter callback, writes the packets that come
// back, and counts both directions. Adapter is the session's member that
// owns one. Log lines go to the default log with the tag "adapter".
//
// Contract:
// - Everything runs on the event-loop thread; the descriptor is
//   non-blocking and close-on-exec, so neither reading nor writing waits
//   and no child process inherits it.
// - Reading starts with configure() and stops with suspend() or close();
//   resume() starts it again. Both are idempotent (a second configuration
//   neither registers the device twice nor aborts).
// - open() turns IPv6 off on the interface before it is up: the tunnel
//   carries IPv4 only, so the interface gets no IPv6 address and the host
//   sends no IPv6 into it (a failure is logged; the device still works).
// - A packet read from the device that is not a whole IPv4 packet is
//   dropped and counted as bad; reading goes on. The same checks refuse a bad
//   packet on the write path.
// - A device that fails for good (deleted under the adapter) stops the
//   reading and ends the session once, with kQxDisconnectError.
// - The callback (receiveFromTun, flush) and the owner (disconnect) may
//   delete this object from inside those calls; the adapter touches none
//   of its members afterwards.
// - The destructor closes a descriptor that is still open: the interface
//   and its routes go with it.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "foundation/dsio.h"
#include "foundation/str.h"
#include "ipsec/tun_adapter.h"
#include "session/log_limiter.h"
#include "session/tunnel_owner.h"

class TLVMessage;

class AdapterBase : public IpsecTunAdapter, public DsIoHandler {
public:
    // The largest IPv4 packet; the read buffer holds one whatever the MTU.
    static const unsigned kReadBufferSize = 65535;
    static const char kTunDevicePath[];

    explicit AdapterBase(TunnelOwner* owner);
    ~AdapterBase() override;
    AdapterBase(const AdapterBase&) = delete;
    AdapterBase& operator=(const AdapterBase&) = delete;

    // IpsecTunAdapter: writes the IPv4 packets lying back to back in the
    // buffer; false at the first refused or failed one (those before it
    // have been written).
    bool sendToTun(TLVBuffer& packets) override;
    // Stores the five counters; true when any of them changed.
    bool updateStats(uint32_t bad, uint32_t readPkts, uint32_t writtenPkts, uint32_t readBytes,
                     uint32_t writtenBytes) override;

    // Opens the device and lets the kernel name the interface; false
    // (logged) when the device cannot be opened or attached to an
    // interface. Not read until configure().
    virtual bool open();
    // Stops reading, forgets the client address and closes the descriptor.
    virtual void close();
    // Configures the interface from the gateway's configuration, starts
    // reading and reports the client's MTU to the gateway. False (logged)
    // when the configuration is malformed or the kernel refuses a step.
    virtual bool configure(TLVMessage const& msg);
    virtual bool establish() { return true; }
    const char* getName() override { return "AdapterBase"; }
    // The tun descriptor is readable (or failed).
    bool handleIo(DsIoHandle* h) override;

    void suspend();
    void resume();
    // The gateway's (or the proxy's) address: packets addressed to it are
    // dropped rather than looped into the tunnel. False for a null address
    // or a length beyond 128 bytes.
    bool setRemoteAddr(const struct sockaddr* addr, int length);

    // The MTU rule.
    unsigned int getMyTunMtu();
    unsigned int getTunMtuToSet(unsigned int vrxMtu);
    bool sendMtuToVrx(unsigned int mtu);

    // The packet handed to the callback's receiveFromTun is a view of the
    // read buffer: valid during that call only.

    // Test hooks: write one packet to the device; run bytes through the
    // read path as if read from the device (returns the bytes taken).
    bool hookSendToTun(char* packet, int length);
    int hookSendToGw(char* packet, int length);

    // Counters (never reset): packets refused in either direction, packets
    // read and passed on, packets written, and their bytes.
    uint32_t badPackets() const { return m_badPkts; }
    uint32_t packetsRead() const { return m_readPkts; }
    uint32_t packetsWritten() const { return m_writtenPkts; }
    uint32_t bytesRead() const { return m_readBytes; }
    uint32_t bytesWritten() const { return m_writtenBytes; }

    const char* getInterfaceName() const { return m_ifName.c_str(); }
    int getFd() const { return m_fd; }
    bool isReading() const { return m_ioHandle.isRegistered(); }
    // The registration of the descriptor, for drivers that call handleIo
    // without the loop's poll (benchmarks).
    DsIoHandle* getIoHandle() { return &m_ioHandle; }
    // Replaces "/dev/net/tun" (tests: a device that refuses TUNSETIFF).
    void setDevicePath(const char* path) { m_devicePath = path; }

private:
    // One packet of n bytes in the read buffer; false when the callback
    // asked to stop reading. Runs the callback: the caller checks its
    // deletion guard afterwards. detail: the per-packet lines may be logged.
    bool onReceive(unsigned n, bool detail);
    bool writeOnePkt(const unsigned char* packet, unsigned length);
    void refuseRead(int verdict, unsigned n, unsigned total);
    void refuseWrite(int verdict, const unsigned char* p, unsigned left, unsigned total);
    void readFailed(int err);
    void closeDevice();

    TunnelOwner* m_owner;
    DsIoHandle m_ioHandle;
    int m_fd = -1;
    DSStr m_ifName;
    uint32_t m_clientAddr = 0;
    struct sockaddr_storage m_remoteAddr;
    uint32_t m_badPkts = 0;
    uint32_t m_readPkts = 0;
    uint32_t m_writtenPkts = 0;
    uint32_t m_readBytes = 0;
    uint32_t m_writtenBytes = 0;
    // Guards of the calls that run callbacks, innermost first; the
    // destructor marks every one of them.
    struct DeletionGuard {
        bool deleted = false;
        DeletionGuard* outer = nullptr;
    };
    class GuardScope;
    DeletionGuard* m_guards = nullptr;
    bool m_readFailed = false;
    const char* m_devicePath = kTunDevicePath;
    LogLimiter m_readRefusals;
    LogLimiter m_notIpv4;
    LogLimiter m_writeRefusals;
    LogLimiter m_writeErrors;
    // Cache-line aligned: the kernel copies every packet into it.
    alignas(64) unsigned char m_readBuf[kReadBufferSize];
};

// The session's member that owns the tun device.
class Adapter {
public:
    explicit Adapter(TunnelOwner* owner);
    virtual ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    virtual bool establish();
    AdapterBase* getAdapterBase() const { return m_base; }

private:
    AdapterBase* m_base;
};
