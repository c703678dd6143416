// The sign-in states after the login that check the computer or the
// user again: post-authentication checks, remediation, the next token and
// the new PIN.
#include "foundation/log.h"
#include "signin/auth_text.h"
#include "signin/dsclient.h"

using namespace signin::auth;

// Entered when the login state maps a redirect to DSAUTH_E_PREAUTH. The redirect must carry both
// id and signinRealmId, which are kept in m_stateId and m_realmId for the later post-auth and
// remediation requests. The redirect target is then fetched, and the wipeleaf step follows.
bool DSClient::authStatePostAuth(int& next, int& err) {
    if (!paramOf(m_location, "id", &m_stateId) ||
        !paramOf(m_location, "signinRealmId", &m_realmId)) {
        err = DSCLIENT_E_UNEXPECTED;
        next = kStateError;
        return false;
    }
    DSStr target(m_location);
    return fetchThenGo(target.c_str(), kStatePostWipeleaf, true, next, err);
}

// Where the login state goes after the post-authentication checks.
void DSClient::postAuthLocation() {
    // m_stateId saved by authStatePostAuth becomes the postauth parameter. Clearing the body drops
    // any POST data left over from the previous exchange.
    m_location.sprintf("%s?loginmode=mode_postAuth&postauth=%s", m_loginUrl.getUrl(),
                       m_stateId.c_str());
    m_requestBody.clear();
}

bool DSClient::authStatePostWipeleaf(int& next, int& err) {
    DSStr preauth;
    // postWipeleaf posts status=NOTOK and fails unless a DSPREAUTH cookie exists afterwards. That
    // cookie's value lands in preauth for the hook.
    if (!postWipeleaf(&preauth, next, err)) return false;
    DSStr page(m_response);
    // Mode 2 hands the hook the DSPREAUTH value and the wipeleaf response page. A refusal ends in
    // the error state with whatever err the hook set.
    if (!onPostAuth(2, preauth, page, err)) {
        next = kStateError;
        return false;
    }
    // The wipeleaf exchange left its own Location in m_location, so the post-auth login target is
    // written over it here.
    postAuthLocation();
    err = DSCLIENT_E_SUCCESS;
    next = kStatePostSentrel;
    return true;
}

bool DSClient::authStatePostSentrel(int& next, int& err) {
    DSStr target("/tovo-na/sn/snupdate.cgi?policy=get&mode=postauth&signinRealm=");
    target += escapeContent(m_realm.c_str());
    DSStr applet;
    // fetchSentrel answers -1 after a failed exchange or a missing DSPREAUTH cookie, with next and
    // err already set. It answers 0 when the page asks for no check, and 1 with the applet text.
    int check = fetchSentrel(target.c_str(), applet, next, err);
    if (check < 0) return false;
    // getNextAuthResponse clears m_location before filling it from the sentrel reply, so the
    // target written by the wipeleaf state is gone and must be rebuilt.
    if (check == 0) {
        // Without a redirect of its own, the login state goes on to the
        // post-authentication page set by the previous state.
        if (m_location.empty()) postAuthLocation();
        err = DSCLIENT_E_SUCCESS;
        next = kStateLogin;
        return true;
    }
    DSStr cookies(m_cookies);
    // Mode 1 gives the hook the whole cookie jar and the applet text. The cookies it leaves in
    // `cookies` are installed before the login state runs again.
    if (!onPostAuth(1, cookies, applet, err)) {
        next = kStateError;
        return false;
    }
    if (!setPreAuthCookies(cookies, next, err)) return false;
    postAuthLocation();
    // Marks the checks as run, so a second pre-auth redirect from the login state ends with
    // DSCLIENT_E_SENTREL_POLICY instead of looping back here.
    m_postAuthDone = true;
    err = DSCLIENT_E_SUCCESS;
    next = kStateLogin;
    return true;
}

