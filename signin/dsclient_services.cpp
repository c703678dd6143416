// DSClient's session services: sign-out, keep-alive, session timers and
// status, parameters, realm check and a plain GET.
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "signin/dsclient.h"
#include "signin/location_text.h"
#include "signin/page_scan.h"
#include "signin/session_timers.h"

namespace {

// Tag passed to every DS_LOG in this file.
const char kTag[] = "dsclient";

// Gives the type= word that sendSessionStatus puts in its query; any value other than the two
// listed is sent as "UNKNOWN".
const char* accessMethodWord(DSClient::AccessMethod m) {
    switch (m) {
    case DSClient::kAccessWvoq: return "WVOQ";
    case DSClient::kAccessQx: return "QX";
    default: return "UNKNOWN";
    }
}

// Gives the action= word for sendSessionStatus; any other status is sent as "UNKNOWN".
const char* sessionStatusWord(DSClient::SessionStatus s) {
    switch (s) {
    case DSClient::kSessionStart: return "start";
    case DSClient::kSessionStop: return "stop";
    default: return "UNKNOWN";
    }
}

// A body holding one decimal integer of the int range (blanks around it
// allowed).
bool parseDecimalBody(const DSStr& body, int* out) {
    const char* s = body.c_str();
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
    // An empty or all-blank body is refused here, so it never reads as 0.
    if (!*s) return false;
    errno = 0;
    char* end = nullptr;
    // The value is read as long long so that an out-of-range number is refused instead of
    // wrapping; e.g. "3000000000" exceeds INT_MAX and returns false.
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || end == s || v < INT_MIN || v > INT_MAX) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // Refuses trailing text such as "12 x". The second test also refuses a body holding a NUL
    // byte: c_str() stops at the NUL, so end falls short of the body's full length.
    if (*end || end != body.c_str() + body.length()) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// Opens (with or without the cookie) and sends one GET; false after
// logging when either fails (the connection is then closed).
bool DSClient::sendServiceRequest(const char* path, bool needCookie, const char* what) {
    int rc = prepareInetAndOpen(needCookie);
    if (rc != 0) {
        DS_LOG(kTag, 10, "%s: inet.open failed with error %d", what, rc);
        return false;
    }
    rc = m_inet.httpSendRequest("GET", path, "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (rc != 0) {
        DS_LOG(kTag, 10, "%s: inet.httpSendRequest failed with error %d", what, rc);
        m_inet.close();
        return false;
    }
    return true;
}

// Sends the logout request with the session cookie. Only when a buffer with len of at least 1 is
// given is the answer read, and only a 302 fills buf with its Location header. A null buf is
// treated as len 0.
bool DSClient::logoutVRXSession(char* buf, int len) {
    if (!buf) len = 0;
    int rc = prepareInetAndOpen(true);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.open failed with error %d", rc);
        return false;
    }
    rc = m_inet.httpSendRequest("GET", "/tovo-na/auth/logout.cgi", "1.0", nullptr, 0, nullptr,
                                nullptr, nullptr, 0);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.httpSendRequest failed with error %d", rc);
        m_inet.close();
        return false;
    }
    // Without a buffer the answer is never read, so true means only that the request went out.
    if (len < 1) {
        m_inet.close();
        return true;
    }
    int status = 0;
    rc = m_inet.httpGetResponseCode(&status);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.httpGetResponseCode failed with error %d", rc);
        m_inet.close();
        return false;
    }
    // For any status other than 302, buf is left exactly as the caller passed it, not cleared, and
    // the call still returns true.
    if (status == 302) {
        memset(buf, 0, static_cast<size_t>(len));
        rc = m_inet.httpGetResponseHeader("Location", buf, len);
        if (rc != 0) {
            DS_LOG(kTag, 10, "inet.httpGetResponseHeader failed with error %d", rc);
            m_inet.close();
            return false;
        }
    }
    m_inet.close();
    return true;
}

// Requests a small image with the cookie. The status and body are never read, so true means only
// that the GET was sent.
bool DSClient::refreshVRXSession() {
    if (!sendServiceRequest("/tovo/home/space.gif", true, "refreshVRXSession")) return false;
    m_inet.close();
    return true;
}

