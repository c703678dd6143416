/*
 * Extracts pieces of redirect Location texts and request paths, keeping no state between calls.
 * findNamedValue finds a name=value pair at a parameter boundary, requestPathFor resolves a
 * redirect target to a server path, isSafeRequestPath filters paths before they are sent, and
 * welcomePrefix locates the welcome page. gatewayWordCode maps the gateway's error words to
 * DSAUTH_E_ codes through a fixed table.
 */
#include "signin/location_text.h"

#include <cstring>

#include "signin/dsclient_errors.h"
#include "web/url.h"

namespace signin {

namespace {

// The characters allowed just before a name, so that name "id" does not match inside "xid=1".
bool isBoundary(char c) { return c == '?' || c == '&' || c == ';' || c == ' ' || c == '\t'; }

}  // namespace

bool findNamedValue(const char* text, size_t len, const char* name, const char* stops,
                    Span* value) {
    const size_t n = strlen(name);
    const size_t stopCount = strlen(stops);
    // Each rejected hit resumes the search one byte later. E.g. in "?xid=1&id=2", the hit at 2
    // follows 'x' and is rejected, and the hit at 7 follows '&', so the value starts at 10.
    for (size_t at = 0; (at = findText(text, len, at, name)) != kNotFound; ++at) {
        const size_t eq = at + n;
        if (eq >= len || text[eq] != '=') continue;
        if (at > 0 && !isBoundary(text[at - 1])) continue;
        size_t end = eq + 1;
        while (end < len && !memchr(stops, text[end], stopCount)) ++end;
        value->pos = eq + 1;
        value->len = end - eq - 1;
        return true;
    }
    return false;
}

bool requestPathFor(const char* target, const char* basePath, DSStr& out) {
    if (target[0] == '/') return out.assign(target);
    const size_t head = strcspn(target, "/?#");
    const char* sep = strstr(target, "://");
    if (sep && static_cast<size_t>(sep - target) < head) {
        DSUrl url(target);
        return out.assign(url.getPath());
    }
    // A relative target goes after basePath's directory, ignoring its query; e.g. base
    // "/tovo/auth/x.cgi?y=1" and target "welcome.cgi" give "/tovo/auth/welcome.cgi". A missing
    // base, or one without a leading '/', uses "/".
    const char* base = basePath && basePath[0] == '/' ? basePath : "/";
    size_t dir = strcspn(base, "?");
    while (dir > 0 && base[dir - 1] != '/') --dir;
    return out.assign(base, static_cast<int>(dir)) &&
           out.append(target, static_cast<int>(strlen(target)));
}

bool isSafeRequestPath(const char* path) {
    if (!path || path[0] != '/') return false;
    // Rejects spaces, control bytes and DEL; bytes 0x80 and above pass.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f) return false;
    return true;
}

bool welcomePrefix(const char* location, size_t* prefixLen) {
    // "welcome.cgi" is preferred, and ".html" is tried only when it is absent. The prefix length
    // is the offset of the match.
    const char* at = strstr(location, "welcome.cgi");
    if (!at) at = strstr(location, "welcome.html");
    if (!at) return false;
    *prefixLen = static_cast<size_t>(at - location);
    return true;
}

namespace {

struct Word {
    const char* word;
    int code;
};

// Searched in order, first match wins; "not-allowed" and "admins-only" both give
// DSAUTH_E_ACCESS_DENIED.
const Word kWords[] = {
    {"failed", DSAUTH_E_CREDENTIALS},
    {"select-role", DSAUTH_E_SELECT_ROLE},
    {"not-allowed", DSAUTH_E_ACCESS_DENIED},
    {"admins-only", DSAUTH_E_ACCESS_DENIED},
    {"ip-denied", DSAUTH_E_ADDRESS_DENIED},
    {"ua-denied", DSAUTH_E_BROWSER_DENIED},
    {"no-auth", DSAUTH_E_AUTH_SERVER},
    {"move-on", DSAUTH_E_MAX_USER_EXCEEDED},
    {"ip-blocked", DSAUTH_E_ADDRESS_BLOCKED},
    {"short-passwd", DSAUTH_E_SHORT_PASSWORD},
    {"ssl-v3", DSAUTH_E_SSL_V3_REQUIRED},
    {"ssl-weak", DSAUTH_E_SSL_STRONG_REQUIRED},
    {"admin-recovery", DSAUTH_E_ADMIN_DISABLED},
    {"changed-password", DSAUTH_E_CHANGED_PASSWORD},
    {"account-locked-out", DSAUTH_E_ACCOUNT_DISABLED},
    {"account-expired", DSAUTH_E_ACCOUNT_EXPIRED},
    {"no-access", DSAUTH_E_AUTH_DENIED},
    {"max-sessions", DSAUTH_E_MAX_SESSIONS_EXCEEDED},
    {"denied-checkhostname", DSAUTH_E_HOSTNAME},
    {"no-roles", DSAUTH_E_NO_ROLE},
    {"too-many", DSAUTH_E_TOO_MANY},
    {"preauth", DSAUTH_E_PREAUTH},
    {"installfail", DSAUTH_E_WLFAIL},
    {"new-pin", DSAUTH_E_NEW_PIN},
    {"next-token", DSAUTH_E_NEXT_TOKEN},
    {"user-confirm", DSAUTH_E_CONTINUE},
    {"passwordExpiration", DSAUTH_E_PASSWORD_EXPIRATION},
    {"revoked-cert", DSAUTH_E_REVOKED_CERT},
    {"wrong-cert", DSAUTH_E_WRONG_CERT},
    {"more-cred", DSAUTH_E_MORE_CRED},
};

}  // namespace

int gatewayWordCode(const char* word) {
    for (const Word& w : kWords)
        if (strcmp(w.word, word) == 0) return w.code;
    // An unknown word gives a DSCLIENT_E_ code rather than a DSAUTH_E_ one, which keeps it apart
    // from the gateway's refusals.
    return DSCLIENT_E_PARAMETER;
}

}  // namespace signin
