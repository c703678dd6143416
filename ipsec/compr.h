// Packet compression of the ESP security associations: the table the
// gateway chooses from by number (group 8 attribute 3) and the handle an SA
// keeps to one row.
//
// A row id from outside must be compared with kAlgCount before alg(n) is
// called: alg(n) stops the program for an id outside the table.
// Event-loop thread only: LZO's work area is one static area.
#pragma once

#include <cstddef>
#include <cstdint>

struct ComprStreams;

// One row. Both functions take (streams, out, out capacity, in, in length)
// and return the output length, 0 on failure. streams holds the reusable
// zlib state of the caller (may be null: deflate then uses a one-shot
// stream). LZO1X-1 compression does not bound its output by the capacity:
// the room after out must hold maxCompressed(in length) bytes.
struct ComprAlg {
    static const int kAlgCount = 3;

    size_t (*compress)(ComprStreams* s, uint8_t* out, size_t outCap, const uint8_t* in,
                       size_t len);
    size_t (*decompress)(ComprStreams* s, uint8_t* out, size_t outCap, const uint8_t* in,
                         size_t len);
    // Most bytes compress may write for len input bytes and this capacity.
    size_t (*maxCompressed)(size_t len, size_t outCap);

    static const ComprAlg& null();     // row 0: copy
    static const ComprAlg& lzo();      // row 1: LZO1X-1, safe LZO1X decompression
    static const ComprAlg& deflate();  // row 2: zlib format at level 1
    static const ComprAlg& alg(int n);
};

// The compression handle of one SA: its row and, for deflate, one zlib
// stream per direction that is reset, not rebuilt, per packet (built on
// first use).
class Compressor {
public:
    explicit Compressor(const ComprAlg& alg);
    explicit Compressor(int id);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    size_t compress(uint8_t* out, size_t outCap, const uint8_t* in, size_t len);
    size_t decompress(uint8_t* out, size_t outCap, const uint8_t* in, size_t len);
    size_t maxCompressed(size_t len, size_t outCap) const {
        return m_alg->maxCompressed(len, outCap);
    }
    const ComprAlg& alg() const { return *m_alg; }
    bool isNull() const { return m_alg == &ComprAlg::null(); }

private:
    const ComprAlg* m_alg;
    ComprStreams* m_streams;
};
