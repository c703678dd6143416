// The login state and the pages that can answer it: the starter page,
// secondary credentials, continuing a session, and roles.
#include <time.h>

#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "signin/auth_text.h"
#include "signin/dsclient.h"

using namespace signin::auth;

// Each visit needs a realm. With none given, the onSelectRealm hook picks one using the realms
// parsed from the welcome page; if the hook refuses, the sign-in ends.
bool DSClient::authStateLogin(int& next, int& err) {
    if (m_realm.empty() && !onSelectRealm(m_realms, m_user, m_password, m_realm, err)) {
        DS_LOG(kTag, 40, "authStateLogin selected realm empty");
        next = kStateError;
        return false;
    }
    // parseRealms also sets m_credentialsSent for certificate logins, so such a sign-in never
    // posts a username and password and goes straight to following the redirect.
    if (m_credentialsSent) {
        // A later visit follows the last redirect; with none there is
        // nothing to fetch, and the page just received is judged.
        if (m_location.empty()) return loginJudgePage(next, err);
        m_requestPath = m_location;
        m_requestBody.clear();
    } else {
        // The first visit posts username, password and realm, each escaped, to the login form URL
        // chosen by authStateWelcome.
        m_requestBody = "username=";
        m_requestBody += escapeContent(m_user.c_str());
        m_requestBody += "&password=";
        m_requestBody += escapeContent(m_password.c_str());
        m_requestBody += "&realm=";
        m_requestBody += escapeContent(m_realm.c_str());
        m_requestPath = m_loginUrl.getUrl();
        m_credentialsSent = true;
    }
    // Redirects are followed inside this loop until one names another state. The exchange cap in
    // getNextAuthResponse ends a loop that never settles.
    for (;;) {
        if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
        // A page answer ends the loop, and loginJudgePage chooses between the token form, the PIN
        // form, the session or failure.
        if (m_httpStatus != 302) return loginJudgePage(next, err);
        if (shows(m_location, "remediate.cgi")) {
            next = kStateRemediate;
            return true;
        }
        // For starter0.cgi, loginStarter fetches the page and builds its form post, which the next
        // pass of the loop sends. A plain starter.cgi redirect is just fetched.
        if (shows(m_location, "starter0.cgi")) {
            bool again = false;
            if (!loginStarter(next, err, again)) return false;
            if (again) continue;
            return true;
        }
        if (shows(m_location, "starter.cgi")) {
            m_requestPath = m_location;
            m_requestBody.clear();
            continue;
        }
        // Any other redirect is mapped to a code, and the code stays in err for the state that
        // follows.
        err = parseAuthError(m_location.c_str());
        switch (err) {
        case DSCLIENT_E_SUCCESS:
            return loginJudgePage(next, err);
        case DSAUTH_E_PREAUTH:
            // A pre-auth request after the post-auth checks already ran ends the sign-in rather
            // than running them again.
            if (m_postAuthDone) {
                err = DSCLIENT_E_SENTREL_POLICY;
                next = kStateError;
                return false;
            }
            next = kStatePostAuth;
            return true;
        case DSAUTH_E_SELECT_ROLE:
            next = kStateSelectRole;
            return true;
        case DSAUTH_E_CONTINUE:
            next = kStateContinue;
            return true;
        // An expired password reruns this state, which then follows the redirect, because
        // credentials were already sent.
        case DSAUTH_E_PASSWORD_EXPIRATION:
            next = kStateLogin;
            return true;
        case DSAUTH_E_MORE_CRED:
            next = kStateMoreCred;
            return true;
        // An unknown code ends the machine, with the parsed code left as err.
        default:
            next = kStateError;
            return false;
        }
    }
}

// The answer to the login (or to a later visit) that is not a redirect to
// follow: a token or PIN form, or the session check.
bool DSClient::loginJudgePage(int& next, int& err) {
    // The token and PIN forms are recognized by form name in a 200 page. err names the reason, but
    // the next state replaces it with its own outcome.
    if (m_httpStatus == 200 && shows(m_response, "name=\"frmNextToken\"")) {
        err = DSAUTH_E_NEXT_TOKEN;
        next = kStateNextToken;
        return true;
    }
    if (m_httpStatus == 200 && shows(m_response, "name=\"frmNewPin\"")) {
        err = DSAUTH_E_NEW_PIN;
        next = kStateNewPin;
        return true;
    }
    // Without a non-empty DSID cookie, the answer counts as rejected credentials.
    if (!hasSession()) {
        err = DSAUTH_E_CREDENTIALS;
        next = kStateError;
        return false;
    }
    DSStr jar;
    m_inet.httpGetCookie(nullptr, nullptr, jar);
    DSStr url("https://");
    url += m_url.getHost();
    url += "/";
    httpSetpersistantCookie(url.c_str(), jar.c_str());
    m_requestPath.clear();
    m_requestBody.clear();
    err = DSCLIENT_E_SUCCESS;
    next = kStateAuthenticated;
    return true;
}

