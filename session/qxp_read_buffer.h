// QxpReadBuffer: the bytes of the QXP control connection that the session
// has not consumed yet. Each read lands right behind the buffered bytes
// (the library writes into the room reserved for it); the session then
// takes the whole frames from the front and the tail waits for the rest.
//
// Contract: one thread (the event loop); no allocation once the buffer has
// grown to its working size. The room handed out by reserve() stays valid
// until the next call that changes the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/packet.h"

class QxpReadBuffer {
public:
    // More unconsumed bytes than this end the session.
    static const unsigned int kMaxBuffered = 262144;

    // Room for `chunk` bytes behind the buffered ones; where they go.
    uint8_t* reserve(unsigned int chunk) {
        const unsigned int have = m_buf.size();
        m_buf.reserve(have + chunk);
        return m_buf.data() + have;
    }
    // `n` bytes were written into the reserved room.
    void arrived(unsigned int n) { m_buf.resize(m_buf.size() + n); }
    // Drops `used` bytes from the front; false when more than
    // kMaxBuffered bytes stay (used must not exceed size()).
    bool consumed(size_t used);
    void clear() { m_buf.resize(0); }

    const uint8_t* data() const { return m_buf.data(); }
    unsigned int size() const { return m_buf.size(); }

private:
    TLVBuffer m_buf;
};