// Both outputs are reset first, so every false return leaves kReminderNone and 0 seconds.
bool DSClient::getReminderTime(TimeoutReminder& reminder, int& seconds) {
    reminder = kReminderNone;
    seconds = 0;
    if (!sendServiceRequest("/tovo/home/norefr.cgi", true, "getReminderTime")) return false;
    int status = 0;
    int rc = m_inet.httpGetResponseCode(&status);
    if (rc != 0 || status != 200) {
        DS_LOG(kTag, 10, "getReminderTime: no session timers (status %d, error %d)", status, rc);
        m_inet.close();
        return false;
    }
    char* values[10];
    // Passed as 10, the size of values; after the call the loop uses count as its bound.
    int count = 10;
    const char kName[] = "DSSessionTimers=";
    const char* timers = nullptr;
    if (m_inet.httpGetResponseHeaders("Set-Cookie", values, count) == 0) {
        // Prefix match on the cookie name: sizeof(kName) - 1 is 16, without the NUL, so timers
        // points just past '='. Only the first matching Set-Cookie is used.
        for (int i = 0; i < count && !timers; ++i)
            if (strncmp(values[i], kName, sizeof(kName) - 1) == 0)
                timers = values[i] + sizeof(kName) - 1;
    }
    signin::SessionTimers t;
    if (!timers || !signin::parseSessionTimers(timers, &t)) {
        DS_LOG(kTag, 10, "getReminderTime: missing or malformed session timers");
        m_inet.close();
        return false;
    }
    // The connection is closed before the reminder is computed, because the rest needs only the
    // parsed values in t.
    m_inet.close();
    DS_LOG(kTag, 50,
           "idle_timeout = %lld, max_timeout = %lld, rem_timeout = %lld, firstaccess_time = %lld "
           "lastaccess_time = %lld, time_diff = %lld",
           t.idle, t.maximum, t.remaining, t.first, t.last, t.diff);
    int kind = 0;
    // The current wall-clock time goes in; computeReminder chooses the kind and the seconds from
    // t.
    signin::computeReminder(t, static_cast<long long>(time(nullptr)), &kind, &seconds);
    // The kind is cast directly, so computeReminder's numbers must match TimeoutReminder's values;
    // the branches below compare them as such.
    reminder = static_cast<TimeoutReminder>(kind);
    if (kind == kReminderMaximum)
        DS_LOG(kTag, 30, "max timeout warning = %d/%lld", seconds, t.maximum);
    else if (kind == kReminderIdle)
        DS_LOG(kTag, 30, "idle timeout warning = %d/%lld", seconds, t.idle);
    else
        DS_LOG(kTag, 50, "reminder = %d, reminder time = %d", kind, seconds);
    return true;
}

bool DSClient::sendSessionStatus(AccessMethod method, SessionStatus status) {
    DSStr query;
    // E.g. kAccessWvoq with kSessionStart gives "/tovo/home/norefr.cgi?type=WVOQ&action=start".
    query.sprintf("/tovo/home/norefr.cgi?type=%s&action=%s", accessMethodWord(method),
                  sessionStatusWord(status));
    DS_LOG(kTag, 30, "query_str = %s", query.c_str());
    // The answer is not read; true means only that the GET was sent.
    if (!sendServiceRequest(query.c_str(), true, "sendSessionStatus")) return false;
    m_inet.close();
    return true;
}

// Opens without the cookie and maps each failing step to its own code: open to CONNECTION, send or
// status read to WRITE, any non-200 status to FEATURE_DISABLED, body read to READ. The path must
// start with '/' and hold no space or control byte.
int DSClient::getResponse(const char* path, DSStr& body) {
    if (!path || !signin::isSafeRequestPath(path)) return DSCLIENT_E_PARAMETER;
    int rc = prepareInetAndOpen(false);
    if (rc != 0) {
        DS_LOG(kTag, 10, "unable to open URL: (%s) with error %d", m_url.getUrl(), rc);
        return DSCLIENT_E_CONNECTION;
    }
    rc = m_inet.httpSendRequest("GET", path, "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (rc != 0) {
        DS_LOG(kTag, 10, "an error %d occurred sending request to: %s", rc, path);
        return DSCLIENT_E_WRITE;
    }
    int status = 0;
    rc = m_inet.httpGetResponseCode(&status);
    if (rc != 0) {
        DS_LOG(kTag, 10, "an error %d occurred reading HTTP response code: %s", rc, path);
        return DSCLIENT_E_WRITE;
    }
    if (status != 200) {
        DS_LOG(kTag, 10, "server responded with HTTP error %d from url: %s", status, path);
        return DSCLIENT_E_FEATURE_DISABLED;
    }
    rc = m_inet.httpRecvResponse(body);
    if (rc != 0) {
        DS_LOG(kTag, 10, "an error %d occurred while reading response to: %s", rc, path);
        return DSCLIENT_E_READ;
    }
    return DSCLIENT_E_SUCCESS;
}

