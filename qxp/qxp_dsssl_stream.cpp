/*
 * Decodes the gateway's byte stream into records and hands them to a QXPStreamSink. qxpStreamStart
 * clears the record parser and either resets the existing raw inflater or builds a new one, which
 * also arms a check of a 10-byte gzip header. qxpStreamDecode either slices plain input or
 * inflates compressed input into 32 KiB chunks, and runs parseRecords over each chunk. The parser
 * keeps its carry-over in the decoder (more_bytes, pending_byte, has_pending_byte,
 * close_code_due), so a record may be split at any byte between calls. qxpStreamEnd releases the
 * inflater and zeroes the decoder, so the next qxpStreamStart begins from scratch.
 */
#include "qxp/qxp_dsssl_stream.h"

#include <cerrno>
#include <cstring>

#include "foundation/log.h"

namespace {

// The gzip header the gateway puts before its raw deflate stream: magic,
// method deflate, no flags (so exactly 10 bytes); time, extra flags and OS
// are free.
bool gzipHeaderByteOk(int index, uint8_t b) {
    // Index is the byte's offset in the header, 0 to 9; offsets 4 to 9 (time, extra flags, OS)
    // accept any value.
    switch (index) {
        case 0: return b == 0x1f;
        case 1: return b == 0x8b;
        case 2: return b == 8;
        case 3: return b == 0;
        default: return true;
    }
}

// Runs the record parser over one chunk of decoded bytes.
int parseRecords(QXPStreamDecoder* d, const uint8_t* p, int n, QXPStreamSink* sink) {
    int i = 0;
    // The remaining payload of a record begun in an earlier chunk goes first. For example, with a
    // length of 100 and 40 bytes delivered before, more_bytes is 60.
    if (d->more_bytes > 0 && n > 0) {
        int take = n < d->more_bytes ? n : d->more_bytes;
        if (!sink->payload(p, take)) return ENOMEM;
        d->more_bytes = static_cast<uint16_t>(d->more_bytes - take);
        i = take;
    }
    while (i < n) {
        if (d->close_code_due) {
            d->close_code_due = false;
            // The code byte follows a zero length, possibly in a later chunk; `rest` counts the
            // bytes of this chunk after the code.
            int code = p[i++];
            if (!sink->closeRecord(code, n - i)) return QXP_DECODE_STOPPED;
            continue;
        }
        if (!d->has_pending_byte) {
            // Only the low length byte is left in this chunk: it is kept, and the next chunk
            // supplies the high byte.
            if (n - i < 2) {
                d->pending_byte = p[i++];
                d->has_pending_byte = true;
                break;
            }
        }
        int lo = d->has_pending_byte ? d->pending_byte : p[i++];
        // Little-endian: the bytes 0x34 0x12 give a length of 0x1234 (4660).
        int len = lo | (p[i++] << 8);
        d->has_pending_byte = false;
        if (len == 0) {
            d->close_code_due = true;
            continue;
        }
        // A payload cut by the chunk end leaves its remainder in more_bytes; it fits because len
        // is at most 0xFFFF.
        int take = n - i < len ? n - i : len;
        if (take > 0 && !sink->payload(p + i, take)) return ENOMEM;
        i += take;
        d->more_bytes = static_cast<uint16_t>(len - take);
    }
    return 0;
}

}  // namespace

// A reused inflater is only reset and gz_header_left stays 0, so no header is expected. A new one
// is raw deflate with windowBits -11 and must see the 10 header bytes first.
int qxpStreamStart(QXPStreamDecoder* d, bool compressed) {
    qxpStreamResetRecords(d);
    d->compressed = compressed;
    d->output_pending = false;
    d->gz_header_left = 0;
    if (!compressed) return 0;
    if (d->zs_init) return inflateReset(&d->zs) == Z_OK ? 0 : ENOMEM;
    memset(&d->zs, 0, sizeof(d->zs));
    if (inflateInit2(&d->zs, -11) != Z_OK) return ENOMEM;
    d->zs_init = true;
    d->gz_header_left = 10;
    return 0;
}

void qxpStreamEnd(QXPStreamDecoder* d) {
    if (d->zs_init) inflateEnd(&d->zs);
    // Zeroing clears zs_init, so the next start builds a fresh inflater and checks the header
    // again.
    memset(d, 0, sizeof(*d));
}

