// The compression table: copy, LZO1X-1 (liblzo2) and deflate (zlib).
#include "ipsec/compr.h"

#include <lzo/lzo1x.h>
#include <zlib.h>

#include <climits>
#include <cstring>

#include "ipsec/check.h"

// zlib streams of one Compressor, each built on first use and reset per
// packet afterwards.
struct ComprStreams {
    z_stream def;
    z_stream inf;
    // The flags record whether deflateInit and inflateInit succeeded. They decide between reset
    // and init, and whether the destructor must call the matching End function.
    bool defReady = false;
    bool infReady = false;
};

namespace {

const int kDeflateLevel = 1;

// A plain copy. It returns 0 when the input does not fit, and also for empty input.
size_t copyFn(ComprStreams*, uint8_t* out, size_t outCap, const uint8_t* in, size_t len) {
    if (outCap < len)
        return 0;
    if (len)
        std::memmove(out, in, len);
    return len;
}

// The bound for copy and deflate is simply the caller's capacity.
size_t boundedMax(size_t, size_t outCap) { return outCap; }

// LZO1X-1's work area, sized by LZO's own macro.
lzo_align_t g_lzoWork[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];

// lzo_init runs once, on the first call. A failure is cached and makes every later LZO call return
// 0.
bool lzoReady() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

// Ignores the capacity and may write up to lzoMax(len) bytes, so out must be sized by lzoMax; for
// 1500 bytes that is 1500+93+67=1660. The static work area is shared by every call.
size_t lzoCompress(ComprStreams*, uint8_t* out, size_t, const uint8_t* in, size_t len) {
    if (!lzoReady())
        return 0;
    lzo_uint outLen = 0;
    if (lzo1x_1_compress(in, len, out, &outLen, g_lzoWork) != LZO_E_OK)
        return 0;
    return outLen;
}

size_t lzoDecompress(ComprStreams*, uint8_t* out, size_t outCap, const uint8_t* in, size_t len) {
    if (!lzoReady())
        return 0;
    // outLen enters as the capacity, so the safe decompressor fails rather than writing past it.
    lzo_uint outLen = outCap;
    if (lzo1x_decompress_safe(in, len, out, &outLen, nullptr) != LZO_E_OK)
        return 0;
    return outLen;
}

// LZO1X-1's worst case for incompressible input.
size_t lzoMax(size_t len, size_t) { return len + len / 16 + 64 + 3; }

// zlib takes its lengths as uInt or uLong, so a size over UINT_MAX is refused rather than
// truncated.
bool fitsZlib(size_t outCap, size_t len) { return outCap <= UINT_MAX && len <= UINT_MAX; }

size_t deflateFn(ComprStreams* s, uint8_t* out, size_t outCap, const uint8_t* in, size_t len) {
    if (!fitsZlib(outCap, len))
        return 0;
    // A null streams pointer uses zlib's one-shot compress2.
    if (!s) {
        uLongf outLen = outCap;
        return compress2(out, &outLen, in, len, kDeflateLevel) == Z_OK ? outLen : 0;
    }
    z_stream& z = s->def;
    // The first packet initialises the stream and later ones reset it, so each packet is an
    // independent deflate stream.
    if (!s->defReady) {
        std::memset(&z, 0, sizeof z);
        if (deflateInit(&z, kDeflateLevel) != Z_OK)
            return 0;
        s->defReady = true;
    } else if (deflateReset(&z) != Z_OK) {
        return 0;
    }
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(outCap);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        return 0;
    // Z_FINISH must end the stream in one call, and output that exceeds the capacity fails with 0.
    // After the reset, total_out counts this packet alone.
    return z.total_out;
}

size_t inflateFn(ComprStreams* s, uint8_t* out, size_t outCap, const uint8_t* in, size_t len) {
    if (!fitsZlib(outCap, len))
        return 0;
    if (!s) {
        uLongf outLen = outCap;
        return uncompress(out, &outLen, in, len) == Z_OK ? outLen : 0;
    }
    z_stream& z = s->inf;
    if (!s->infReady) {
        std::memset(&z, 0, sizeof z);
        if (inflateInit(&z) != Z_OK)
            return 0;
        s->infReady = true;
    } else if (inflateReset(&z) != Z_OK) {
        return 0;
    }
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(outCap);
    // Anything short of a complete stream within the capacity fails.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END)
        return 0;
    return z.total_out;
}

// Indexed by compression id: compress, decompress and worst-case output size.
const ComprAlg kComprTable[ComprAlg::kAlgCount] = {
    {copyFn, copyFn, boundedMax},
    {lzoCompress, lzoDecompress, lzoMax},
    {deflateFn, inflateFn, boundedMax},
};

}  // namespace

const ComprAlg& ComprAlg::null() { return kComprTable[0]; }
const ComprAlg& ComprAlg::lzo() { return kComprTable[1]; }
const ComprAlg& ComprAlg::deflate() { return kComprTable[2]; }

const ComprAlg& ComprAlg::alg(int n) {
    IPSEC_CHECK(n >= 0 && n < kAlgCount);
    return kComprTable[n];
}

// Only the deflate row gets zlib streams; the other rows run with a null pointer.
Compressor::Compressor(const ComprAlg& alg)
    : m_alg(&alg), m_streams(&alg == &ComprAlg::deflate() ? new ComprStreams : nullptr) {}

Compressor::Compressor(int id) : Compressor(ComprAlg::alg(id)) {}

Compressor::~Compressor() {
    if (!m_streams)
        return;
    if (m_streams->defReady)
        deflateEnd(&m_streams->def);
    if (m_streams->infReady)
        inflateEnd(&m_streams->inf);
    delete m_streams;
}

size_t Compressor::compress(uint8_t* out, size_t outCap, const uint8_t* in, size_t len) {
    return m_alg->compress(m_streams, out, outCap, in, len);
}

size_t Compressor::decompress(uint8_t* out, size_t outCap, const uint8_t* in, size_t len) {
    return m_alg->decompress(m_streams, out, outCap, in, len);
}
