// The sign-in client's text tables: error names, escaping, parameters at
// their boundaries, the gateway's words, redirect targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/dsclient.h"
#include "signin/location_text.h"

namespace {

// getErrorString returns each code's exact constant name.
TEST(ErrorCodes, NumbersAndNames) {
    struct Row {
        int code;
        const char* name;
    };
    const Row named[] = {
        {0, "DSCLIENT_E_SUCCESS"}, {1, "DSCLIENT_E_HOST_NOT_FOUND"},
        {2, "DSCLIENT_E_CONNECTION"}, {3, "DSCLIENT_E_NOT_AUTHENTICATED"},
        {4, "DSCLIENT_E_UNEXPECTED"}, {5, "DSCLIENT_E_PARAMETER"},
        {6, "DSCLIENT_E_OUTOFMEMORY"}, {7, "DSCLIENT_E_READ"}, {8, "DSCLIENT_E_WRITE"},
        {9, "DSCLIENT_E_CANCEL"}, {10, "DSCLIENT_E_UNSUPPORTED"},
        {11, "DSCLIENT_E_PROXY_AUTH"}, {12, "DSCLIENT_E_REMEDIATE"},
        {13, "DSCLIENT_E_FEATURE_DISABLED"}, {14, "DSCLIENT_E_NO_REALMS"},
        {50, "DSCLIENT_E_SENTREL_VERSION"}, {51, "DSCLIENT_E_SENTREL_FAILED"},
        {52, "DSCLIENT_E_SENTREL_POLICY"}, {53, "DSCLIENT_E_SENTREL_NOTINSTALLED"},
        {60, "DSCLIENT_E_WIPELEAF_VERSION"}, {61, "DSCLIENT_E_WIPELEAF_FAILED"},
        {101, "DSAUTH_E_NOT_EXIST"}, {102, "DSAUTH_E_WELCOME"},
        {104, "DSAUTH_E_CREDENTIALS"}, {105, "DSAUTH_E_PREAUTH"},
        {106, "DSAUTH_E_SELECT_ROLE"}, {107, "DSAUTH_E_ACCESS_DENIED"},
        {108, "DSAUTH_E_ADDRESS_DENIED"}, {109, "DSAUTH_E_BROWSER_DENIED"},
        {110, "DSAUTH_E_AUTH_SERVER"}, {111, "DSAUTH_E_MAX_USER_EXCEEDED"},
        {112, "DSAUTH_E_ADDRESS_BLOCKED"}, {113, "DSAUTH_E_SSL"},
        {114, "DSAUTH_E_SSL_V3_REQUIRED"}, {115, "DSAUTH_E_SSL_STRONG_REQUIRED"},
        {116, "DSAUTH_E_ADMIN_DISABLED"}, {117, "DSAUTH_E_SHORT_PASSWORD"},
        {118, "DSAUTH_E_CHANGED_PASSWORD"}, {119, "DSAUTH_E_ACCOUNT_DISABLED"},
        {120, "DSAUTH_E_ACCOUNT_EXPIRED"}, {121, "DSAUTH_E_AUTH_DENIED"},
        {122, "DSAUTH_E_MAX_SESSIONS_EXCEEDED"}, {124, "DSAUTH_E_HOSTNAME"},
        {125, "DSAUTH_E_NO_ROLE"}, {126, "DSAUTH_E_TOO_MANY"},
        {127, "DSAUTH_E_CLIENT_CERT"}, {128, "DSAUTH_E_NEW_PIN"},
        {129, "DSAUTH_E_NEXT_TOKEN"}, {130, "DSAUTH_E_WLFAIL"}, {131, "DSAUTH_E_CONTINUE"},
    };
    for (const Row& r : named) EXPECT_STREQ(DSClient::getErrorString(r.code), r.name) << r.code;
    // Codes in the gaps, and the DSAUTH constants 132 to 138 checked below, have no name. They get
    // the placeholder string instead.
    for (int code : {15, 49, 54, 62, 100, 103, 123, 132, 134, 135, 136, 137, 138, -1, 1000})
        EXPECT_STREQ(DSClient::getErrorString(code), "DSCLIENT_E_??????") << code;
    EXPECT_EQ(DSAUTH_E_EMPTY_REALM, 132);
    EXPECT_EQ(DSAUTH_E_WRONG_CERT, 134);
    EXPECT_EQ(DSAUTH_E_REVOKED_CERT, 135);
    EXPECT_EQ(DSAUTH_E_PASSWORD_EXPIRATION, 136);
    EXPECT_EQ(DSAUTH_E_MORE_CRED, 137);
    EXPECT_EQ(DSAUTH_E_NEW_PIN_SET, 138);
}

// Only ASCII letters and digits pass through unchanged. Every other byte, including "-._~" and
// bytes of 0x80 and above, becomes % plus two lowercase hex digits. For example, "%&=" gives
// "%25%26%3d".
TEST(Escaping, LettersAndDigitsStayEverythingElseIsHex) {
    const std::pair<std::string, std::string> rows[] = {
        {"a b", "a%20b"},       {"\t", "%09"},          {"+", "%2b"},
        {"#", "%23"},           {"AZaz09", "AZaz09"},   {"\x80\xff", "%80%ff"},
        {"", ""},               {"user#2", "user%232"}, {"%&=", "%25%26%3d"},
        {"-._~", "%2d%2e%5f%7e"}, {"\x01\x7f", "%01%7f"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(std::string(DSClient::escapeContent(r.first.c_str()).c_str()), r.second)
            << r.first;
    // A null input gives an empty string.
    EXPECT_TRUE(DSClient::escapeContent(nullptr).empty());
}

// Looks `name` up with parseParam on a copy; "<null>" when absent.
std::string param(const std::string& text, const char* name) {
    // parseParam takes a writable pointer, so it gets a NUL-terminated copy rather than the
    // string's own buffer.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    const char* v = DSClient::parseParam(copy.data(), name);
    return v ? v : "<null>";
}

// A name counts only at the start of the text or after ?, &, ;, a space or a tab. Matching is
// case-sensitive. The value ends at & or a line break, and a name with no "=" gives null.
TEST(Parameters, NamesCountOnlyAtABoundary) {
    struct Row {
        const char* text;
        const char* name;
        const char* value;
    };
    const Row rows[] = {
        {"/x?p=failed&x=1", "p", "failed"},
        {"/x?step=2", "p", "<null>"},  // not inside another name
        {"/x?step=2&p=ok", "p", "ok"},
        {"p=first", "p", "first"},
        {"/x?a=1;p=v", "p", "v"},
        {"a p=v", "p", "v"},
        {"a\tp=v", "p", "v"},
        {"/x?xp=1&p=2", "p", "2"},
        {"/x?p=", "p", ""},
        {"/x?p=&q=1", "p", ""},
        {"/x?p=a\r\nb", "p", "a"},
        {"/x?P=a", "p", "<null>"},
        {"/x?p", "p", "<null>"},
        {"/x?stateId=s1&signinRealmId=r2&realmId=r3", "realmId", "r3"},
        {"/x?id=7&signinRealmId=r2", "id", "7"},
        {"/x?pid=7&id=8", "id", "8"},
    };
    // "realmId" is not matched inside "signinRealmId", and "id" is not matched inside "pid".
    for (const Row& r : rows) EXPECT_EQ(param(r.text, r.name), r.value) << r.text;
    // Null text gives null.
    EXPECT_EQ(DSClient::parseParam(nullptr, "p"), nullptr);
}

TEST(Parameters, CookieNamesCountOnlyAtABoundary) {
    struct Row {
        const char* text;
        const char* value;
    };
    const Row rows[] = {
        {"DSID=abc; path=/", "abc"},
        {"XDSID=1; DSID=2", "2"},
        {"XDSID=1", "<null>"},
        {"a=1;DSID=3", "3"},
        {"DSID=", ""},
    };
    for (const Row& r : rows) {
        signin::Span v;
        // findCookieValue returns a position and length into the text rather than a copy.
        std::string got = signin::findCookieValue(r.text, strlen(r.text), "DSID", &v)
                              ? std::string(r.text + v.pos, v.len)
                              : "<null>";
        EXPECT_EQ(got, r.value) << r.text;
    }
}

// Each gateway word maps to its code, and two words can share one (107). Matching is exact and
// case-sensitive, so unknown words, a wrong case and the empty word all give 5.
TEST(GatewayWords, EveryWordGivesItsCode) {
    struct Row {
        const char* word;
        int code;
    };
    const Row rows[] = {
        {"failed", 104},           {"select-role", 106},     {"not-allowed", 107},
        {"admins-only", 107},      {"ip-denied", 108},       {"ua-denied", 109},
        {"no-auth", 110},          {"move-on", 111},         {"ip-blocked", 112},
        {"short-passwd", 117},     {"ssl-v3", 114},          {"ssl-weak", 115},
        {"admin-recovery", 116},   {"changed-password", 118}, {"account-locked-out", 119},
        {"account-expired", 120},  {"no-access", 121},       {"max-sessions", 122},
        {"denied-checkhostname", 124}, {"no-roles", 125},    {"too-many", 126},
        {"preauth", 105},          {"installfail", 130},     {"new-pin", 128},
        {"next-token", 129},       {"user-confirm", 131},    {"passwordExpiration", 136},
        {"revoked-cert", 135},     {"wrong-cert", 134},      {"more-cred", 137},
        {"Failed", 5},             {"failed2", 5},           {"", 5},
        {"passwordexpiration", 5},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(DSClient::resolveAuthError(r.word), r.code) << r.word;
        std::string location = std::string("/tovo-na/auth/welcome.cgi?x=1&p=") + r.word + "&y=2";
        // parseAuthError finds the word in p= among other parameters of a redirect.
        EXPECT_EQ(DSClient::parseAuthError(location.c_str()), r.code) << location;
    }
    EXPECT_EQ(DSClient::parseAuthError("/tovo-na/auth/welcome.cgi"), 0);
    EXPECT_EQ(DSClient::parseAuthError("/a?step=2"), 0);
    // With no p= parameter, or with null, the result is 0.
    EXPECT_EQ(DSClient::parseAuthError(nullptr), 0);
}

// An absolute path is kept as it is. A full URL is cut down to its path and query, and a bare host
// gives "/".
TEST(RedirectTargets, ResolvedAgainstTheRequestThatGotThem) {
    struct Row {
        const char* target;
        const char* base;
        const char* path;
    };
    // A relative target is joined to the base's directory, the part up to its last '/' before any
    // query. So "/a/b.cgi?z=/q/" contributes "/a/", and an empty base gives "/".
    const Row rows[] = {
        {"/abs/welcome.cgi", "/x/y", "/abs/welcome.cgi"},
        {"https://elsewhere.test:8443/p?q=1", "/x/", "/p?q=1"},
        {"https://elsewhere.test", "/x/", "/"},
        {"welcome.cgi", "/a/b/", "/a/b/welcome.cgi"},
        {"url_default/welcome.cgi", "/tovo-na/auth/", "/tovo-na/auth/url_default/welcome.cgi"},
        {"x.cgi", "/a/b.cgi?z=/q/", "/a/x.cgi"},
        {"x.cgi", "", "/x.cgi"},
        {"welcome.cgi?next=https://e/x", "/a/", "/a/welcome.cgi?next=https://e/x"},
        {"/w.cgi?next=https://e/x", "/a/", "/w.cgi?next=https://e/x"},
    };
    for (const Row& r : rows) {
        DSStr out;
        ASSERT_TRUE(signin::requestPathFor(r.target, r.base, out));
        EXPECT_STREQ(out.c_str(), r.path) << r.target;
    }
    // A request path must start with '/', and may contain no space, tab, control byte or DEL.
    // Percent escapes are allowed.
    EXPECT_TRUE(signin::isSafeRequestPath("/ok/login.cgi?x=1&y=%20"));
    for (const char* bad : {"/a b", "/a\x01", "a", "", "/a\x7f", "/a\tb"})
        EXPECT_FALSE(signin::isSafeRequestPath(bad)) << bad;
}

// n is the length of the text in front of "welcome.cgi" or, failing that, "welcome.html".
TEST(RedirectTargets, WelcomePrefix) {
    struct Row {
        const char* location;
        long prefix;  // -1: none
    };
    const Row rows[] = {
        {"/a/welcome.cgi?x", 3},
        {"welcome.cgi", 0},
        {"/a/welcome.html", 3},
        {"/a/index.cgi", -1},
        {"/x/welcome.html/y/welcome.cgi", 18},  // welcome.cgi first
        {"https://gw/url_default/welcome.cgi", 23},
    };
    for (const Row& r : rows) {
        size_t n = 0;
        bool found = signin::welcomePrefix(r.location, &n);
        EXPECT_EQ(found ? static_cast<long>(n) : -1L, r.prefix) << r.location;
    }
}

// Every non-overlapping match is replaced from left to right, and the count is returned. "xaxbxcx"
// holds four x, so the result is 4.
TEST(Helpers, ReplaceStringAndInputValue) {
    DSStr text("/a/login.cgi");
    EXPECT_EQ(DSClient::replaceString("login.cgi", "login.cgi?role=1", text), 1);
    EXPECT_STREQ(text.c_str(), "/a/login.cgi?role=1");
    DSStr many("xaxbxcx");
    EXPECT_EQ(DSClient::replaceString("x", "yy", many), 4);
    EXPECT_STREQ(many.c_str(), "yyayybyycyy");
    EXPECT_EQ(DSClient::replaceString("q", "z", many), 0);
    // An empty search string replaces nothing and returns 0, and the text is left unchanged.
    EXPECT_EQ(DSClient::replaceString("", "z", many), 0);
    EXPECT_STREQ(many.c_str(), "yyayybyycyy");

    // findHTMLInputValue looks for value="..." inside [start, end). The first value's closing
    // quote is at index 27, and the second input's value is empty.
    DSStr page("<input name=\"key\" value=\"K1\"><input value=\"\"></form>");
    DSStr value;
    int end = page.find("</form>");
    EXPECT_TRUE(DSClient::findHTMLInputValue(0, end, page, value));
    EXPECT_STREQ(value.c_str(), "K1");
    // A negative start, or a start past the end, fails.
    EXPECT_FALSE(DSClient::findHTMLInputValue(-1, end, page, value));
    EXPECT_FALSE(DSClient::findHTMLInputValue(10, 5, page, value));
    EXPECT_FALSE(DSClient::findHTMLInputValue(0, 27, page, value));  // closing quote beyond
    EXPECT_FALSE(DSClient::findHTMLInputValue(30, end, page, value));  // empty value
}

// out needs room for the value plus its terminating NUL. Ten digits fit in 11 bytes but not in 10,
// and a name that is absent also fails.
TEST(Helpers, StarterValueFitsItsBuffer) {
    const char page[] = "<input name=\"xsauth\" value=\"0123456789\">";
    char out[11];
    EXPECT_TRUE(DSClient::parseDataFromStarterApplet(page, sizeof(page) - 1, "xsauth", out,
                                                     sizeof(out)));
    EXPECT_STREQ(out, "0123456789");
    char small[10];
    EXPECT_FALSE(DSClient::parseDataFromStarterApplet(page, sizeof(page) - 1, "xsauth", small,
                                                      sizeof(small)));
    EXPECT_FALSE(DSClient::parseDataFromStarterApplet(page, sizeof(page) - 1, "tz_offset", out,
                                                      sizeof(out)));
    // The page's own length bounds the search.
    EXPECT_FALSE(DSClient::parseDataFromStarterApplet(page, 20, "xsauth", out, sizeof(out)));
}

}  // namespace
