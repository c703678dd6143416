// DSClient: the client side of the gateway's web sign-in, and the session
// services that use its session cookie.
//
// One object holds the sign-in URL, the user's credentials, the gateway's
// certificate pin, the proxy settings, one HTTPS client (DSInet) and the
// cookie text of the gateway session. authenticate() walks the gateway's
// pages the way a browser would until the session cookie DSID is set;
// logoutVRXSession() and the other services send one request each with
// that cookie. Every question the sign-in may have to ask a person or
// another component is a virtual hook with a default answer.
//
// Contract:
// - One sign-in or one service call at a time, on the thread that built the
//   object; nothing is locked. The hooks run on that thread, inside the
//   call; a hook must not delete the object or start another call on it.
// - Results are the codes of signin/dsclient_errors.h (0 = success), or
//   the HTTPS client's negative codes where an operation says so; nothing
//   throws. Every failure is logged with the tag "dsclient".
// - authenticate() returns 0 only when the gateway set a non-empty DSID
//   cookie; it sends at most kMaxExchanges requests. Every form value it
//   posts is percent-encoded.
// - Each operation opens the connection, reloads the cookie text into the
//   HTTPS client's jar (close() empties the jar) and closes the
//   connection again, except getResponse() and queryParameters(), which
//   leave it open. The cookie text (cookies()) is what survives between
//   calls.
// - No password, PIN, token, proxy password or cookie value reaches the
//   log, at any level.
// - The virtual operations keep this slot order: destructor pair,
//   onVerifyCert, onSelectRealm, onPreAuth, onSelectRole, onContinue,
//   onPostAuth, onRemediate, onProxyAuth, onGetNextToken, onGetNewPin,
//   httpSetpersistantCookie.
#pragma once

#include <sys/socket.h>

#include "foundation/hash.h"
#include "foundation/list.h"
#include "foundation/str.h"
#include "signin/dsclient_errors.h"
#include "web/dsinet.h"
#include "web/url.h"

// The multipart boundary of every log upload.
extern const char kDSClientMultipartBoundary[];

class DSClient {
public:
    // The sign-in states (m_state). 3 and 13 are not states.
    enum AuthState {
        kStateError = -1,
        kStateSignin = 0,
        kStateWelcome = 1,
        kStatePreAuth = 2,
        kStatePreSentrel = 4,
        kStatePreWipeleaf = 5,
        kStateLogin = 6,
        kStateMoreCred = 7,
        kStateContinue = 8,
        kStateContinueConfirm = 9,
        kStateSelectRole = 10,
        kStateSelectRoleConfirm = 11,
        kStatePostAuth = 12,
        kStatePostSentrel = 14,
        kStatePostWipeleaf = 15,
        kStateRemediate = 16,
        kStateRemediateConfirm = 17,
        kStateAuthenticated = 18,
        kStateNextToken = 19,
        kStateNewPin = 20,
    };

    enum TimeoutReminder { kReminderNone = 0, kReminderIdle = 1, kReminderMaximum = 2 };
    // Words sent by sendSessionStatus: 0 "WVOQ", 1 "QX", else "UNKNOWN".
    enum AccessMethod { kAccessWvoq = 0, kAccessQx = 1 };
    // 0 "start", 1 "stop", else "UNKNOWN".
    enum SessionStatus { kSessionStart = 0, kSessionStop = 1 };

    // Requests one authenticate() may send before it gives up with
    // DSCLIENT_E_UNEXPECTED; a real sign-in needs fewer than 15.
    static constexpr int kMaxExchanges = 64;
    static const char kUserAgent[];

    // Empty URL (setUrl later), no local address, FIPS off.
    DSClient();
    // `localIPv4` in network byte order (0 = any) is bound before connecting.
    DSClient(const char* url, unsigned int localIPv4, bool fips);
    // Copies `len` bytes of `local` when 0 < len <= 128; else no local address.
    DSClient(const char* url, const struct sockaddr* local, int len);
    virtual ~DSClient();
    DSClient(const DSClient&) = delete;
    DSClient& operator=(const DSClient&) = delete;

