// ESP packet codec of one security association.
#include "ipsec/esp.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "foundation/log_limit.h"
#include "ipsec/check.h"

namespace {

// Only packets longer than 300 bytes are offered to the compressor; shorter ones always go out
// plain with next header 4.
const size_t kCompressThreshold = 300;  // only longer packets are offered
const uint8_t kNextHeaderIpv4 = 4;
const uint8_t kNextHeaderCompressed = 5;
// Width of the inbound replay window: bit k of m_bitmap stands for sequence number m_seq - 1 - k.
const uint32_t kWindow = 32;

// The sequence number is written big-endian, while the SPI is copied as raw bytes and never
// swapped.
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// The HMAC key starts right after the cipher's keyLength bytes, so a bad cipher id stops the
// program before the HMAC key is read.
IpsecQxSA::IpsecQxSA(IpsecDirection dir, const IpsecSaParams& params, uint32_t spi,
                     const uint8_t* keys, IpsecEngine* engine)
    : IpsecSA(spi, engine),
      m_dir(dir),
      m_seq(0),
      m_replay(params.replay),
      m_bitmap(0),
      m_iv{},
      m_ivLen(0),
      m_blockSize(0),
      m_icvLen(0),
      m_cipher(params.cipherId, keys),
      m_hmac(params.hmacId, keys + CryptoAlg::alg(params.cipherId).keyLength),
      m_compr(params.comprId),
      m_exhausted(false),
      m_dropped(0) {
    // Block size 0 (null cipher) means no IV and no padding beyond the pad-length and next-header
    // bytes.
    m_blockSize = m_cipher.alg().blockSize;
    m_ivLen = m_blockSize;
    m_icvLen = m_hmac.alg().icvLength;
    IPSEC_CHECK(sizeof(m_iv) >= m_blockSize);
    if (m_dir == kIpsecInbound)
        installSA(this);
}

IpsecQxSA::~IpsecQxSA() {
    // Only an SA that the table still holds under its SPI is removed, so an entry that has since
    // been replaced is left alone.
    if (m_dir == kIpsecInbound && isInstalled(this)) {
        uninstallSA(this);
        DS_LOG("ipsec", 20, "Cleaning up sa 0x%08X", m_spi);
    }
    OPENSSL_cleanse(m_iv, sizeof m_iv);
}

// Always at least one pad byte with a cipher: block 16, len 100 gives (102/16+1)*16 = 112, so 10
// pad bytes; len 94 gives 112, so 16 pad bytes.
size_t IpsecQxSA::plaintextLength(size_t len) const {
    if (!m_blockSize)
        return len + 2;
    return m_blockSize * ((len + 2) / m_blockSize + 1);
}

int IpsecQxSA::refuse() {
    ++m_dropped;
    return -1;
}

size_t IpsecQxSA::encapsulate(uint8_t* out, const uint8_t* in, size_t len, size_t outCap) {
    const size_t hdr = kHeaderSize + m_ivLen;
    // Checking the uncompressed length is enough: a compressed payload is never longer, so its
    // plaintext is never longer either.
    if (len > outCap || hdr + plaintextLength(len) + m_icvLen > outCap) {
        DS_LOG_LIMITED("ipsec", 20, "packet of %zu bytes too large for ESP", len);
        return 0;
    }
    if (m_replay && m_exhausted) {
        DS_LOG("ipsec", 50, "sa 0x%08X has used up its sequence numbers", m_spi);
        return 0;
    }
    if (m_ivLen && !g_cryptoRandom.getBytes(m_iv, m_ivLen))
        return 0;

    std::memcpy(out, &m_spi, 4);
    putBe32(out + 4, m_replay ? m_seq : 0);
    std::memcpy(out + kHeaderSize, m_iv, m_ivLen);

    uint8_t* payload = out + hdr;
    size_t plen = 0;
    uint8_t nextHeader = kNextHeaderIpv4;
    if (len > kCompressThreshold && !m_compr.isNull()) {
        // Caps compressed output below the input: len 1000 with a 16-byte IV gives cap 974; output
        // that ends up longer than len is discarded and the packet goes out uncompressed.
        const size_t cap = len - m_ivLen - 10;
        // LZO may write past its capacity: offer it only what surely fits.
        if (hdr + m_compr.maxCompressed(len, cap) <= outCap) {
            size_t c = m_compr.compress(payload, cap, in, len);
            if (c && c <= len) {
                plen = c;
                nextHeader = kNextHeaderCompressed;
            }
        }
    }
    if (!plen) {
        std::memcpy(payload, in, len);
        plen = len;
    }

    // Padding is the bytes 1, 2, ..., n, then n, then the next header; decapsulate checks exactly
    // this pattern.
    const size_t p = plaintextLength(plen);
    const size_t n = p - plen - 2;
    for (size_t i = 0; i < n; ++i)
        payload[plen + i] = static_cast<uint8_t>(i + 1);
    payload[p - 2] = static_cast<uint8_t>(n);
    payload[p - 1] = nextHeader;

    // Encrypts in place; m_iv ends as the last ciphertext block, but each packet draws a fresh
    // random IV first.
    if (!m_cipher.encrypt(payload, payload, p, m_iv)) {
        DS_LOG("ipsec", 10, "encryption failed for sa 0x%08X", m_spi);
        return 0;
    }
    // The ICV covers SPI, sequence number, IV and ciphertext, and is written right after the
    // ciphertext.
    m_hmac.hmac(payload + p, out, hdr + p);

    if (m_replay) {
        // The last number is never sent: the peer's window could not move
        // past it, and the counter must not wrap to numbers already used.
        if (++m_seq == 0xFFFFFFFFu) {
            m_exhausted = true;
            DS_LOG("ipsec", 10, "sa 0x%08X has used up its sequence numbers", m_spi);
        }
    }
    return hdr + p + m_icvLen;
}

// m_seq on an inbound SA is one past the highest accepted number. Example: next 40 refuses s 7 as
// behind the window, checks bit 4 for s 35, and lets any s of 40 or more through.
bool IpsecQxSA::replayCheck(uint32_t s) const {
    const uint32_t next = m_seq;
    if (s == 0xFFFFFFFFu) {
        // The window's top cannot move past it.
        DS_LOG_REFUSED("ipsec", 20, "packet %u beyond the sequence space, ignored", s);
        return false;
    }
    if (next >= kWindow && s < next - kWindow) {
        DS_LOG_REFUSED("ipsec", 20, "packet %d behind the window %d/%08X, ignored",
                       static_cast<int>(s), static_cast<int>(next), m_bitmap);
        return false;
    }
    if (s < next) {
        const uint32_t bit = next - 1 - s;
        if (m_bitmap & (1u << bit)) {
            DS_LOG_REFUSED("ipsec", 20,
                           "packet %d [no=%X] has been seen in window %d/%08X, ignored",
                           static_cast<int>(s), bit, static_cast<int>(next), m_bitmap);
            return false;
        }
    }
    return true;
}

// Runs only after a packet is fully accepted. Example: m_seq 40 and s 45 shift the bitmap left by
// 6, set bit 0 and make m_seq 46; a shift of 32 or more leaves only bit 0.
void IpsecQxSA::replayUpdate(uint32_t s) {
    if (s >= m_seq) {
        const uint32_t shift = s + 1 - m_seq;
        m_bitmap = shift < kWindow ? (m_bitmap << shift) | 1u : 1u;
        m_seq = s + 1;
        DS_LOG_LIMITED("ipsec", 50, "window advanced to %d/%08X. no=%08X", static_cast<int>(m_seq),
                       m_bitmap, shift);
    } else {
        const uint32_t bit = m_seq - 1 - s;
        m_bitmap |= 1u << bit;
        DS_LOG_LIMITED("ipsec", 50, "window updated to %d/%08X. no=%x", static_cast<int>(m_seq),
                       m_bitmap, bit);
    }
}

// Steps go from cheap to costly: sizes, SPI and window come before the HMAC, the HMAC before
// decryption, and the window moves only at the very end.
int IpsecQxSA::decapsulate(uint8_t* out, const uint8_t* in, size_t len, size_t outCap) {
    const size_t hdr = kHeaderSize + m_ivLen;
    if (len < hdr + m_icvLen)
        return refuse();
    const size_t p = len - hdr - m_icvLen;
    // Checked before anything is decrypted: room for pad length and next
    // header, whole cipher blocks, and the output buffer.
    if (p < 2 || (m_blockSize && p % m_blockSize) || p > outCap || outCap > 0x7FFFFFFF) {
        DS_LOG_REFUSED("ipsec", 20, "ESP payload of %zu bytes refused", p);
        return refuse();
    }
    if (std::memcmp(in, &m_spi, 4) != 0) {
        DS_LOG_REFUSED("ipsec", 10, "packet for another SPI reached sa 0x%08X", m_spi);
        return refuse();
    }
    const uint32_t s = getBe32(in + 4);
    if (m_replay) {
        if (!replayCheck(s))
            return refuse();
    } else {
        DS_LOG("ipsec", 50, "replay protection disabled");
    }
    if (!m_hmac.verify(in + len - m_icvLen, in, len - m_icvLen)) {
        DS_LOG_REFUSED("ipsec", 20, "auth failed");
        return refuse();
    }

    // A local IV copy keeps the CBC chaining of decrypt away from m_iv and the input.
    uint8_t iv[sizeof m_iv];
    std::memcpy(iv, in + kHeaderSize, m_ivLen);
    if (!m_cipher.decrypt(out, in + hdr, p, iv)) {
        DS_LOG_REFUSED("ipsec", 10, "decryption failed for sa 0x%08X", m_spi);
        return refuse();
    }

    const size_t n = out[p - 2];
    bool padOk = n <= p - 2;
    // For n = 3 the three bytes before the pad-length byte must read 1, 2, 3.
    for (size_t i = 0; padOk && i < n; ++i)
        padOk = out[p - 3 - i] == n - i;
    if (!padOk) {
        DS_LOG_REFUSED("ipsec", 20, "padding check failed");
        return refuse();
    }

    size_t l = p - n - 2;
    const uint8_t nextHeader = out[p - 1];
    if (nextHeader == kNextHeaderCompressed) {
        // The compressed bytes are moved aside because decompression writes into the same out
        // buffer they sit in.
        uint8_t aside[kEspBufferSize];
        if (l > sizeof aside)
            return refuse();
        std::memcpy(aside, out, l);
        l = m_compr.decompress(out, outCap, aside, l);
        if (!l) {
            DS_LOG_REFUSED("ipsec", 20, "decompression failed for sa 0x%08X", m_spi);
            return refuse();
        }
    } else if (nextHeader != kNextHeaderIpv4) {
        return refuse();
    }
    // An empty inner packet is refused, even after successful decompression.
    if (!l)
        return refuse();

    if (m_replay)
        replayUpdate(s);
    else
        DS_LOG("ipsec", 50, "replay protection disabled");
    return static_cast<int>(l);
}

// Leaves a scratch buffer with kEspBufferSize bytes reserved and size 0, for encapsulate and
// decapsulate to write into through data().
void IpsecQxSA::prepareScratch() {
    if (m_scratch.capacity() != 0)
        m_scratch.resize(0);
    m_scratch.reserve(kEspBufferSize);
}

void IpsecQxSA::takeScratch(TLVBuffer& packet, size_t len) {
    m_scratch.resize(static_cast<unsigned int>(len));
    // After the swap the caller's old buffer becomes the scratch for the next packet, so no
    // allocation is needed.
    packet.swap(m_scratch);
    // A view of the caller's bytes must not outlive this call.
    if (m_scratch.isView())
        m_scratch = TLVBuffer();
}

bool IpsecQxSA::encapsulate(TLVBuffer& packet) {
    prepareScratch();
    size_t n = encapsulate(m_scratch.data(), packet.data(), packet.size(), kEspBufferSize);
    // On failure only the scratch buffer was written, so the caller's packet stays unchanged.
    if (!n)
        return false;
    takeScratch(packet, n);
    return true;
}

bool IpsecQxSA::decapsulate(TLVBuffer& packet) {
    prepareScratch();
    int n = decapsulate(m_scratch.data(), packet.data(), packet.size(), kEspBufferSize);
    if (n < 0)
        return false;
    takeScratch(packet, static_cast<size_t>(n));
    return true;
}