// The starter page: fetch it and post its form back. `again` asks the
// login loop to send that post.
bool DSClient::loginStarter(int& next, int& err, bool& again) {
    // getNextAuthResponse leaves the resolved starter0.cgi path in m_requestPath, which is where
    // the login loop's next pass posts the form.
    m_requestPath = m_location;
    m_requestBody.clear();
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
    // A remediation redirect ends the starter step with again left false. The login state then
    // returns and the machine moves to remediation.
    if (m_httpStatus == 302 && shows(m_location, "remediate.cgi")) {
        next = kStateRemediate;
        return true;
    }
    // One zeroed buffer is shared by all three lookups. Only xsauth's value is used, and it is
    // looked up last.
    char value[260];
    memset(value, 0, sizeof(value));
    const char* page = m_response.c_str();
    const int len = m_response.length();
    // tz_offset and clienttime are probed only for the log. The post always sends tz_offset=0 and
    // the current time.
    if (parseDataFromStarterApplet(page, len, "tz_offset", value, sizeof(value)))
        DS_LOG("authStateLogin", 30, "starter0.cgi has asked for tz_offset parameter");
    else
        DS_LOG("authStateLogin", 30,
               "starter0.cgi has not asked for tz_offset parameter.                          "
               "Still posting tz_offset parameter");
    if (parseDataFromStarterApplet(page, len, "clienttime", value, sizeof(value)))
        DS_LOG("authStateLogin", 30, "starter0.cgi has asked for clienttime parameter");
    else
        DS_LOG("authStateLogin", 30,
               "starter0.cgi has not asked for clienttime parameter.Still"
               "                                   posting clienttime parameter");
    // Without xsauth the form cannot be answered, and the step ends in the error state.
    if (!parseDataFromStarterApplet(page, len, "xsauth", value, sizeof(value))) {
        next = kStateError;
        return false;
    }
    m_requestBody = "xsauth=";
    m_requestBody += escapeContent(value);
    // time(nullptr) is cast to long long to match %lld. Every other field has a fixed value.
    m_requestBody.sprintfAdd("&tz_offset=%d&clienttime=%lld&url=&activex_enabled=%d&java_enabled=%d",
                             0, static_cast<long long>(time(nullptr)), 1, 0);
    m_requestBody.sprintfAdd(
        "&power_user=%d&grab=%d&browserproxy=&browsertype=&browserproxysettings=", 0, 1);
    m_requestBody.sprintfAdd("&citrixinstalled=&check=%s", "yes");
    // again makes the login loop send this body to the starter page instead of returning.
    again = true;
    return true;
}

