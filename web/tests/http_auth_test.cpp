// Proxy credentials: NTLMv2 known answers from the published NTLM protocol
// documentation's worked example, the answer message's layout, challenge
// limits, Basic per RFC 7617, and the choice of scheme.
#include "web/http_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "foundation/mempool.h"
#include "web/http_connection.h"
#include "web/http_requester.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte and skips single spaces, so long values can be grouped. Each group
// must hold an even number of valid digits, since std::stoi throws on anything else.
Bytes hex(const char* h) {
    Bytes out;
    for (const char* p = h; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Puts each char in the low byte followed by a zero byte. That is UTF-16LE only for ASCII; for
// example, "User" becomes 8 bytes.
Bytes utf16(const std::string& s) {
    Bytes out;
    for (char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, so the buffer is sized for
// that and then cut to the returned length. For example, 48 bytes give 64 characters.
std::string b64(const Bytes& b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), b.data(),
                            static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
// '='. For example, "YTpi" gives 3 bytes, while "QQ==" returns 3 and is cut to 1. Invalid input
// gives an empty result.
Bytes unb64(const std::string& s) {
    Bytes out(s.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (!s.empty() && s.back() == '=') ++pad;
    if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Little-endian read. The top byte is widened before the shift by 24, so bit 31 is not set through
// a signed int.
uint32_t le32(const Bytes& b, size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t le16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

// The worked example: user "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aa..., time 0, and the
// challenge's target information naming domain "Domain" and server "Server".
const char kServerChallenge[] = "0123456789abcdef";
const char kTargetInfo[] =
    "02000c0044006f006d00610069006e00"
    "01000c00530065007200760065007200"
    "00000000";

// A challenge message (type 2) with the given target name and information.
Bytes challenge(const Bytes& targetName, const Bytes& info, const char* serverChallenge) {
    // Builds the 48-byte header and then appends the target name and information. Lengths and
    // offsets go only into their low bytes, so each part must be under 256 bytes and infoOff must
    // stay below 256.
    Bytes m(48, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    size_t nameOff = 48, infoOff = 48 + targetName.size();
    m[12] = static_cast<uint8_t>(targetName.size());
    m[14] = m[12];
    m[16] = static_cast<uint8_t>(nameOff);
    // The flags are copied as written. UnusableChallengesGiveNoAnswer clears byte 22 to stop the
    // target information being announced.
    m[20] = 0x33, m[21] = 0x82, m[22] = 0x8a, m[23] = 0xe2;
    Bytes sc = hex(serverChallenge);
    std::copy(sc.begin(), sc.end(), m.begin() + 24);
    m[40] = static_cast<uint8_t>(info.size());
    m[42] = m[40];
    m[44] = static_cast<uint8_t>(infoOff);
    m.insert(m.end(), targetName.begin(), targetName.end());
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

// Fixes the client challenge to eight 0xaa bytes and the time to zero, so responses match the
// worked example byte for byte. Tests that check only offsets or null results do without it.
struct FixedClient {
    FixedClient() {
        Bytes cc = hex("aaaaaaaaaaaaaaaa");
        uint8_t zero[8] = {};
        DSNtlmSetFixedClientData(cc.data(), zero);
    }
    ~FixedClient() { DSNtlmSetFixedClientData(nullptr, nullptr); }
};

TEST(NtlmTest, KnownAnswersOfTheWorkedExample) {
    uint8_t owf[16];
    ASSERT_TRUE(DSNtlmOwfV2("User", "Password", "Domain", owf));
    EXPECT_EQ(Bytes(owf, owf + 16), hex("0c868a403bfd7a93a3001ef22ef02e3f"));

    Bytes sc = hex(kServerChallenge), cc = hex("aaaaaaaaaaaaaaaa");
    uint8_t lm[24];
    // The LMv2 answer is 16 HMAC bytes followed by the client challenge itself, as the last 8
    // expected bytes show.
    ASSERT_TRUE(DSNtlmLmV2Response(owf, sc.data(), cc.data(), lm));
    EXPECT_EQ(Bytes(lm, lm + 24), hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));

    Bytes info = hex(kTargetInfo);
    uint8_t zero[8] = {};
    uint8_t nt[256];
    size_t n = DSNtlmV2Response(owf, sc.data(), cc.data(), zero, info.data(), info.size(), nt,
                                sizeof(nt));
    // The 16-byte proof, the 28-byte blob start, the target information and 4 trailing bytes. Here
    // the information is 36 bytes, so n is 84.
    ASSERT_EQ(n, 16 + 28 + info.size() + 4);
    EXPECT_EQ(Bytes(nt, nt + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
    // The blob: header, time, client challenge, target information.
    EXPECT_EQ(Bytes(nt + 16, nt + 44), hex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"));
    // Session base key = HMAC-MD5(owf, NTProofStr), as published.
    unsigned char key[16];
    // Recomputes the session base key from the response's first 16 bytes, to check them against
    // the published key.
    size_t keyLen = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, owf, 16, nt, 16, key, 16, &keyLen);
    EXPECT_EQ(Bytes(key, key + 16), hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
    // A 40-byte buffer is smaller than the 84-byte response, so the call writes nothing and
    // returns 0.
    EXPECT_EQ(DSNtlmV2Response(owf, sc.data(), cc.data(), zero, info.data(), info.size(), nt, 40), 0u);
}

// Decodes the type 3 message and follows each security buffer. The LM buffer is at 12, NT at 20,
// domain at 28, user at 36, workstation at 44 and session key at 52; the flags are at 60.
TEST(NtlmTest, AnswerMessageCarriesTheWorkedExample) {
    FixedClient fixed;
    DSUtilMemPool pool;
    Bytes ch = challenge(utf16("Server"), hex(kTargetInfo), kServerChallenge);
    std::string header = "NTLM " + b64(ch);
    char* answer = create_ntlm_credentials(header.c_str(), "User", "Password", "Domain", &pool);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(strncmp(answer, "NTLM ", 5), 0);
    Bytes m = unb64(answer + 5);
    ASSERT_GE(m.size(), 64u);
    EXPECT_EQ(memcmp(m.data(), "NTLMSSP\0", 8), 0);
    EXPECT_EQ(le32(m, 8), 3u);
    EXPECT_EQ(le32(m, 60), 0xa0808205u);
    // Each buffer holds a 16-bit length, a 16-bit maximum that must match it, and a 32-bit offset.
    // The part must lie inside the message.
    auto field = [&](size_t off) {
        size_t len = le16(m, off), at = le32(m, off + 4);
        EXPECT_EQ(le16(m, off + 2), len);
        EXPECT_LE(at + len, m.size());
        return Bytes(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + len));
    };
    EXPECT_EQ(field(28), utf16("Domain"));
    EXPECT_EQ(field(36), utf16("User"));
    EXPECT_EQ(field(44), utf16("HALVOREN"));
    EXPECT_EQ(field(12), hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    Bytes nt = field(20);
    ASSERT_EQ(nt.size(), 16 + 28 + hex(kTargetInfo).size() + 4);
    EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
    EXPECT_EQ(le32(m, 56), m.size());  // session key: empty, at the end
    EXPECT_EQ(le16(m, 52), 0);
}

// With no domain given, the target name from the challenge is used as the domain.
TEST(NtlmTest, TargetNameStandsInForAMissingDomain) {
    FixedClient fixed;
    DSUtilMemPool pool;
    Bytes ch = challenge(utf16("CORP"), {}, kServerChallenge);
    std::string header = "NTLM " + b64(ch);
    char* answer = create_ntlm_credentials(header.c_str(), "alice", "pw", nullptr, &pool);
    ASSERT_NE(answer, nullptr);
    Bytes m = unb64(answer + 5);
    // Domain: the 8 target-name bytes; user 10 bytes; workstation 16.
    EXPECT_EQ(le16(m, 28), 8);
    EXPECT_EQ(le32(m, 32), 64u);
    EXPECT_EQ(Bytes(m.begin() + 64, m.begin() + 72), utf16("CORP"));
    EXPECT_EQ(le16(m, 36), 10);
    EXPECT_EQ(le32(m, 40), 72u);
    // Offsets follow from the lengths: header 64, plus domain 8 gives 72; plus user 10 gives 82;
    // plus workstation 16 gives 98 (LM); plus LM 24 gives 122 (NT); plus NT 48 gives 170, which is
    // the empty session key and the message end.
    EXPECT_EQ(le32(m, 48), 82u);
    EXPECT_EQ(le32(m, 16), 98u);   // LMv2
    EXPECT_EQ(le32(m, 24), 122u);  // NTLMv2 response: 16 + 28 + 4 bytes
    EXPECT_EQ(le16(m, 20), 48);
    EXPECT_EQ(le32(m, 56), 170u);
    EXPECT_EQ(m.size(), 170u);
    // The proof is over upper-case user and the target name as domain.
    uint8_t owf[16];
    ASSERT_TRUE(DSNtlmOwfV2("alice", "pw", "CORP", owf));
    uint8_t nt[64];
    uint8_t zero[8] = {};
    Bytes sc = hex(kServerChallenge), cc = hex("aaaaaaaaaaaaaaaa");
    // Without target information the response is 16 + 28 + 4 = 48 bytes.
    ASSERT_EQ(DSNtlmV2Response(owf, sc.data(), cc.data(), zero, nullptr, 0, nt, sizeof(nt)), 48u);
    EXPECT_EQ(Bytes(m.begin() + 122, m.end()), Bytes(nt, nt + 48));
}

// Domain 40 bytes at 64 puts the user at 104. The user's 120 bytes put the workstation at 224,
// then LM at 240, NT at 264, and the end at 312. Offsets above 255 show each is written at full
// width, not as one byte.
TEST(NtlmTest, LongNamesGiveOffsetsAtFullWidth) {
    DSUtilMemPool pool;
    Bytes ch = challenge({}, {}, kServerChallenge);
    std::string header = "NTLM " + b64(ch);
    std::string user(60, 'u'), domain(20, 'd');
    char* answer = create_ntlm_credentials(header.c_str(), user.c_str(), "pw", domain.c_str(), &pool);
    ASSERT_NE(answer, nullptr);
    Bytes m = unb64(answer + 5);
    EXPECT_EQ(le32(m, 40), 104u);
    EXPECT_EQ(le32(m, 48), 224u);
    EXPECT_EQ(le32(m, 16), 240u);
    EXPECT_EQ(le32(m, 24), 264u);
    EXPECT_EQ(le32(m, 56), 312u);
    EXPECT_EQ(m.size(), 312u);
}

TEST(NtlmTest, UnusableChallengesGiveNoAnswer) {
    DSUtilMemPool pool;
    Bytes good = challenge(utf16("CORP"), {}, kServerChallenge);
    // Cut to 31 bytes, so the message ends inside the server challenge at bytes 24 to 31.
    Bytes shortMsg(good.begin(), good.begin() + 31);
    Bytes badName = good;
    badName[16] = 200;  // target name beyond the message
    Bytes badInfo = challenge({}, hex(kTargetInfo), kServerChallenge);
    // Sets the information length byte to 255, far past the message end.
    badInfo[40] = 0xff;  // target information beyond the message
    Bytes wrongType = good;
    wrongType[8] = 3;
    const std::string cases[] = {
        "NTLM " + b64(shortMsg),
        "NTLM " + b64(badName),
        "NTLM " + b64(badInfo),
        "NTLM " + b64(wrongType),
        "NTLM " + std::string(1365, 'A'),  // 1370 characters
        "NTLM !!!!" + b64(good).substr(4),
        "Basic " + b64(good),
        "NTLM",
        "",
    };
    for (const auto& c : cases)
        EXPECT_EQ(create_ntlm_credentials(c.c_str(), "u", "p", nullptr, &pool), nullptr) << c;
    EXPECT_EQ(create_ntlm_credentials(nullptr, "u", "p", nullptr, &pool), nullptr);
    std::string ok = "NTLM " + b64(good);
    EXPECT_NE(create_ntlm_credentials(ok.c_str(), "u", "p", nullptr, &pool), nullptr);
    // A bogus target name offset matters only when the name is needed.
    std::string bogusName = "NTLM " + b64(badName);
    // When the caller gives a domain, the target name is never read, so its bad offset does no
    // harm.
    EXPECT_NE(create_ntlm_credentials(bogusName.c_str(), "u", "p", "CORP", &pool), nullptr);
    // Target information is read only when the flags announce it.
    badInfo[22] = 0;
    std::string unannounced = "NTLM " + b64(badInfo);
    EXPECT_NE(create_ntlm_credentials(unannounced.c_str(), "u", "p", nullptr, &pool), nullptr);
}

TEST(NtlmTest, ServerTimestampIsUsedAndLmZeroed) {
    FixedClient fixed;
    DSUtilMemPool pool;
    // Target information with a timestamp pair whose 8-byte value is 0102030405060708.
    Bytes info = hex("07000800 0102030405060708 00000000");
    Bytes ch = challenge({}, info, kServerChallenge);
    DSNtlmChallenge parsed;
    ASSERT_TRUE(DSNtlmParseChallenge(ch.data(), ch.size(), &parsed));
    EXPECT_TRUE(parsed.has_timestamp);
    std::string header = "NTLM " + b64(ch);
    char* answer = create_ntlm_credentials(header.c_str(), "u", "p", "D", &pool);
    ASSERT_NE(answer, nullptr);
    Bytes m = unb64(answer + 5);
    // With a server timestamp, LMv2 is 24 zero bytes. The blob's time field, 24 bytes into the NT
    // response (16 proof plus 8 header), carries the server's value instead of the fixed zero.
    size_t lmOff = le32(m, 16), ntOff = le32(m, 24);
    EXPECT_EQ(Bytes(m.begin() + static_cast<long>(lmOff), m.begin() + static_cast<long>(lmOff + 24)), Bytes(24, 0));
    EXPECT_EQ(Bytes(m.begin() + static_cast<long>(ntOff + 24), m.begin() + static_cast<long>(ntOff + 32)),
              hex("0102030405060708"));
}

// The negotiate message is a constant "NTLM " text whose decoded form is 32 bytes of type 1.
TEST(NtlmTest, NegotiateMessageIsTheFixedValue) {
    ASSERT_EQ(strncmp(kDSNtlmNegotiate, "NTLM ", 5), 0);
    Bytes m = unb64(kDSNtlmNegotiate + 5);
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(memcmp(m.data(), "NTLMSSP\0", 8), 0);
    EXPECT_EQ(le32(m, 8), 1u);
    EXPECT_EQ(le32(m, 12), 0xa0008207u);
}

// user:password is base64-encoded as it is. The third row shows UTF-8 bytes passing through
// unchanged, and a null user gives null.
TEST(BasicTest, CredentialsPerRfc7617) {
    DSUtilMemPool pool;
    EXPECT_STREQ(create_basic_credentials("Aladdin", "open sesame", &pool),
                 "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_STREQ(create_basic_credentials("a", "b", &pool), "Basic YTpi");
    EXPECT_STREQ(create_basic_credentials("test", "123\xC2\xA3", &pool), "Basic dGVzdDoxMjPCow==");
    EXPECT_EQ(create_basic_credentials(nullptr, "b", &pool), nullptr);
}

// handle_authentication on a connection whose last reply carried the
// given Proxy-Authenticate values.
struct AuthFixture {
    // The expected Basic value below is the base64 of these credentials joined by a colon.
    DSProxyInfo proxy{0x0100007fu, 3128, "alice", "secret", nullptr};
    DSHTTPConnection conn{nullptr, 0, "gw.test", nullptr, 0};
    AuthFixture() {
        // The connection points at the fixture's proxy, so f.proxy.set_credentials changes what
        // later steps send.
        conn.proxy = &proxy;
        conn.pool = new DSUtilMemPool();
        conn.requester = new DSHTTPRequester(conn.pool);
    }
    // Replaces the reply headers with the given Proxy-Authenticate values and runs one
    // authentication step. Without a scratch pool, a local pool is used that ends with the call.
    bool answer(std::vector<const char*> offers, DSUtilMemPool* scratch = nullptr) {
        conn.requester->clear_response_headers();
        for (auto o : offers) conn.requester->add_response_header("Proxy-Authenticate", o);
        DSUtilMemPool own;
        return conn.handle_authentication(scratch ? scratch : &own);
    }
    // Each request header item holds a name/value pair. This returns the value of
    // Proxy-Authorization, or "" when it is absent.
    std::string authorization() {
        for (DSListItem* it = conn.requester->request_headers()->getHead(); it; it = it->next) {
            char** nv = static_cast<char**>(it->value);
            if (strcmp(nv[0], "Proxy-Authorization") == 0) return nv[1];
        }
        return "";
    }
};

TEST(ProxyAuthTest, SchemeChoiceAndSteps) {
    {
        AuthFixture f;
        // NTLM is preferred even when listed after Basic, and the first step sends the fixed
        // negotiate message.
        EXPECT_TRUE(f.answer({"Basic realm=\"x\"", "NTLM"}));
        EXPECT_EQ(f.conn.auth_scheme, DSHTTP_AUTH_NTLM);
        EXPECT_EQ(f.conn.auth_step, 1);
        EXPECT_EQ(f.authorization(), kDSNtlmNegotiate);
        // The challenge is taken from the NTLM value, not the first one.
        Bytes ch = challenge(utf16("CORP"), {}, kServerChallenge);
        std::string value = "NTLM " + b64(ch);
        EXPECT_TRUE(f.answer({"Basic realm=\"x\"", value.c_str()}));
        EXPECT_EQ(f.conn.auth_step, 2);
        // "NTLM TlR" is how the base64 of any NTLMSSP message starts, so this shows an NTLM
        // message was sent; the next check shows it is not the negotiate.
        EXPECT_EQ(f.authorization().compare(0, 8, "NTLM TlR"), 0);
        EXPECT_NE(f.authorization(), kDSNtlmNegotiate);
        // After the type 3 answer, a further challenge ends the exchange with false.
        EXPECT_FALSE(f.answer({value.c_str()}));  // a third 407
    }
    {
        AuthFixture f;
        EXPECT_TRUE(f.answer({"Basic realm=\"x\""}));
        EXPECT_EQ(f.conn.auth_scheme, DSHTTP_AUTH_BASIC);
        EXPECT_EQ(f.authorization(), "Basic YWxpY2U6c2VjcmV0");
        // A second Basic challenge after credentials were sent means they were refused, so the
        // step gives up.
        EXPECT_FALSE(f.answer({"Basic realm=\"x\""}));  // credentials refused
    }
    {
        AuthFixture f;
        // Digest alone is not supported, and no offer at all gives false as well.
        EXPECT_FALSE(f.answer({"Digest realm=\"x\""}));
        EXPECT_FALSE(f.answer({}));
    }
    {
        AuthFixture f;
        // With an empty password, Basic is not attempted.
        f.proxy.set_credentials("alice", "", nullptr);
        EXPECT_FALSE(f.answer({"Basic realm=\"x\""}));
    }
}

// The credential texts are built in the step's scratch pool; once the
// requester holds its copy, nothing of them is left there (the pool's
// memory outlives the step on the stack or the heap).
TEST(ProxyAuthTest, CredentialsAreWipedFromTheScratchPool) {
    {
        // Basic step with the test's own scratch pool, so the pool can be searched after the step
        // returns.
        AuthFixture f;
        DSUtilMemPool scratch;
        ASSERT_TRUE(f.answer({"Basic realm=\"x\""}, &scratch));
        const std::string sent = f.authorization();
        ASSERT_EQ(sent, "Basic YWxpY2U6c2VjcmV0");
        EXPECT_FALSE(scratch.holdsBytes("YWxpY2U6c2VjcmV0", 16));
    }
    {
        AuthFixture f;
        ASSERT_TRUE(f.answer({"NTLM"}));
        Bytes ch = challenge(utf16("CORP"), {}, kServerChallenge);
        std::string value = "NTLM " + b64(ch);
        DSUtilMemPool scratch;
        ASSERT_TRUE(f.answer({value.c_str()}, &scratch));
        const std::string sent = f.authorization();
        ASSERT_EQ(sent.compare(0, 5, "NTLM "), 0);
        // The base64 body of the type 3 message must not be found anywhere in the scratch pool.
        EXPECT_FALSE(scratch.holdsBytes(sent.c_str() + 5, static_cast<int>(sent.size() - 5)));
    }
    // The check itself sees what a pool holds.
    DSUtilMemPool pool;
    char* text = pool.strdup("Basic YWxpY2U6c2VjcmV0");
    ASSERT_NE(text, nullptr);
    // Positive control: the same search finds text that is still in a pool, so the misses above
    // are meaningful.
    EXPECT_TRUE(pool.holdsBytes("YWxpY2U6c2VjcmV0", 16));
}

}  // namespace
