// The gateway's side of one QXP connection, for the test gateway: TLS, the
// HTTP upgrade ("POST /tovo/js?prot=1&svc=N", the session cookie's DSID
// checked), the client's frames (a 2-byte little-endian length, each frame
// raw-deflated when the gateway compresses), the open message, the open
// reply, and the gateway's stream of records (2-byte length and payload;
// length 0 and a code close the open) inside one raw deflate stream with a
// gzip header when compression is on. Written from the wire description,
// independently of the client's library.
//
// Contract:
// - Event-loop thread only. The connection owns its socket and TLS
//   object; the gateway (Listener) owns the connection and deletes it
//   after finished(), never from inside a call of the connection.
// - Records the service sends are collected and written once per loop
//   pass (a queued notification), so a burst of packets costs one TLS
//   write; past kMaxPending unwritten bytes further data is refused (a
//   full router queue: the packet is lost).
// - The probe (service 1) gets its upgrade reply and nothing more; an open
//   for service 4 is answered with the policy's open status and, when 0,
//   its stream goes to the service the listener returns.
#pragma once

#include <openssl/ssl.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dsio.h"

namespace qxgw {

// What the gateway answers; read each time a connection needs a value, so
// commands change what later upgrades and opens get.
struct QxpServerPolicy {
    std::string dsid;        // the DSID the cookie must carry; empty: any
    int upgradeStatus = 200; // 302: "Found" (the session timed out)
    int openStatus = 0;      // < 0: the open is never answered
    bool gzip = false;
    int version = 3;         // the "QXP-Version" header; < 0: none
};

// The byte stream of one accepted open.
class QxpStreamService {
public:
    virtual ~QxpStreamService() {}
    // The client's bytes, the unconsumed rest of earlier calls first;
    // returns how many it consumed.
    virtual size_t received(const uint8_t* data, size_t len) = 0;
};

class QxpServerConnection : public DsIoHandler {
public:
    static const size_t kMaxPending = 8u << 20;
    static const size_t kMaxHeader = 65536;

    class Listener {
    public:
        virtual ~Listener() {}
        // An upgrade request arrived (for the statistics).
        virtual void upgradeSeen(QxpServerConnection* c, int service, const std::string& cookie) {
            (void)c;
            (void)service;
            (void)cookie;
        }
        // A service-4 open was accepted; the stream goes to the returned
        // service (owned by the listener; null: the bytes are dropped).
        virtual QxpStreamService* opened(QxpServerConnection* c) = 0;
        // The open's stream ended (a close either way, a drop, an error).
        virtual void openEnded(QxpServerConnection* c) = 0;
        // The connection is over; delete it later.
        virtual void finished(QxpServerConnection* c) = 0;
    };

    QxpServerConnection(int fd, SSL_CTX* ctx, const QxpServerPolicy* policy, Listener* listener);
    ~QxpServerConnection() override;
    QxpServerConnection(const QxpServerConnection&) = delete;
    QxpServerConnection& operator=(const QxpServerConnection&) = delete;

    // Data for the client as records; false when no open is accepted or too
    // much is waiting.
    bool sendData(const uint8_t* data, size_t len);
    // A close record with this code; the open ends.
    void sendClose(uint8_t code);
    // Ends the TCP connection at once with a reset: no close record.
    void drop();

    bool handleIo(DsIoHandle* h) override;
    bool handleNotification(DsIoNotification* n) override;
    const char* getName() override { return "QxpServerConnection"; }

    uint64_t bytesIn() const { return m_bytesIn; }
    uint64_t bytesOut() const { return m_bytesOut; }

private:
    enum Phase { kHandshake, kHeader, kProbe, kOpen, kData, kClosing, kDone };

    void readTls();
    bool writeTls();
    void onHeader(const std::string& header);
    void reply(const std::string& text, bool thenClose);
    // Client frames from m_in; false when the connection failed.
    bool decodeFrames();
    bool takeFrame(const uint8_t* body, size_t n);
    void consumeStream();
    bool parseOpen();
    void clientClosed();
    void endOpen();
    void queueRecord(const uint8_t* data, size_t len);
    void flushRecords();
    void finish();
    void updateInterest();

    int m_fd;
    SSL* m_ssl;
    const QxpServerPolicy* m_policy;
    Listener* m_listener;
    QxpStreamService* m_svc = nullptr;
    DsIoHandle m_handle;
    DsIoNotification m_flush;
    Phase m_phase = kHandshake;
    bool m_gzip = false;          // this upgrade's gateway stream is deflated
    bool m_freshChannel = true;   // no gateway stream began on this TLS channel yet

    std::string m_header;
    std::vector<uint8_t> m_in;      // TLS plaintext not yet framed
    std::vector<uint8_t> m_stream;  // the client's decoded stream
    std::vector<uint8_t> m_records; // records not yet deflated/written
    std::vector<uint8_t> m_out;     // bytes for SSL_write
    z_stream m_inflate;
    bool m_inflateInit = false;
    z_stream m_deflate;
    bool m_deflateInit = false;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
};

// A server context with a fresh self-signed certificate (EC P-256), TLS
// 1.2 at least; the pins are the lower-case hex SHA-256 and MD5 of the
// certificate's DER bytes (tests/support/self_signed.h makes it).
struct ServerIdentity {
    SSL_CTX* ctx = nullptr;
    std::string sha256Pin;
    std::string md5Pin;
    ~ServerIdentity();
    bool create(std::string* why);
};

}  // namespace qxgw
