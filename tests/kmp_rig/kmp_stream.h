// KmpStream: one TCP connection that carries KMP frames, as the QXP
// control connection carries them between the client and the gateway, on
// the event loop. Received bytes go to a receiver (a tunnel's
// receiveFromQxp) that says how many it consumed; the tail is kept for the
// next read. Frames to send are written at once or queued until the
// socket takes them.
//
// Contract: event-loop thread only; the stream owns its descriptor. The
// closed callback runs once, last, from inside the loop's call; it may
// delete the stream. The receiver must not delete it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/packet.h"

namespace kmprig {

class KmpStream : public DsIoHandler {
public:
    using Receiver = std::function<size_t(const uint8_t* data, size_t len)>;
    using Closed = std::function<void()>;

    // Bytes kept for one frame that has not arrived whole; a peer that
    // announces more is dropped.
    static const size_t kMaxPending = 1 << 20;

    KmpStream(int fd, Receiver receiver, Closed closed);
    ~KmpStream() override;

    // Queues the frame and writes what the socket takes; false when the
    // stream is closed.
    bool send(const TLVBuffer& frame);
    bool isOpen() const { return m_fd >= 0; }
    // Ends the connection (no callback).
    void close();

    bool handleIo(DsIoHandle* h) override;
    const char* getName() override { return "KmpStream"; }

    // A connected, non-blocking TCP socket; -1 on failure.
    static int connectTo(const sockaddr_in& to);
    // A listening socket on addr (port 0: the system picks); -1 on failure.
    static int listenOn(const sockaddr_in& addr, uint16_t* port);

private:
    bool flushOut();
    void fail();

    int m_fd;
    DsIoHandle m_handle;
    Receiver m_receiver;
    Closed m_closed;
    std::vector<uint8_t> m_in;
    std::vector<uint8_t> m_out;
};

}  // namespace kmprig