bool DSClient::authStateMoreCred(int& next, int& err) {
    DSStr key;
    // The redirect's id becomes the key of the secondary-credentials form. Without it the step
    // fails.
    if (!paramOf(m_location, "id", &key)) {
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    m_requestPath = m_loginUrl.getUrl();
    m_requestBody = "key=";
    m_requestBody += escapeContent(key.c_str());
    m_requestBody += "&";
    // The same user and password fill the secondary fields user#2 and password#2, and the post
    // goes to the login form URL.
    m_requestBody += escapeContent("user#2");
    m_requestBody += "=";
    m_requestBody += escapeContent(m_user.c_str());
    m_requestBody += "&";
    m_requestBody += escapeContent("password#2");
    m_requestBody += "=";
    m_requestBody += escapeContent(m_password.c_str());
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
    // A non-302 answer goes back to the login state. With credentials already sent and no Location
    // on this answer, that state judges the page just received.
    if (m_httpStatus != 302) {
        err = DSCLIENT_E_SUCCESS;
        next = kStateLogin;
        return true;
    }
    int code = parseAuthError(m_location.c_str());
    if (code == DSAUTH_E_SELECT_ROLE || code == DSAUTH_E_CONTINUE) {
        err = DSCLIENT_E_SUCCESS;
        next = code == DSAUTH_E_SELECT_ROLE ? kStateSelectRole : kStateContinue;
        return true;
    }
    // Any code other than role selection or continue ends the machine, with that code as err.
    err = code;
    next = kStateError;
    return false;
}

bool DSClient::authStateContinue(int& next, int& err) {
    m_requestPath = m_location;
    // With toEnd set, the id runs to the end of the Location, so ...?id=abc&x=1 gives abc&x=1.
    if (m_location.empty() || !paramOf(m_location, "id", &m_stateId, true)) {
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    DSStr target(m_location);
    return fetchThenGo(target.c_str(), kStateContinueConfirm, true, next, err);
}

bool DSClient::authStateContinueConfirm(int& next, int& err) {
    signin::ContinuePage page;
    signin::scanContinuePage(m_response.c_str(), static_cast<size_t>(m_response.length()), &page);
    // The FormDataStr value is required in every branch. It is escaped once and appended at the
    // end of the body.
    if (!page.hasFormData) {
        DS_LOG(kTag, 10, "Failed to find FormDataStr in HTTP response for %s",
               m_requestPath.c_str());
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    DSStr formData = escapeContent(spanText(m_response, page.formData).c_str());
    // Without open sessions, the hook confirms and the Continue button's text is posted.
    if (!page.openSessions) {
        if (!onContinue(formData, err)) {
            next = kStateError;
            return false;
        }
        m_requestBody = "btnContinue=";
        m_requestBody += escapeContent("Continue+the+session");
    } else {
        DS_LOG(kTag, 30, "multi user session is enabled");
        m_requestBody.clear();
        // At the session maximum, the hook must confirm and a postfix marker must be present. An
        // empty postfix value is allowed but adds no postfixSID field.
        if (page.maximumReached) {
            if (!onContinue(formData, err)) {
                next = kStateError;
                return false;
            }
            if (!page.hasPostfix) {
                err = DSCLIENT_E_UNEXPECTED;
                next = kStateError;
                return false;
            }
            if (page.postfix.len > 0) {
                m_requestBody = "postfixSID=";
                m_requestBody += escapeContent(spanText(m_response, page.postfix).c_str());
                m_requestBody += "&";
            }
        }
        m_requestBody += "btnContinue=1";
    }
    m_requestBody += "&FormDataStr=";
    m_requestBody += formData;
    // The body goes to the login form's path, whichever page led here. Success then requires a
    // DSID cookie.
    m_requestPath = m_loginUrl.getPath();
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
    if (!hasSession()) {
        err = DSAUTH_E_CREDENTIALS;
        next = kStateError;
        return false;
    }
    next = kStateAuthenticated;
    return true;
}

bool DSClient::authStateSelectRole(int& next, int& err) {
    DSStr target(m_location);
    return fetchThenGo(target.c_str(), kStateSelectRoleConfirm, true, next, err);
}

// Each role's name and link are cut out of the page. Names go to the hook in page order, and the
// chosen link is looked up by name.
bool DSClient::authStateSelectRoleConfirm(int& next, int& err) {
    std::vector<signin::RoleEntry> entries;
    if (!signin::scanRoles(m_response.c_str(), static_cast<size_t>(m_response.length()),
                           entries)) {
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    DSList roles;
    // freeText releases the strdup and strndup copies when the list and hash free their entries.
    roles.setFreeCallback(freeText);
    DSHash links;
    links.setFreeCallback(freeText);
    for (const signin::RoleEntry& e : entries) {
        DSStr name = spanText(m_response, e.name);
        roles.insertTail(strdup(name.c_str()));
        links.insertUniq(name.c_str(),
                         strndup(m_response.c_str() + e.link.pos, e.link.len));
    }
    DSStr chosen;
    if (!onSelectRole(roles, chosen, err)) {
        next = kStateError;
        return false;
    }
    m_requestBody.clear();
    const char* link = static_cast<const char*>(links.get(chosen.c_str()));
    // A name returned by the hook that matches no link fails the step.
    if (!link) {
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    m_requestPath = m_loginUrl.getPath();
    // The request path comes from the login form's path with the chosen link put in through
    // replaceString. An empty result fails the step.
    replaceString("login.cgi", link, m_requestPath);
    if (m_requestPath.empty()) {
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    if (exchangeFailed(getNextAuthResponse(), next, err)) return false;
    // A redirect other than continue still returns true, with next at the error state. runMachine
    // then stops with the parsed code as err and logs no failure.
    if (m_httpStatus == 302) {
        err = parseAuthError(m_location.c_str());
        next = err == DSAUTH_E_CONTINUE ? kStateContinue : kStateError;
        return true;
    }
    // A page answer sends the machine back to the login state, which judges it or follows its
    // redirect.
    err = DSCLIENT_E_SUCCESS;
    next = kStateLogin;
    return true;
}
