// DSClient's sign-in state machine: the driver and one exchange. The
// states' handlers live in auth_welcome.cpp (up to the login form),
// auth_login.cpp (the login and its answers) and auth_checks.cpp
// (endpoint checks, remediation, token and PIN).
#include <cstring>

#include "foundation/log.h"
#include "foundation/stop_request.h"
#include "signin/auth_text.h"
#include "signin/dsclient.h"

using namespace signin::auth;

namespace {

// Per-state log texts: entry is logged each time the state runs, and failure is a printf format
// given err when its handler fails. It is nullptr only for the two states without a handler, where
// it is never used.
struct StateText {
    int state;
    const char* entry;
    const char* failure;
};

// A state missing from this table is logged as unknown and stops a full sign-in. Some rows reuse
// another state's text, so the role-confirm state logs as kStateSelectRole.
const StateText kStateTexts[] = {
    {DSClient::kStateError, "state: kStateError", nullptr},
    {DSClient::kStateSignin, "state: kStateSignin", "state welcome state failed, error %d"},
    {DSClient::kStateWelcome, "state: kStateWelcome", "state welcome state failed, error %d"},
    {DSClient::kStatePreAuth, "state: kStatePreAuth", "state preauth failed, error %d"},
    {DSClient::kStatePreSentrel, "state: kStateSentrel", "state sentrel failed, error %d"},
    {DSClient::kStatePreWipeleaf, "state: kStateWipeleaf",
     "state pre auth wipeleaf failed, error %d"},
    {DSClient::kStateLogin, "state: kStateLogin", "state login failed, error %d"},
    {DSClient::kStateMoreCred, "state: kStateMoreCred", "state more cred failed, error %d"},
    {DSClient::kStateContinue, "state: kStateContinue", "state continue failed, error %d"},
    {DSClient::kStateContinueConfirm, "state: kStateContinueConfirm",
     "state continue confirm failed, error %d"},
    {DSClient::kStateSelectRole, "state: kStateSelectRole", "state select role failed, error %d"},
    {DSClient::kStateSelectRoleConfirm, "state: kStateSelectRole",
     "state select role failed, error %d"},
    {DSClient::kStatePostAuth, "state: kStatePostAuth", "state post auth failed, error %d"},
    {DSClient::kStatePostSentrel, "state: kStatePostSentrel",
     "state post auth sentrel failed, error %d"},
    {DSClient::kStatePostWipeleaf, "state: kStatePostWipeleaf",
     "state post auth wipeleaf failed, error %d"},
    {DSClient::kStateRemediate, "state: kStateRemediate", "state remediate failed, error %d"},
    {DSClient::kStateRemediateConfirm, "state: kStateRemediateConfirm",
     "state remediate confirm failed, error %d"},
    {DSClient::kStateAuthenticated, "state: kStateAuthenticated", nullptr},
    {DSClient::kStateNextToken, "state: kStateNextToken", "state next token failed, error %d"},
    {DSClient::kStateNewPin, "state: kStateNewPin", "state new pin failed, error %d"},
};

// Realm-query mode runs only the first states, some under other names.
const StateText kRealmQueryTexts[] = {
    {DSClient::kStateSignin, "state: kStateSignin", "state welcome state failed, error %d"},
    {DSClient::kStateWelcome, "state: kStateWelcome", "state welcome state failed, error %d"},
    {DSClient::kStatePreAuth, "state: kStatePreAuth", "state preauth failed, error %d"},
    {DSClient::kStatePreSentrel, "state: kStatePreSentrel",
     "state pre auth sentrel failed, error %d"},
    {DSClient::kStatePreWipeleaf, "state: kStatePreWipeleaf",
     "state pre auth wipeleaf failed, error %d"},
    {DSClient::kStateRemediate, "state: kStateRemediate", "state remediate failed, error %d"},
};

// Linear scan that returns the first row for the state, or nullptr.
template <size_t N>
const StateText* findState(const StateText (&table)[N], int state) {
    for (const StateText& t : table)
        if (t.state == state) return &t;
    return nullptr;
}

}  // namespace

// A nullptr result, for the error state, kStateAuthenticated or an unknown state, ends
// runMachine's loop.
DSClient::Handler DSClient::handlerFor(int state) {
    switch (state) {
    case kStateSignin: return &DSClient::authStateSignin;
    case kStateWelcome: return &DSClient::authStateWelcome;
    case kStatePreAuth: return &DSClient::authStatePreAuth;
    case kStatePreSentrel: return &DSClient::authStatePreSentrel;
    case kStatePreWipeleaf: return &DSClient::authStatePreWipeleaf;
    case kStateLogin: return &DSClient::authStateLogin;
    case kStateMoreCred: return &DSClient::authStateMoreCred;
    case kStateContinue: return &DSClient::authStateContinue;
    case kStateContinueConfirm: return &DSClient::authStateContinueConfirm;
    case kStateSelectRole: return &DSClient::authStateSelectRole;
    case kStateSelectRoleConfirm: return &DSClient::authStateSelectRoleConfirm;
    case kStatePostAuth: return &DSClient::authStatePostAuth;
    case kStatePostSentrel: return &DSClient::authStatePostSentrel;
    case kStatePostWipeleaf: return &DSClient::authStatePostWipeleaf;
    case kStateRemediate: return &DSClient::authStateRemediate;
    case kStateRemediateConfirm: return &DSClient::authStateRemediateConfirm;
    case kStateNextToken: return &DSClient::authStateNextToken;
    case kStateNewPin: return &DSClient::authStateNewPin;
    default: return nullptr;
    }
}

