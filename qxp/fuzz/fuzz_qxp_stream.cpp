// Feeds arbitrary gateway streams (plain or with gzip header and deflate)
// to the record decoder in arbitrary read sizes, with a reader limit. The
// work per input is bounded (about 130 KiB of decoded records, payload and
// close records alike) so that the target runs thousands of inputs a
// second.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qxp/qxp_dsssl_stream.h"

namespace {

class BoundedSink : public QXPStreamSink {
public:
    size_t held = 0;
    size_t total = 0;
    bool payload(const uint8_t* d, int n) override {
        // Reading the first and the last byte lets AddressSanitizer see a
        // range that reaches outside its buffer, without a pass over all.
        if (n > 0) {
            volatile uint8_t edge = d[0] ^ d[n - 1];
            (void)edge;
        }
        held += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
        return true;
    }
    // A close record counts as its three bytes: a stream of zeros inflates
    // to nothing but close records, and they too are work.
    bool closeRecord(int code, int) override {
        held += 3;
        total += 3;
        return code != 8;
    }
    bool chunkDone() override { return true; }
    bool full() override {
        if (held < 66560) return false;
        held = 0;  // the reader drains between passes
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bool compressed = data[0] & 1;
    size_t step = 1 + (data[1] % 64) * 97;
    data += 2;
    size -= 2;
    QXPStreamDecoder d;
    memset(&d, 0, sizeof(d));
    if (qxpStreamStart(&d, compressed) != 0) return 0;
    BoundedSink sink;
    size_t off = 0;
    int guard = 0;
    while (off < size || qxpStreamHasOutput(&d)) {
        size_t n = size - off < step ? size - off : step;
        int used = 0;
        int rc = qxpStreamDecode(&d, data + off, static_cast<int>(n), &used, &sink);
        if (rc != 0) break;
        off += static_cast<size_t>(used);
        // A few reader-limit cycles show what a bomb does; inflating
        // megabytes per input would leave the fuzzer no time to explore.
        if (sink.total > 2 * 66560) break;
        if (++guard > 1000000) __builtin_trap();  // no progress
    }
    qxpStreamEnd(&d);
    return 0;
}
