// The QXP handler's read path, from any bytes cut into reads at points the
// input chooses: each read lands behind the unconsumed bytes, the key
// management takes whole frames from the front (IpsecKmpHandler's
// receiveFromQxp with a handler that records), and the rest waits. The
// bytes consumed are exactly those of the whole frames at the front (as an
// independent reading of the 20-byte headers counts them), never more than
// were buffered; more than the limit left over ends the stream.
//
// Input: records of [length u16 little-endian][that many bytes], one read
// each (at most the handler's read chunk).
#include <cstdint>
#include <cstring>

#include "foundation/bigendian.h"
#include "ipsec/kmp_handler.h"
#include "session/qxp_read_buffer.h"
#include "session/qxphandler.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

class RecordingKmp : public IpsecKmpHandler {
public:
    size_t messages = 0;
    size_t payloadBytes = 0;
    bool sendToQxp(TLVBuffer&) override { return true; }
    bool receiveKmpMsg(int, TLVBuffer& payload) override {
        ++messages;
        payloadBytes += payload.size();
        return true;
    }
    bool handleIpsecEvent(uint32_t, IpsecEngineEvent, TLVBuffer&) override { return true; }
};

// The bytes of the whole frames at the front of data.
size_t wholeFrames(const uint8_t* data, size_t len) {
    size_t pos = 0;
    while (len - pos >= 20) {
        const uint64_t n = 20 + static_cast<uint64_t>(DSGetBE32(data + pos + 16));
        if (len - pos < n)
            break;
        pos += static_cast<size_t>(n);
    }
    return pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordingKmp kmp;
    QxpReadBuffer buf;
    size_t pos = 0;
    while (size - pos >= 2) {
        size_t n = data[pos] | (data[pos + 1] << 8);
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        if (n > QxpHandler::kReadChunk)
            n = QxpHandler::kReadChunk;
        uint8_t* room = buf.reserve(QxpHandler::kReadChunk);
        memcpy(room, data + pos, n);
        pos += n;
        buf.arrived(static_cast<unsigned int>(n));
        const size_t expected = wholeFrames(buf.data(), buf.size());
        const size_t used = kmp.receiveFromQxp(buf.data(), buf.size());
        check(used <= buf.size());
        check(used == expected);
        if (!buf.consumed(used)) {
            check(buf.size() > QxpReadBuffer::kMaxBuffered);
            buf.clear();  // the session ends; a new connection starts empty
        }
        check(buf.size() <= QxpReadBuffer::kMaxBuffered);
    }
    return 0;
}