// The machine starts from whatever m_state holds. NULL user, password or realm become empty
// strings.
int DSClient::authenticate(const char* user, const char* password, const char* realm,
                           const void* loginCert) {
    DS_LOG(kTag, 50, "DSClient::authenticate(): user:%s, password:..., cert:%p, realm:%s",
           user ? user : "(NULL)", loginCert, realm ? realm : "(NULL)");
    m_user = user ? user : "";
    m_password = password ? password : "";
    m_realm = realm ? realm : "";
    m_loginCert = loginCert;
    // These flags are reset so a new sign-in posts its credentials again and may run the post-auth
    // checks again.
    m_realmQuery = false;
    m_credentialsSent = false;
    m_postAuthDone = false;
    m_stateId.clear();

    // A failed sign-in puts m_state back to this value, so the next call starts where this one
    // did.
    const int entryState = m_state;
    int rc = prepareInetAndOpen(false);
    if (rc != 0) {
        DS_LOG(kTag, DsStopAwareLevel(10), "unable to open URL: (%s) with error %d",
               m_url.getUrl(), rc);
        return DSCLIENT_E_CONNECTION;
    }
    int err = runMachine(false);
    // Only a session cookie makes a sign-in: every road that would end
    // with success without one reports the missing session instead.
    if (err == DSCLIENT_E_SUCCESS && !hasSession()) {
        DS_LOG(kTag, 10, "sign-in ended without a session cookie");
        err = DSAUTH_E_CREDENTIALS;
    }
    // The connection is closed whatever the result.
    m_inet.close();
    if (err != DSCLIENT_E_SUCCESS) m_state = entryState;
    return err;
}

int DSClient::queryRealms(DSList** out) {
    // The realm list is reset even when out is null.
    resetRealms();
    if (!out) return DSCLIENT_E_PARAMETER;
    *out = nullptr;
    m_realmQuery = true;
    // A realm query always starts from the Signin state, with pre-auth allowed to run again.
    m_state = kStateSignin;
    m_credentialsSent = false;
    m_preAuthDone = false;
    m_postAuthDone = false;
    int rc = prepareInetAndOpen(false);
    if (rc != 0) {
        DS_LOG(kTag, 10, "unable to open URL: (%s) with error %d", m_url.getUrl(), rc);
        return DSCLIENT_E_CONNECTION;
    }
    int err = runMachine(true);
    // out then points at the client's own realm list, not a copy, even after an error.
    m_inet.close();
    *out = &m_realms;
    return err;
}

int DSClient::runMachine(bool realmQuery) {
    // The exchange cap counts requests per run.
    m_exchanges = 0;
    int next = kStateSignin;
    int err = DSCLIENT_E_SUCCESS;
    bool ran = false;  // a machine that starts at its end keeps its state
    for (;;) {
        const StateText* text =
            realmQuery ? findState(kRealmQueryTexts, m_state) : findState(kStateTexts, m_state);
        // A state with no text row ends the run. In a realm query, this is how the run stops at
        // the login state before any credentials go out.
        if (!text) {
            if (realmQuery && m_state == kStateLogin)
                DS_LOG(kTag, 30, "state: kStateLogin");
            else if (!realmQuery)
                DS_LOG(kTag, 30, "state: kStateUnknown!");
            break;
        }
        DS_LOG(kTag, 30, "%s", text->entry);
        Handler handler = handlerFor(m_state);
        if (!handler) break;  // signed in, or the error state
        ran = true;
        // A true result moves to next even when next is the error state. The loop then stops at
        // the handler lookup, with err as the handler left it.
        if ((this->*handler)(next, err)) {
            m_state = next;
            continue;
        }
        // A refused new PIN asks for another one.
        if (m_state == kStateNewPin && err == DSAUTH_E_NEW_PIN) {
            m_state = next;
            continue;
        }
        DS_LOG(kTag, DsStopAwareLevel(10), text->failure, err);
        break;
    }
    // Once any handler has run, m_state ends at next: normally kStateError after a failure or
    // kStateAuthenticated after success.
    if (ran) m_state = next;
    return err;
}