int DSClient::queryParameters(const char* am, DSHash** out) {
    if (!am || !out) return DSCLIENT_E_PARAMETER;
    int rc = prepareInetAndOpen(true);
    if (rc != 0) {
        DS_LOG(kTag, 10, "unable to open URL: (%s) with error %d", m_url.getUrl(), rc);
        return DSCLIENT_E_CONNECTION;
    }
    // The previous parameters are cleared, and *out stays null until the whole page has been read,
    // so callers see either nothing or the new set.
    resetParams();
    *out = nullptr;
    DSStr path("/tovo/home/am_params.cgi?am=");
    path += escapeContent(am);
    DSStr body;
    rc = getResponse(path.c_str(), body);
    if (rc != DSCLIENT_E_SUCCESS) return rc;

    // The page is rewritten in place before scanning. The spans from scanParameters index into
    // this rewritten body, so the two calls must stay in this order.
    signin::normalizeParameterPage(body.data(), static_cast<size_t>(body.length()));
    std::vector<signin::ParamEntry> entries;
    signin::scanParameters(body.c_str(), static_cast<size_t>(body.length()), entries);
    for (const signin::ParamEntry& e : entries) {
        DSStr name(body.c_str() + e.name.pos, static_cast<int>(e.name.len));
        DSStr value(body.c_str() + e.value.pos, static_cast<int>(e.value.len));
        // A case-insensitive prefix test on 9 characters, so "Parameters" or "parameterX" are
        // split into items too. Other entries store a heap copy of their value under their own
        // name.
        if (strncasecmp(name.c_str(), "Parameter", 9) != 0) {
            m_params.insertUniq(name.c_str(), strdup(value.c_str()));
            continue;
        }
        // "key=value;key=value": each item is its own parameter.
        const char* item = value.c_str();
        while (*item) {
            // n is the item's length up to the next ';' or the end. memchr searches only within
            // it, so an '=' in a later item is never taken.
            size_t n = strcspn(item, ";");
            const char* eq = static_cast<const char*>(memchr(item, '=', n));
            // Items without '=' or with an empty key are skipped; e.g. "a=1;b=;=x;c" stores a as
            // "1" and b as "", and drops "=x" and "c".
            if (eq && eq > item) {
                DSStr key(item, static_cast<int>(eq - item));
                // The value length is the item length minus the key and '=': for "ab=12;" n is 5
                // and eq - item is 2, so 2 bytes, "12", are copied.
                m_params.insertUniq(key.c_str(),
                                    strndup(eq + 1, n - static_cast<size_t>(eq - item) - 1));
            }
            item += n;
            if (*item == ';') ++item;
        }
    }
    *out = &m_params;
    return DSCLIENT_E_SUCCESS;
}

// Returns open's own code unmapped, an inet code from a failing step, or DSCLIENT_E_UNEXPECTED for
// a non-200 status or a body that is not a whole int. *result is written only on success.
int DSClient::checkRealm(const char* url, int* result) {
    if (!url || !*url || !result) {
        DS_LOG(kTag, 10, "[::checkRealm] invalid parameters.");
        return DSCLIENT_E_PARAMETER;
    }
    int rc = prepareInetAndOpen(false);
    if (rc != 0) {
        DS_LOG(kTag, 10, "[::checkRealm] prepareInetAndOpen failed, url=%s, err=%d", url, rc);
        return rc;
    }
    DSStr path("/tovo-na/ep/checkrealms.cgi?url=");
    path += escapeContent(url);
    int status = 0;
    DSStr body;
    // The else-if chain stops at the first failing step and rc keeps that step's error, so the
    // single close below covers every path after the open.
    if ((rc = m_inet.httpSendRequest("GET", path.c_str(), "1.0", nullptr, 0, nullptr, nullptr,
                                     nullptr, 0)) != 0) {
        DS_LOG(kTag, 10, "[::checkRealm] httpSendRequest failed, err=%d", rc);
    } else if ((rc = m_inet.httpGetResponseCode(&status)) != 0) {
        DS_LOG(kTag, 10, "[::checkRealm] httpGetResponseCode failed, err=%d", rc);
    } else if (status != 200) {
        DS_LOG(kTag, 10, "[::checkRealm] invalid response code %d", status);
        rc = DSCLIENT_E_UNEXPECTED;
    } else if ((rc = m_inet.httpRecvResponse(body)) != 0) {
        DS_LOG(kTag, 10, "[::checkRealm] httpRecvResponse failed, err=%d", rc);
    } else if (!parseDecimalBody(body, result)) {
        DS_LOG(kTag, 10, "[::checkRealm] the answer is not a number");
        rc = DSCLIENT_E_UNEXPECTED;
    }
    m_inet.close();
    return rc;
}