void qxpStreamResetRecords(QXPStreamDecoder* d) {
    d->more_bytes = 0;
    d->pending_byte = 0;
    d->has_pending_byte = false;
    d->close_code_due = false;
}

int qxpStreamDecode(QXPStreamDecoder* d, const uint8_t* in, int len, int* consumed,
                    QXPStreamSink* sink) {
    int used = 0;
    *consumed = 0;
    // Plain input goes to the parser in slices of at most QXP_DECODE_CHUNK. *consumed is set
    // before any error return, so the caller knows that the failing slice was taken.
    if (!d->compressed) {
        while (used < len) {
            if (sink->full()) break;
            int take = len - used < QXP_DECODE_CHUNK ? len - used : QXP_DECODE_CHUNK;
            int rc = parseRecords(d, in + used, take, sink);
            used += take;
            *consumed = used;
            if (rc != 0) return rc;
            if (!sink->chunkDone()) return QXP_DECODE_STOPPED;
        }
        return 0;
    }
    // Header bytes may arrive over several calls. index = 10 - gz_header_left, so with 7 left the
    // byte at hand is offset 3, the flags.
    while (d->gz_header_left > 0 && used < len) {
        int index = 10 - d->gz_header_left;
        if (!gzipHeaderByteOk(index, in[used])) {
            DS_LOG("worker", 10, "bad gzip header byte 0x%02x at offset %d", in[used], index);
            *consumed = used;
            return EPROTO;
        }
        used++;
        d->gz_header_left--;
    }
    *consumed = used;
    // Reached when compression was requested but the inflater was never set up, for example after
    // inflateInit2 failed.
    if (!d->zs_init) return EPROTO;
    uint8_t out[QXP_DECODE_CHUNK];
    // The loop also runs with no input left while output_pending says that the last call filled
    // the whole output area.
    while (used < len || d->output_pending) {
        if (sink->full()) break;
        d->zs.next_in = const_cast<Bytef*>(in + used);
        d->zs.avail_in = static_cast<uInt>(len - used);
        d->zs.next_out = out;
        d->zs.avail_out = sizeof(out);
        int rc = inflate(&d->zs, Z_SYNC_FLUSH);
        int produced = static_cast<int>(sizeof(out) - d->zs.avail_out);
        // used is derived from what inflate left in avail_in, so it counts exactly the input
        // inflate took.
        used = len - static_cast<int>(d->zs.avail_in);
        *consumed = used;
        // Clearing next_in means the inflater keeps no pointer into the caller's buffer between
        // calls.
        d->zs.next_in = nullptr;
        d->zs.avail_in = 0;
        if (rc == Z_STREAM_END) {
            // A finished deflate stream: the next bytes start a new one.
            d->output_pending = false;
            // The bytes after a finished stream go straight into a new raw stream, with no gzip
            // header.
            if (inflateReset(&d->zs) != Z_OK) return ENOMEM;
        } else if (rc == Z_OK) {
            // A full output area means inflate may still hold output; qxpStreamHasOutput reports
            // this to the caller.
            d->output_pending = d->zs.avail_out == 0;
        } else if (rc == Z_BUF_ERROR) {
            d->output_pending = false;
            // Z_BUF_ERROR with no output means no progress is possible until more input comes.
            if (produced == 0) break;  // needs more input
        } else {
            // What inflated cleanly before the corruption is still delivered.
            DS_LOG("worker", 10, "inflate failed with %d: %s", rc,
                   d->zs.msg ? d->zs.msg : "no message");
            d->output_pending = false;
            if (produced > 0) {
                int prc = parseRecords(d, out, produced, sink);
                if (prc != 0) return prc;
                if (!sink->chunkDone()) return QXP_DECODE_STOPPED;
            }
            return EPROTO;
        }
        if (produced > 0) {
            int prc = parseRecords(d, out, produced, sink);
            if (prc != 0) return prc;
            if (!sink->chunkDone()) return QXP_DECODE_STOPPED;
        }
        // Z_OK with no output and all input used: nothing more can come out now.
        if (produced == 0 && rc == Z_OK && used >= len) break;
    }
    return 0;
}