int DSClient::getNextAuthResponse() {
    // Every request of a run counts, so redirect loops between states stop after kMaxExchanges.
    if (++m_exchanges > kMaxExchanges) {
        DS_LOG(kTag, 10, "too many sign-in steps (more than %d requests)", kMaxExchanges);
        return DSCLIENT_E_UNEXPECTED;
    }
    DSStr path;
    if (!signin::requestPathFor(m_requestPath.c_str(), m_lastPath.c_str(), path))
        return DSCLIENT_E_OUTOFMEMORY;
    // Later states that repeat this request reuse the resolved path.
    m_requestPath = path;
    // POST is chosen only by a non-empty body, so each state wanting a GET clears the body first.
    const bool post = !m_requestBody.empty();
    const char* method = post ? "POST" : "GET";
    if (!signin::isSafeRequestPath(path.c_str())) {
        DS_LOG(kTag, 10, "refusing a request path with blanks or control characters");
        return DSCLIENT_E_UNEXPECTED;
    }
    DS_LOG(kTag, 30, "--> %s %s", method, path.c_str());
    // m_lastPath moves before sending, so even a failed send becomes the base for the next
    // relative path.
    m_lastPath = path;

    // The request is sent as HTTP 1.0 with no extra headers. Only a POST carries the body.
    int rc = m_inet.httpSendRequest(method, path.c_str(), "1.0", nullptr, 0, nullptr, nullptr,
                                    post ? m_requestBody.c_str() : nullptr,
                                    post ? m_requestBody.length() : 0);
    if (rc != 0) {
        DS_LOG(kTag, DsStopAwareLevel(10), "unable to send HTTP login request, error %d", rc);
        return DSCLIENT_E_WRITE;
    }
    if (m_inet.httpGetResponseCode(&m_httpStatus) != 0) {
        DS_LOG(kTag, 10, "unable to read HTTP response status code");
        return DSCLIENT_E_UNEXPECTED;
    }
    // The whole Location, however long (the header block is bounded).
    m_location.clear();
    // Only one location value is asked for. Without one, m_location stays empty, which the states
    // read as no redirect.
    char* values[1];
    int count = 1;
    if (m_inet.httpGetResponseHeaders("location", values, count) == 0 && count == 1)
        m_location = values[0];
    m_response.clear();
    rc = m_inet.httpRecvResponse(m_response);
    if (rc != 0) {
        DS_LOG(kTag, 10, "an error %d occurred while reading response to: %s", rc,
               m_requestPath.c_str());
        return DSCLIENT_E_READ;
    }
    // m_cookies gets a fresh copy of the whole jar after each exchange, and the pre- and post-auth
    // hooks read it.
    rc = m_inet.httpGetCookie(nullptr, nullptr, m_cookies);
    if (rc != 0) {
        DS_LOG(kTag, 10, "unable to get cookie, error %d", rc);
        return DSCLIENT_E_READ;
    }
    DS_LOG(kTag, 30, "<-- %d %s", m_httpStatus, m_location.c_str());
    return 0;
}

// Folds an exchange result into a handler's outputs. Zero means go on; any other code becomes err
// with next at kStateError.
bool DSClient::exchangeFailed(int result, int& next, int& err) {
    if (result == 0) return false;
    err = result;
    next = kStateError;
    return true;
}

bool DSClient::cookieValue(const char* name, DSStr& value) {
    return m_inet.httpGetCookie(name, nullptr, value) == 0;
}

// A session means a non-empty DSID cookie. This is both the login state's test and authenticate's
// final check.
bool DSClient::hasSession() {
    DSStr dsid;
    return cookieValue("DSID", dsid) && !dsid.empty();
}

// clearErr chooses whether err is reset to success or keeps what the state set earlier.
bool DSClient::fetchThenGo(const char* target, int nextState, bool clearErr, int& next,
                           int& err) {
    m_requestPath = target;
    m_requestBody.clear();
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
    if (clearErr) err = DSCLIENT_E_SUCCESS;
    next = nextState;
    return true;
}

// With value null, the cookie is read into a local and dropped, so only its presence matters. A
// missing cookie is reported as DSCLIENT_E_OUTOFMEMORY.
bool DSClient::needPreAuthCookie(const char* check, DSStr* value, int& next, int& err) {
    DSStr found;
    if (cookieValue("DSPREAUTH", value ? *value : found)) return true;
    DS_LOG(kTag, 10, "%s detected, no pre-auth cookie set", check);
    err = DSCLIENT_E_OUTOFMEMORY;
    next = kStateError;
    return false;
}

// The reply page is not examined. The step succeeds only if a DSPREAUTH cookie exists after the
// POST.
bool DSClient::postWipeleaf(DSStr* preauth, int& next, int& err) {
    m_requestPath = kWipeleafPath;
    m_requestBody = "status=NOTOK";
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
    return needPreAuthCookie("wipeleaf", preauth, next, err);
}

// Returns -1 with next and err set on failure, 0 when the page has no load-SN marker, and 1 with
// the applet text cut out of the page.
int DSClient::fetchSentrel(const char* target, DSStr& applet, int& next, int& err) {
    m_requestPath = target;
    m_requestBody.clear();
    if (exchangeFailed(getNextAuthResponse(), next, err)) return -1;
    const char* page = m_response.c_str();
    const size_t len = static_cast<size_t>(m_response.length());
    if (!signin::hasLoadSN(page, len)) return 0;
    if (!needPreAuthCookie("sentrel", nullptr, next, err)) return -1;
    applet = spanText(m_response, signin::appletText(page, len));
    return 1;
}