    // Hooks. Their DSStr arguments are in-out: a hook fills the text it is
    // asked for and may set err. Defaults: see each.
    // Never asked on this platform (the pin decides); default refuses.
    virtual bool onVerifyCert(_cert_chain_entry* chain, int count, int& err);
    // The realm when none was given; default false, err untouched.
    virtual bool onSelectRealm(DSList& realms, DSStr& user, DSStr& password, DSStr& realm,
                               int& err);
    // Pre-authentication check: kind 1 with the applet text (the hook may
    // rewrite `cookies`, which are then loaded), kind 2 with an empty page.
    // Default: err := 10, false.
    virtual bool onPreAuth(int kind, DSStr& cookies, DSStr& page, int& err);
    // Default: err := 10, false.
    virtual bool onSelectRole(DSList& roles, DSStr& role, int& err);
    // Continue an existing session; default true.
    virtual bool onContinue(DSStr& formData, int& err);
    // Post-authentication check: kind 1 (cookies, applet text), kind 2
    // (DSPREAUTH value, page). Default: err := 10, false.
    virtual bool onPostAuth(int kind, DSStr& first, DSStr& second, int& err);
    // Default true.
    virtual bool onRemediate(DSStr& page, int& err);
    // The proxy wants credentials: true retries with what the hook wrote.
    // Default: err := 10, false.
    virtual bool onProxyAuth(DSStr& host, DSStr& port, DSStr& user, DSStr& password, int& err);
    // Default: err := 10, false.
    virtual bool onGetNextToken(DSStr& token, int& err);
    // Default: err := 10, false.
    virtual bool onGetNewPin(DSStr& pin, int& err);
    // Told the cookie text after a sign-in ("https://" + host + "/");
    // default does nothing.
    virtual void httpSetpersistantCookie(const char* url, const char* cookies);

    // Settings.
    // Null leaves everything as is; another text closes the connection and
    // is parsed; the same text changes nothing.
    DSUrl& setUrl(const char* url);
    void setCertHash(const char* hash);  // null empties the pin
    // 1 pin check, 0 and 2 the onVerifyCert hook; the text is not used.
    void setCertVerifyMethod(CertVerifyMethod method, const DSStr& unused);
    // A non-empty host makes every later open go through that proxy; the
    // user may be "DOMAIN\user".
    void setProxy(const char* host, int port, const char* user, const char* password);
    void setConnectTimeout(int seconds) { m_connectTimeout = seconds; }

    // What the programs need of the object.
    // The HTTPS client, for its settings (user agent). Not for requests:
    // the operations above open and close it.
    DSInet& inet() { return m_inet; }
    // A copy of the cookie text (after a sign-in it holds DSID).
    DSStr cookies() const { return m_cookies; }
    // A heap copy of the cookie text for a C caller, who frees it with
    // free(); null when memory runs out.
    char* copyCookies() const;
    // Replaces the cookie text the next operation loads (null empties it).
    void setCookies(const char* cookies);
    int state() const { return m_state; }

    // Sign-in.
    // Null texts count as empty; `loginCert` is an opaque client-certificate
    // source for the HTTPS client (the programs pass null).
    int authenticate(const char* user, const char* password, const char* realm,
                     const void* loginCert);
    // Runs the first states in realm-query mode and hands out the realm
    // names read from the sign-in page (owned by this object).
    int queryRealms(DSList** out);

    // Session services.
    // Sign-out. With len > 0 a redirect's Location is copied into buf.
    bool logoutVRXSession(char* buf, int len);
    bool refreshVRXSession();
    bool getReminderTime(TimeoutReminder& reminder, int& seconds);
    bool sendSessionStatus(AccessMethod method, SessionStatus status);
    // The parameters of an access method (owned by this object).
    int queryParameters(const char* am, DSHash** out);
    int checkRealm(const char* url, int* result);
    int getResponse(const char* path, DSStr& body);
    static const char* getErrorString(int code);

    // Log upload (signin/log_upload.cpp). The size query opens and closes a
    // connection of its own; startLogUpload opens the connection that
    // carries the archive, continueLogUpload streams it and
    // finishLogUpload reads the answer, which leaves the connection open
    // until the object goes. A failed step closes the connection.
    // The largest archive the gateway takes, in MiB (0: no upload). The
    // answer counts only as a plain non-negative decimal (blanks around it
    // allowed; anything else is 0, a number past the 32-bit range is the
    // largest one).
    bool getMaxLogUploadSize(unsigned int* megabytes);
    // `contentLength` is the archive's length; `fileName` must hold no '/'.
    bool startLogUpload(unsigned int contentLength, const char* componentName,
                        const char* errcodeUserInit, const char* fileName, bool blocking,
                        int* socket);
    // 0, 22 for a null piece of length 0 (the connection is closed), or the
    // HTTPS client's result. *sent: the bytes that went out.
    int continueLogUpload(char* data, unsigned int length, unsigned int* sent);
    // *status: the answer's HTTP status; *body (when not null): a heap copy
    // of its body for the caller to free(). `seconds` bounds the wait for
    // the answer's headers.
    bool finishLogUpload(int* status, char** body, int seconds);
    void cancelLogUpload();
    // The gateway's answer to the size query as getMaxLogUploadSize reads it.
    static unsigned int parseUploadMegabytes(const char* body);

    // Opens the connection with the settings above; 0 or a code (5 when the
    // cookie is required and missing, 11 when the proxy wants credentials
    // and the hook declined, else the HTTPS client's negative code). A
    // failed open is closed again.
    int prepareInetAndOpen(bool needCookie);