bool DSClient::authStateRemediate(int& next, int& err) {
    DSStr target(m_location);
    DSStr count;
    // A stateId in the redirect means the gateway wants a confirmation. Its realmId must come too,
    // because authStateRemediateConfirm sends both back. err is left as it was on this road.
    if (paramOf(m_location, "stateId", &m_stateId)) {
        DS_LOG(kTag, 40, "remediation requires confirmation");
        if (!paramOf(m_location, "realmId", &m_realmId)) {
            err = DSCLIENT_E_UNEXPECTED;
            next = kStateError;
            return false;
        }
        return fetchThenGo(target.c_str(), kStateRemediateConfirm, false, next, err);
    }
    if (paramOf(m_location, "realmsremaining", &count)) {
        DS_LOG(kTag, 40, "remediation reduced realm count");
        int bad = 0;
        // The count is kept only when toNumber leaves bad at -1 and the text is not empty;
        // otherwise it is zero. So realmsremaining=3 with a clean parse gives 3, and
        // realmsremaining= gives 0.
        int remaining = count.toNumber(10, &bad);
        if (bad != -1 || count.empty()) remaining = 0;
        if (!fetchThenGo(target.c_str(), kStateWelcome, true, next, err)) return false;
        // With realms left, the redirect just received becomes the welcome page, resolved against
        // the path just requested. authStateWelcome keeps a non-empty m_welcomeUrl, so it uses
        // this pair.
        if (remaining > 0) {
            // The gateway's redirect back to a welcome page.
            m_welcomeUrl = m_location;
            m_welcomeBase = m_lastPath;
            return true;
        }
        // With no realms left, the hook sees the page, but its answer only changes the log. The
        // step ends in DSCLIENT_E_SENTREL_POLICY either way, overriding the kStateWelcome set by
        // fetchThenGo.
        DSStr page(m_response);
        if (!onRemediate(page, err)) DS_LOG(kTag, 40, "authStateRemediate onRemediate  return false");
        err = DSCLIENT_E_SENTREL_POLICY;
        next = kStateError;
        return false;
    }
    DS_LOG(kTag, 10, "remediation redirect names no next step");
    err = DSCLIENT_E_UNEXPECTED;
    next = kStateError;
    return false;
}

// m_response here is the page fetched from the stateId redirect. The hook must accept it, or the
// step fails with DSCLIENT_E_REMEDIATE whatever err the hook set.
bool DSClient::authStateRemediateConfirm(int& next, int& err) {
    DSStr page(m_response);
    if (!onRemediate(page, err)) {
        err = DSCLIENT_E_REMEDIATE;
        next = kStateError;
        return false;
    }
    // Sends back the realmId and stateId saved by authStateRemediate, then moves on to the login
    // state with err untouched.
    DSStr target("/tovo-na/auth/remediate.cgi?action=continue&signinId=");
    target += "&realmId=";
    target += m_realmId;
    target += "&executedStep=rolecheck";
    target += "&stateId=";
    target += m_stateId;
    target += "&p=&showContinue=1&showRemedOption=0&sentrelTS=&totalseconds=&executedAction=";
    return fetchThenGo(target.c_str(), kStateLogin, false, next, err);
}

