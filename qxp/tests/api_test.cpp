// The exported functions' argument checks, set-up and the callback queue,
// without a gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "qxp/qxp.h"
#include "qxp/qxp_dsssl.h"

namespace {

// Holds a copy of every delivered record, in order; each fixture SetUp clears it.
std::vector<_QXPCallbackInfo> g_seen;

// Callback for the fixture's handle: checks that the type argument matches the record's own type,
// then keeps a copy of the record.
void record(int type, _QXPVrx*, _QXPConnection*, _QXPCallbackInfo* info, void*) {
    EXPECT_EQ(info->type, type);
    g_seen.push_back(*info);
}

// Each test gets a fresh handle for a loopback gateway address, freed by qxpCleanup afterwards.
struct Handle : ::testing::Test {
    _QXPVrx* v = nullptr;
    void SetUp() override {
        g_seen.clear();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v = qxpInit2("gw.test", record, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ASSERT_NE(v, nullptr);
    }
    void TearDown() override { qxpCleanup(v); }
};

// Records whose size the caller states are checked against the real
// layout, and the callback record keeps pointers in pointer fields.
static_assert(sizeof(QXPStatistics) == 48, "statistics record");
// These sizes are the ones callers put in a record's size field; qxpGetStatistics refuses a record
// one byte short of 48.
static_assert(sizeof(QXPLookupResult) == 40, "lookup result record");
static_assert(std::is_same<decltype(_QXPCallbackInfo::data), void*>::value, "typed data");
static_assert(std::is_same<decltype(_QXPCallbackInfo::conn), _QXPConnection*>::value, "typed conn");

TEST_F(Handle, InitDefaults) {
    EXPECT_EQ(qxpGetFlags(v), QXP_OPT_GZIP);
    EXPECT_EQ(v->write_buf_size, 65536);
    // The address was passed with port zero; the handle's copy carries 443.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&v->gw_addr)->sin_port), 443);
    EXPECT_GE(qxpGetCBHandle(v), 0);
    EXPECT_EQ(qxpGetCBHandle(nullptr), -1);
    EXPECT_EQ(qxpVersion(), 0x10000);
    // A null host or a null callback makes qxpInit2 return nullptr; the null host case sets
    // EINVAL.
    EXPECT_EQ(qxpInit2(nullptr, record, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qxpInit2("h", nullptr, nullptr, 0), nullptr);
    // Setting 8 yields 10, so the default bit stays set beside the new one.
    EXPECT_EQ(qxpSetFlags(v, 8), 0);
    EXPECT_EQ(qxpGetFlags(v), 10);
    // Security flags keep only the low four bits: 0xFF reads back as 0xF.
    EXPECT_EQ(qxpSetSecurityFlags(v, 0xFF), 0);
    EXPECT_EQ(qxpGetSecurityFlags(v), 0xF);
    EXPECT_EQ(qxpEnableFips(nullptr, 1), 0);
    EXPECT_EQ(qxpEnableFips(v, 0), 1);
}

TEST_F(Handle, PinAndCertificateCallback) {
    EXPECT_EQ(qxpSetCertificateCallback(v, nullptr, nullptr), 1);
    // A 40-character pin is refused with EINVAL and leaves cert_pin empty; a 64-character one is
    // stored, and a later null is refused without clearing it.
    EXPECT_EQ(qxpSetCertMD5(v, std::string(40, 'a').c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(v->cert_pin, "");
    ASSERT_EQ(qxpSetCertMD5(v, std::string(64, 'b').c_str()), 0);
    EXPECT_EQ(qxpSetCertMD5(v, nullptr), -1);
    EXPECT_EQ(std::string(v->cert_pin), std::string(64, 'b'));
    // Setting a certificate callback returns 1 before a pin is stored and 0 after.
    EXPECT_EQ(qxpSetCertificateCallback(v, nullptr, nullptr), 0);
}

TEST_F(Handle, BufferSizeCookieAndStatistics) {
    // Zero and negative sizes are refused with EINVAL; 4096 is taken as the new write_buf_size.
    for (int bad : {0, -1, -65536}) {
        EXPECT_EQ(qxpSetSendBufSz(v, bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(qxpSetSendBufSz(v, 4096), 0);
    EXPECT_EQ(v->write_buf_size, 4096);
    // A cookie containing CR LF is refused, as is null; a plain one is stored as given.
    EXPECT_EQ(qxpSetSessionCookie(v, "DSID=a;\r\nX: y"), -1);
    EXPECT_EQ(qxpSetSessionCookie(v, nullptr), -1);
    EXPECT_EQ(qxpSetSessionCookie(v, "DSID=abc;"), 0);
    EXPECT_STREQ(v->cookie->c_str(), "DSID=abc;");
    QXPStatistics st{};
    st.size = 47;
    EXPECT_EQ(qxpGetStatistics(v, &st), -1);
    EXPECT_EQ(errno, EINVAL);
    st.size = sizeof(st);
    EXPECT_EQ(qxpGetStatistics(v, &st), 0);
}

TEST_F(Handle, ConnectNeedsAnEstablishedHandle) {
    _QXPConnection* c = nullptr;
    // Before qxpEstablish a well-formed connect fails with ENOTCONN. The bad services and the
    // empty host still report EINVAL, so argument checks come first.
    EXPECT_EQ(qxpConnect(v, "h", 0, 443, 4, nullptr, &c), -1);
    EXPECT_EQ(errno, ENOTCONN);
    for (int service : {0, 100, 256, 258}) {
        EXPECT_EQ(qxpConnect(v, "h", 0, 443, static_cast<uint16_t>(service), nullptr, &c), -1);
        EXPECT_EQ(errno, EINVAL) << service;
    }
    EXPECT_EQ(qxpConnect(v, "", 0, 443, 4, nullptr, &c), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qxpWrite(nullptr, "x", 1, nullptr), -1);
    EXPECT_EQ(qxpRead(nullptr, nullptr, 0), -1);
    EXPECT_EQ(qxpDisconnect(nullptr), -1);
    QXPServiceControlReply reply{};
    reply.size = sizeof(reply);
    EXPECT_EQ(qxpServiceControl(v, 1, 1, nullptr, 0, &reply), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(Handle, ProxyText) {
    struct Case {
        const char* text;
        int rc;
        const char* host;
        int port;
    } cases[] = {
        {"[::1]:8080", 0, "::1", 8080},
        {"127.0.0.1:3128;127.0.0.2:8080", 0, "127.0.0.1", 3128},
        {"[fe80::1]", -1, nullptr, 0},
        {"[::1]:", -1, nullptr, 0},
        {"proxy", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const auto& k : cases) {
        // Cleared so the address checked below can only come from this call.
        memset(&v->proxy->addr, 0, sizeof(v->proxy->addr));
        // Expected: bracketed IPv6 with port; a semicolon list uses its first entry. A bracket
        // without port, an empty port, a bare name and empty text are refused.
        EXPECT_EQ(qxpSetProxy(v, k.text, "alice", "secret"), k.rc) << k.text;
        if (k.rc != 0) continue;
        char text[64] = "";
        int port = 0;
        // The stored family decides which sockaddr layout holds the address and port.
        if (v->proxy->addr.ss_family == AF_INET6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&v->proxy->addr);
            inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof(text));
            port = ntohs(s6->sin6_port);
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&v->proxy->addr);
            inet_ntop(AF_INET, &s4->sin_addr, text, sizeof(text));
            port = ntohs(s4->sin_port);
        }
        EXPECT_STREQ(text, k.host) << k.text;
        EXPECT_EQ(port, k.port) << k.text;
        EXPECT_STREQ(v->proxy->get_username(), "alice");
    }
    EXPECT_EQ(qxpSetProxy(v, nullptr, nullptr, nullptr), -1);
}

TEST_F(Handle, QueuedCallbacksAreAllDeliveredAndStopAfterTeardown) {
    qxpSetFlags(v, QXP_OPT_QUEUED);
    // Stray wake-up bytes only wake; every queued record is delivered once.
    char junk[5] = {1, 1, 1, 1, 1};
    // Five stray bytes sit on the worker socket before any record exists; one qxpGetCallbacks must
    // still deliver the three records, each exactly once.
    ASSERT_EQ(send(v->worker_sock, junk, sizeof(junk), 0), 5);
    for (int i = 0; i < 3; i++)
        _qxpInvokeCallback(QXP_SESSION_TIMEOUT, 0, v, nullptr, 0, nullptr, 0, 0);
    qxpGetCallbacks(v);
    EXPECT_EQ(g_seen.size(), 3u);
    qxpGetCallbacks(v);  // nothing more to read or deliver
    EXPECT_EQ(g_seen.size(), 3u);
    g_seen.clear();
    // After QXP_TEARDOWN_DONE is queued, the later record is not delivered; only the teardown
    // arrives, carrying its value 4.
    _qxpInvokeCallback(QXP_TEARDOWN_DONE, 0, v, nullptr, 0, nullptr, 0, 4);
    _qxpInvokeCallback(QXP_SESSION_TIMEOUT, 0, v, nullptr, 0, nullptr, 0, 0);
    qxpGetCallbacks(v);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].type, QXP_TEARDOWN_DONE);
    EXPECT_EQ(g_seen[0].value, 4);
}

// Reads what the caller end of the socket pair holds now.
int pendingBytes(_QXPVrx* v) {
    char buf[64];
    // MSG_PEEK with MSG_DONTWAIT counts announcement bytes without consuming them or blocking; an
    // error or empty socket counts as 0.
    ssize_t n = recv(v->caller_sock, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? static_cast<int>(n) : 0;
}

TEST_F(Handle, RecordsQueuedDuringALoopPassAreAnnouncedOnce) {
    qxpSetFlags(v, QXP_OPT_QUEUED);
    // During a pass nothing is written until the worker says so, then one
    // byte covers every record; a record queued outside a pass announces
    // itself.
    qxpDeferAnnouncements(v);
    _qxpInvokeCallback(QXP_SESSION_TIMEOUT, 0, v, nullptr, 0, nullptr, 0, 0);
    _qxpInvokeCallback(QXP_SESSION_TIMEOUT, 0, v, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(pendingBytes(v), 0);
    // Both records queued during the deferred pass are announced by a single byte.
    qxpAnnounceNow(v);
    EXPECT_EQ(pendingBytes(v), 1);
    // The queue already holds announced records, so neither this record nor the flush adds a
    // second byte.
    _qxpInvokeCallback(QXP_SESSION_TIMEOUT, 0, v, nullptr, 0, nullptr, 0, 0);  // queue not empty
    qxpFlushAnnouncements(v);
    EXPECT_EQ(pendingBytes(v), 1);
    qxpGetCallbacks(v);
    EXPECT_EQ(g_seen.size(), 3u);
    // Delivery also drains the announcement byte.
    EXPECT_EQ(pendingBytes(v), 0);
    // Outside a pass, a record queued on an empty queue writes its own byte.
    _qxpInvokeCallback(QXP_SESSION_TIMEOUT, 0, v, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(pendingBytes(v), 1);
    qxpGetCallbacks(v);
    EXPECT_EQ(g_seen.size(), 4u);
}

struct Delivered {
    int type;
    void* context;
};
std::vector<Delivered> g_delivered;
// The connection whose handler releases it on its first delivery; reset to null so the release
// happens once.
_QXPConnection* g_releaseAfterFirst = nullptr;

void recordContext(int type, _QXPVrx*, _QXPConnection* conn, _QXPCallbackInfo*, void* ctx) {
    g_delivered.push_back({type, ctx});
    if (conn && conn == g_releaseAfterFirst) {
        g_releaseAfterFirst = nullptr;
        qxpCleanupConnection(conn);
    }
}

TEST_F(Handle, CompletionsKeepTheirContextAndReleaseTheirConnection) {
    qxpSetFlags(v, QXP_OPT_QUEUED);
    v->callback = recordContext;
    g_delivered.clear();
    int first = 1, second = 2;
    _QXPConnection* a = qxpNewConnection(v);
    _QXPConnection* b = qxpNewConnection(v);
    ASSERT_TRUE(a && b);
    a->context = &first;
    b->context = &second;
    a->state = b->state = QXP_CS_DEAD;
    // Runs of completions of one connection, and a record of another kind
    // between them: each is counted until delivered.
    _qxpInvokeCallback(QXP_WRITE_DONE, 0, v, a, 0, nullptr, 10, 0);
    _qxpInvokeCallback(QXP_READ_DONE, 0, v, a, 0, nullptr, 20, 0);
    _qxpInvokeCallback(QXP_WRITE_DONE, 0, v, b, 0, nullptr, 30, 0);
    _qxpInvokeCallback(QXP_DISCONNECT_DONE, 0, v, b, 0, nullptr, 0, 0);
    _qxpInvokeCallback(QXP_WRITE_DONE, 0, v, b, 0, nullptr, 40, 0);
    // cb_in_progress counts every queued record of a connection, including b's disconnect between
    // its two writes: 2 for a, 3 for b.
    EXPECT_EQ(a->cb_in_progress, 2);
    EXPECT_EQ(b->cb_in_progress, 3);
    // Released by the handler of its first record: its second is dropped.
    g_releaseAfterFirst = b;
    // Delivery keeps queue order: a's two records with a's context, then b's first write.
    // Releasing b in that handler drops b's disconnect and second write, yet both counters still
    // reach zero.
    qxpGetCallbacks(v);
    ASSERT_EQ(g_delivered.size(), 3u);
    EXPECT_EQ(g_delivered[0].context, &first);
    EXPECT_EQ(g_delivered[1].context, &first);
    EXPECT_EQ(g_delivered[2].type, QXP_WRITE_DONE);
    EXPECT_EQ(g_delivered[2].context, &second);
    EXPECT_EQ(a->cb_in_progress, 0);
    EXPECT_EQ(b->cb_in_progress, 0);
    EXPECT_TRUE(b->flags & QXP_CF_RELEASED);
    qxpFreeConnection(a);
    qxpFreeConnection(b);
}

TEST(QxpErrors, Messages) {
    // Code 0 has no message. A real code gets a non-empty string the caller frees with
    // qxpFreeErrorMessage.
    EXPECT_EQ(qxpGetErrorMessage(0), nullptr);
    char* m = qxpGetErrorMessage(ENOENT);
    ASSERT_NE(m, nullptr);
    EXPECT_GT(strlen(m), 0u);
    qxpFreeErrorMessage(m);
    // QXP_ERROR_SetError returns -1 and leaves the code for qxpGetLastError.
    EXPECT_EQ(QXP_ERROR_SetError(ENOTCONN), -1);
    EXPECT_EQ(qxpGetLastError(), ENOTCONN);
}

}  // namespace