    // Helpers (pure).
    // Letters and digits are copied, every other byte becomes "%xx".
    static DSStr escapeContent(const char* text);
    // The value of `name` in a redirect's query (see location_text.h),
    // terminated in place inside `text`; null when absent.
    static char* parseParam(char* text, const char* name);
    // 'value="..."' at or after `from` and before `to`; true when non-empty.
    static bool findHTMLInputValue(int from, int to, DSStr& page, DSStr& value);
    // Replaces every occurrence; returns how many.
    static int replaceString(const char* pattern, const char* replacement, DSStr& text);
    // The code for the "p" parameter of a redirect (0 when there is none).
    static int parseAuthError(const char* location);
    static int resolveAuthError(const char* word);
    // The starter page's value for `name` into out[size] (zeroed first).
    static bool parseDataFromStarterApplet(const char* page, int pageLength, const char* name,
                                           char* out, int size);

    void resetRealms();
    void resetParams();

protected:
    // Members, in the order of the client's data model.
    DSUrl m_url;
    DSStr m_user;
    DSStr m_password;
    DSStr m_realm;
    DSStr m_certHash;
    DSList m_realms;  // heap strings (free())
    bool m_realmQuery = false;
    const void* m_loginCert = nullptr;
    DSInet m_inet;
    int m_state = kStateSignin;
    int m_httpStatus = 0;
    bool m_credentialsSent = false;
    bool m_preAuthDone = false;
    bool m_postAuthDone = false;
    DSStr m_requestPath;
    DSStr m_requestBody;
    DSStr m_response;
    DSStr m_location;
    DSStr m_cookies;
    DSStr m_stateId;
    DSStr m_realmId;
    DSStr m_welcomeUrl;
    DSUrl m_loginUrl;
    DSHash m_params;  // heap strings (free())
    int m_connectTimeout = 30;
    DSStr m_proxyHost;
    DSStr m_proxyUser;
    DSStr m_proxyPort;
    DSStr m_proxyPassword;
    struct sockaddr_storage m_localAddress;
    CertVerifyMethod m_certVerifyMethod = CertVerifyMethodHash;

    // Sign-in bookkeeping beyond the data model.
    int m_exchanges = 0;  // requests sent by this authenticate()
    DSStr m_lastPath;     // path of the last request: base of relative targets
    DSStr m_welcomeBase;  // m_lastPath when m_welcomeUrl was taken

private:
    typedef bool (DSClient::*Handler)(int& next, int& err);
    // The token and new-PIN forms: names of the form and of its action
    // input, the word for the log, and the hook that gives the secret.
    struct SecureFormKind {
        const char* form;
        const char* action;
        const char* what;
        bool (DSClient::*ask)(DSStr& secret, int& err);
    };

    static bool verifyForwarder(void* context, _cert_chain_entry* chain, int count, int* err);
    int localAddressLength() const;
    bool sendServiceRequest(const char* path, bool needCookie, const char* what);

    // The state machine: the driver and its shared steps (authenticate.cpp),
    // then the states (auth_welcome.cpp, auth_login.cpp, auth_checks.cpp).
    int runMachine(bool realmQuery);
    static Handler handlerFor(int state);
    int getNextAuthResponse();
    bool exchangeFailed(int result, int& next, int& err);
    bool hasSession();
    bool fetchThenGo(const char* target, int nextState, bool clearErr, int& next, int& err);
    bool needPreAuthCookie(const char* check, DSStr* value, int& next, int& err);
    bool postWipeleaf(DSStr* preauth, int& next, int& err);
    int fetchSentrel(const char* target, DSStr& applet, int& next, int& err);
    bool cookieValue(const char* name, DSStr& value);
    int parseRealms(int& err);
    bool setPreAuthCookies(const DSStr& cookies, int& next, int& err);
    void postAuthLocation();
    bool authStateSignin(int& next, int& err);
    bool authStateWelcome(int& next, int& err);
    bool authStatePreAuth(int& next, int& err);
    bool authStatePreSentrel(int& next, int& err);
    bool authStatePreWipeleaf(int& next, int& err);
    bool authStateLogin(int& next, int& err);
    bool loginStarter(int& next, int& err, bool& again);
    bool loginJudgePage(int& next, int& err);
    bool authStateMoreCred(int& next, int& err);
    bool authStateContinue(int& next, int& err);
    bool authStateContinueConfirm(int& next, int& err);
    bool authStateSelectRole(int& next, int& err);
    bool authStateSelectRoleConfirm(int& next, int& err);
    bool authStatePostAuth(int& next, int& err);
    bool authStatePostSentrel(int& next, int& err);
    bool authStatePostWipeleaf(int& next, int& err);
    bool authStateRemediate(int& next, int& err);
    bool authStateRemediateConfirm(int& next, int& err);
    bool startSecureForm(const SecureFormKind& kind, DSStr& secret, int& next, int& err);
    bool authStateNextToken(int& next, int& err);
    bool authStateNewPin(int& next, int& err);
};
