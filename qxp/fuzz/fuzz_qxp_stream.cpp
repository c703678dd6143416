// Feeds arbitrary gateway streams (plain or with gzip header and deflate)
// to the record decoder in arbitrary read sizes, with a reader limit.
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
        volatile uint8_t sink = 0;
        for (int i = 0; i < n; i++) sink ^= d[i];
        (void)sink;
        held += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
        return true;
    }
    bool closeRecord(int code, int) override { return code != 8; }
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
        if (sink.total > (8u << 20)) break;  // enough of a bomb for one input
        if (++guard > 1000000) __builtin_trap();  // no progress
    }
    qxpStreamEnd(&d);
    return 0;
}
