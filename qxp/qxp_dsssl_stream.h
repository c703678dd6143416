// Decoder of the gateway's stream: an optional gzip header and one raw
// deflate stream, carrying records (u16 length + payload; length 0 + u8
// code is a close record) whose boundaries fall anywhere.
//
// Contract: one decoder per connection, used under that connection's lock.
// The sink is told about payload, close records and chunk ends, and is asked
// before each chunk whether its reader is full; then decoding stops and the
// unused input is left to the caller (reported through *consumed), so a
// small compressed read never inflates into megabytes at once.
#pragma once

#include <cstdint>

#include "qxp/qxp.h"

// Output area of one inflate call.
#define QXP_DECODE_CHUNK 32768

class QXPStreamSink {
public:
    virtual ~QXPStreamSink() = default;
    // Payload of a data record; false when it could not be kept.
    virtual bool payload(const uint8_t* data, int len) = 0;
    // A close record; `rest` bytes of the chunk follow it. False ends
    // decoding.
    virtual bool closeRecord(int code, int rest) = 0;
    // After each decoded chunk; false ends decoding.
    virtual bool chunkDone() = 0;
    // True when no more output should be produced now.
    virtual bool full() = 0;
};

// Results of qxpStreamDecode besides 0.
enum {
    QXP_DECODE_STOPPED = -1,  // the sink ended decoding
};

// Starts the stream of a new open. A fresh (or hard-closed) channel checks
// the 10-byte gzip header before raw deflate; a reused channel resets its
// inflater and expects no header. Returns 0 or an error number.
int qxpStreamStart(QXPStreamDecoder* dec, bool compressed);
// Forgets the inflater (hard close).
void qxpStreamEnd(QXPStreamDecoder* dec);
// Clears the record parser's carry-over.
void qxpStreamResetRecords(QXPStreamDecoder* dec);
// Decodes `len` bytes. Returns 0 (all input used, or the sink is full),
// QXP_DECODE_STOPPED, or an error number: EPROTO for a bad gzip header or a
// corrupt deflate stream, ENOMEM when the sink could not keep payload.
int qxpStreamDecode(QXPStreamDecoder* dec, const uint8_t* in, int len, int* consumed,
                    QXPStreamSink* sink);
// True when the decoder holds output it has not handed out yet.
inline bool qxpStreamHasOutput(const QXPStreamDecoder* dec) { return dec->output_pending; }