// Reads a token or new-PIN form, asks its hook for the secret and starts
// the body: "key=K&<action>=A&password=<secret>". False (next and err set)
// when the form, the answer or a field is missing.
bool DSClient::startSecureForm(const SecureFormKind& kind, DSStr& secret, int& next,
                               int& err) {
    signin::SecureForm form;
    DSStr formMarker("name=\"");
    formMarker += kind.form;
    formMarker += "\"";
    DSStr actionMarker("name=\"");
    actionMarker += kind.action;
    actionMarker += "\"";
    signin::SecureFormScan scan =
        signin::scanSecureForm(m_response.c_str(), static_cast<size_t>(m_response.length()),
                               formMarker.c_str(), actionMarker.c_str(), &form);
    // next is set to the error state up front, so every false return below leaves it there.
    next = kStateError;
    // A missing form fails before the user is asked. A form that lacks its key or action field is
    // reported only after the hook has answered.
    if (scan == signin::kFormMissing) {
        DS_LOG(kTag, 10, "Could not find %s form", kind.what);
        err = DSCLIENT_E_UNEXPECTED;
        return false;
    }
    // kind.ask is a member pointer to the hook, onGetNextToken or onGetNewPin. A false answer is
    // reported as a cancel, whatever err the hook set.
    if (!(this->*kind.ask)(secret, err)) {
        DS_LOG(kTag, 30, "%s canceled by user", kind.what);
        err = DSCLIENT_E_CANCEL;
        return false;
    }
    if (scan != signin::kFormOk) {
        // Any scan result other than kFormOk and kFormNoKey is logged as a missing action field.
        DS_LOG(kTag, 10, "Could not find %s '%s' field", kind.what,
               scan == signin::kFormNoKey ? "key" : "action");
        err = DSCLIENT_E_UNEXPECTED;
        return false;
    }
    // For the token form this gives key=K&secidactionEnter=A&password=1234, with each value
    // escaped. The request goes to kSecureLoginPath, and getNextAuthResponse resolves it.
    m_requestBody = "key=";
    m_requestBody += escapeContent(spanText(m_response, form.key).c_str());
    m_requestBody += "&";
    m_requestBody += kind.action;
    m_requestBody += "=";
    m_requestBody += escapeContent(spanText(m_response, form.action).c_str());
    m_requestBody += "&password=";
    m_requestBody += escapeContent(secret.c_str());
    m_requestPath = kSecureLoginPath;
    return true;
}

bool DSClient::authStateNextToken(int& next, int& err) {
    static const SecureFormKind kToken = {"frmNextToken", "secidactionEnter", "Next Token",
                                          &DSClient::onGetNextToken};
    DSStr token;
    if (!startSecureForm(kToken, token, next, err)) return false;
    // The step's outcome is its own exchange's, not the code that led here.
    err = getNextAuthResponse();
    // A 302 whose Location contains "failed" counts as a rejected token, even though the exchange
    // itself succeeded.
    if (err == 0 && m_httpStatus == 302 && shows(m_location, "failed"))
        err = DSAUTH_E_NEXT_TOKEN;
    if (err != 0) {
        DS_LOG(kTag, 10, "Next Token failed");
        next = kStateError;
        return false;
    }
    DS_LOG(kTag, 10, "Next Token succeeded");
    // authenticate still demands a DSID cookie after this, turning a sessionless finish into
    // DSAUTH_E_CREDENTIALS.
    next = kStateAuthenticated;
    return true;
}

bool DSClient::authStateNewPin(int& next, int& err) {
    static const SecureFormKind kPin = {"frmNewPin", "secidactionSavePin", "New PIN",
                                        &DSClient::onGetNewPin};
    DSStr pin;
    if (!startSecureForm(kPin, pin, next, err)) return false;
    // The same PIN fills both password and password2.
    m_requestBody += "&password2=";
    m_requestBody += escapeContent(pin.c_str());
    if (exchangeFailed(getNextAuthResponse(), next, err)) {
        DS_LOG(kTag, 10, "New PIN failed");
        return false;
    }
    // Getting the PIN form back means the PIN was refused. runMachine sees DSAUTH_E_NEW_PIN with
    // next at kStateNewPin and reruns this state on the same page, asking the hook again.
    if (m_httpStatus == 200 && shows(m_response, "name=\"frmNewPin\"")) {
        DS_LOG(kTag, 30, "New PIN not accepted - try again");
        err = DSAUTH_E_NEW_PIN;
        next = kStateNewPin;
        return false;
    }
    DS_LOG(kTag, 30, "New PIN succeeded - sign-in again.");
    // Returning true with next at the error state makes runMachine stop with DSAUTH_E_NEW_PIN_SET
    // and no failure log. authenticate then returns that code and restores its entry state.
    err = DSAUTH_E_NEW_PIN_SET;
    next = kStateError;
    return true;
}
