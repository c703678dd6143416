// The sign-in states before the login: the sign-in URL, the welcome page
// with its realms, and the pre-authentication checks.
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "signin/auth_text.h"
#include "signin/dsclient.h"

using namespace signin::auth;

namespace {

// Used when the welcome URL yields no prefix to put login.cgi under.
const char kDefaultLoginUrl[] = "/tovo-na/auth/url_default/login.cgi";

}  // namespace

// Requests the configured URL's path. The Location of its reply becomes the welcome page in the
// next state.
bool DSClient::authStateSignin(int& next, int& err) {
    err = DSCLIENT_E_SUCCESS;
    return fetchThenGo(m_url.getPath(), kStateWelcome, false, next, err);
}

bool DSClient::authStateWelcome(int& next, int& err) {
    err = DSCLIENT_E_SUCCESS;
    // Only the first visit takes the Signin reply's redirect and path. Later visits, after
    // pre-auth or remediation, reuse the stored pair unless remediation replaced it.
    if (m_welcomeUrl.empty()) {
        m_welcomeUrl = m_location;
        m_welcomeBase = m_lastPath;
    }
    size_t prefix = 0;
    // A failing welcomePrefix is reported as a connection error.
    if (!signin::welcomePrefix(m_welcomeUrl.c_str(), &prefix)) {
        err = DSCLIENT_E_CONNECTION;
        return false;
    }
    // The welcome page and the login form it names are resolved against
    // the request whose redirect named them.
    DSStr login(kDefaultLoginUrl);
    // For example, with a welcome URL of /a/b/welcome.cgi and a prefix of 5, relative becomes
    // /a/b/login.cgi, which is then resolved against the welcome base.
    if (prefix > 0) {
        DSStr relative(m_welcomeUrl.c_str(), static_cast<int>(prefix));
        relative += "login.cgi";
        signin::requestPathFor(relative.c_str(), m_welcomeBase.c_str(), login);
    }
    m_loginUrl = login.c_str();
    signin::requestPathFor(m_welcomeUrl.c_str(), m_welcomeBase.c_str(), m_requestPath);
    m_requestBody.clear();
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;

    DSStr preauth;
    // err briefly holds the cookie lookup's result. A DSPREAUTH cookie diverts to the pre-auth
    // checks once, because m_preAuthDone blocks a second diversion.
    err = m_inet.httpGetCookie("DSPREAUTH", nullptr, preauth);
    if (err == 0 && !m_preAuthDone) {
        next = kStatePreAuth;
        return true;
    }
    if (shows(m_location, "remediate.cgi")) {
        next = kStateRemediate;
        return true;
    }
    int realms = parseRealms(err);
    // Only a realm query fails for lack of realms, and an empty realm name spares it this failure.
    // A sign-in goes on to the login state, whose hook can supply a realm.
    if (realms < 1 && m_realmQuery && err != DSAUTH_E_EMPTY_REALM) {
        err = DSAUTH_E_ACCESS_DENIED;
        next = kStateError;
        return false;
    }
    err = DSCLIENT_E_SUCCESS;
    next = kStateLogin;
    return true;
}

int DSClient::parseRealms(int& err) {
    const char* page = m_response.c_str();
    const size_t len = static_cast<size_t>(m_response.length());
    std::vector<signin::Span> found;
    const bool selectList = signin::containsText(page, len, "<select");
    // Certificate login: with no realm list, a 302 and a certificate, the realm is taken from the
    // redirect. For example, ...login.cgi?realm=Users yields Users, meaning all text after the
    // marker.
    if (!selectList && m_httpStatus == 302 && m_loginCert) {
        const char kMarker[] = "login.cgi?realm=";
        const char* at = strstr(m_location.c_str(), kMarker);
        if (!at) {
            err = DSCLIENT_E_UNEXPECTED;
            return -1;
        }
        const char* realm = at + sizeof(kMarker) - 1;
        m_realms.insertTail(strdup(realm));
        if (m_realm.empty()) m_realm = realm;
        // The login state then follows this redirect instead of posting a username and password.
        m_credentialsSent = true;
        return m_realms.count();
    }
    signin::RealmScan scan = signin::scanRealms(page, len, found);
    if (scan == signin::kRealmsMissing) {
        err = DSCLIENT_E_UNEXPECTED;
        return -1;
    }
    // Empty names are skipped but flagged with DSAUTH_E_EMPTY_REALM. A later non-empty name does
    // not clear the flag.
    for (const signin::Span& s : found) {
        if (s.len == 0) {
            err = DSAUTH_E_EMPTY_REALM;
            continue;
        }
        m_realms.insertTail(strndup(page + s.pos, s.len));
    }
    // The count includes any realms already in m_realms, since nothing here empties the list.
    return m_realms.count();
}

bool DSClient::authStatePreAuth(int& next, int& err) {
    // Set before the fetch, so the Welcome state that follows these checks does not divert back
    // here.
    m_preAuthDone = true;
    // m_requestPath still holds the resolved welcome path left by getNextAuthResponse.
    DSStr welcome(m_requestPath);  // the welcome page once more
    return fetchThenGo(welcome.c_str(), kStatePreWipeleaf, false, next, err);
}

bool DSClient::authStatePreWipeleaf(int& next, int& err) {
    if (!postWipeleaf(nullptr, next, err)) return false;
    DSStr cookies(m_cookies);
    DSStr page;
    // Mode 2 gets the cookie jar and an empty page.
    if (!onPreAuth(2, cookies, page, err)) {
        next = kStateError;
        return false;
    }
    m_requestPath.clear();
    m_requestBody.clear();
    err = DSCLIENT_E_SUCCESS;
    next = kStatePreSentrel;
    return true;
}

// Any nonzero result from httpSetCookies is reported as DSCLIENT_E_OUTOFMEMORY.
bool DSClient::setPreAuthCookies(const DSStr& cookies, int& next, int& err) {
    int rc = m_inet.httpSetCookies(cookies.c_str(), nullptr);
    if (rc == 0) return true;
    DS_LOG(kTag, 10, "unable to set new DSPREAUTH cookie, error %d", rc);
    err = DSCLIENT_E_OUTOFMEMORY;
    next = kStateError;
    return false;
}

bool DSClient::authStatePreSentrel(int& next, int& err) {
    err = DSCLIENT_E_SUCCESS;
    DSStr applet;
    int check = fetchSentrel("/tovo-na/sn/snupdate.cgi?policy=get&mode=preauth", applet, next, err);
    if (check < 0) return false;
    if (check == 0) {
        err = DSCLIENT_E_SUCCESS;
        next = kStateWelcome;
        return true;
    }
    DSStr cookies(m_cookies);
    // A refused check becomes DSCLIENT_E_SENTREL_FAILED, replacing the hook's err.
    if (!onPreAuth(1, cookies, applet, err)) {
        err = DSCLIENT_E_SENTREL_FAILED;
        next = kStateError;
        return false;
    }
    if (!setPreAuthCookies(cookies, next, err)) return false;
    // Welcome rebuilds the request from m_welcomeUrl, so nothing from the sentrel exchange is
    // carried into it.
    m_requestPath.clear();
    m_requestBody.clear();
    err = DSCLIENT_E_SUCCESS;
    next = kStateWelcome;
    return true;
}
