// ESP security associations and the packet format (RFC 4303 in a UDP
// payload): SPI, big-endian sequence number, one block of random IV, CBC
// ciphertext of payload ‖ padding 1..n ‖ n ‖ next header, then a 12-byte
// truncated HMAC over everything before it. Next header 4 is a plain IPv4
// packet, 5 a payload compressed with the SA's algorithm.
//
// Contract:
// - Everything here runs on the service's event-loop thread: the inbound
//   SA table g_inSaMap is process-wide and not locked.
// - An SPI is held as the 4 bytes that stand first in the packet, in a
//   uint32_t without byte swapping.
// - An SA never owns its engine. An inbound SA enters the table when it is
//   built (its SPI must have been reserved with allocateSpi) and leaves it
//   when it is destroyed.
// - decapsulate accepts any bytes from anyone: a refused packet returns
//   -1 / false, is counted in droppedPackets(), and changes neither the
//   SA's window nor the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/hash.h"
#include "foundation/packet.h"
#include "ipsec/compr.h"
#include "ipsec/crypto.h"
#include "ipsec/sa_params.h"

class IpsecEngine;

enum IpsecDirection { kIpsecInbound = 0, kIpsecOutbound = 1 };

// Base of an SA: its SPI and its engine, plus the inbound SA table.
class IpsecSA {
public:
    IpsecSA(uint32_t spi, IpsecEngine* engine) : m_spi(spi), m_engine(engine) {}
    virtual ~IpsecSA() = default;
    IpsecSA(const IpsecSA&) = delete;
    IpsecSA& operator=(const IpsecSA&) = delete;

    uint32_t spi() const { return m_spi; }
    IpsecEngine* tunnel() const { return m_engine; }

    // The installed SA of an SPI; null when the SPI is unknown or only
    // reserved.
    static IpsecSA* lookupSA(uint32_t spi);
    // The SA takes the place of its SPI's reservation (which must exist).
    static void installSA(IpsecSA* sa);
    static void uninstallSA(IpsecSA* sa);
    // Reserves a free random SPI of at least 256; 0 when none could be had.
    static uint32_t allocateSpi();
    // Gives back a reservation that never became an SA.
    static void deallocateSpi(uint32_t spi);
    // True when the table holds this SA under its SPI.
    static bool isInstalled(const IpsecSA* sa);

protected:
    uint32_t m_spi;
    IpsecEngine* m_engine;
};

// The inbound SA table: SPI → installed IpsecSA*, or the reservation
// marker for an SPI that has no SA yet.
extern DSHash g_inSaMap;

// One direction of ESP protection.
class IpsecQxSA : public IpsecSA {
public:
    // Room of the buffer an ESP packet or its plaintext is built in.
    static const size_t kEspBufferSize = 2000;
    static const size_t kHeaderSize = 8;  // SPI and sequence number

    // keys: the cipher's key bytes immediately followed by the HMAC's.
    // The ids of params must have been checked against the tables.
    IpsecQxSA(IpsecDirection dir, const IpsecSaParams& params, uint32_t spi, const uint8_t* keys,
              IpsecEngine* engine);
    ~IpsecQxSA() override;

    // Replace the inner packet by its ESP packet / the ESP packet by its
    // inner packet. False leaves the buffer unchanged. The SA keeps one
    // buffer of kEspBufferSize that it swaps with the caller's, so a warm
    // exchange of owned buffers allocates nothing.
    bool encapsulate(TLVBuffer& packet);
    bool decapsulate(TLVBuffer& packet);

    // The same on raw memory; out must not overlap in. encapsulate returns
    // the ESP packet's length, 0 when the packet cannot be sent (too large
    // for outCap, sequence numbers used up, no random IV). decapsulate
    // returns the inner length or -1.
    size_t encapsulate(uint8_t* out, const uint8_t* in, size_t len,
                       size_t outCap = kEspBufferSize);
    int decapsulate(uint8_t* out, const uint8_t* in, size_t len, size_t outCap = kEspBufferSize);

    const CryptoAlg& cipher() const { return m_cipher.alg(); }
    const HmacAlg& digest() const { return m_hmac.alg(); }
    const ComprAlg& compr() const { return m_compr.alg(); }

    IpsecDirection direction() const { return m_dir; }
    uint32_t sequence() const { return m_seq; }
    uint32_t replayBitmap() const { return m_bitmap; }
    uint64_t droppedPackets() const { return m_dropped; }
    // Outbound with replay protection: every sequence number was sent; the
    // SA refuses to send more and must be replaced by a rekey.
    bool exhausted() const { return m_exhausted; }
    // Plaintext length P for a payload of len bytes.
    size_t plaintextLength(size_t len) const;

protected:
    int refuse();
    bool replayCheck(uint32_t s) const;
    void replayUpdate(uint32_t s);
    void prepareScratch();
    void takeScratch(TLVBuffer& packet, size_t len);

    IpsecDirection m_dir;
    uint32_t m_seq;
    uint32_t m_replay;
    uint32_t m_bitmap;
    uint8_t m_iv[32];
    uint32_t m_ivLen;
    uint32_t m_blockSize;
    uint32_t m_icvLen;
    CryptoKey m_cipher;
    HmacKey m_hmac;
    Compressor m_compr;
    bool m_exhausted;
    uint64_t m_dropped;
    TLVBuffer m_scratch;
};
