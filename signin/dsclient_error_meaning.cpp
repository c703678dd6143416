// The sign-in codes in words, for the messages of the programs.
#include "signin/dsclient_errors.h"

namespace {

// Pairs a sign-in code with a sentence a person can read.
struct Meaning {
    int code;
    const char* text;
};

// The codes come from dsclient_errors.h, and their order does not matter unless two names share
// one value, in which case the first entry wins. DSInet's own codes are not listed, so they get
// the generic sentence.
const Meaning kMeanings[] = {
    {DSCLIENT_E_SUCCESS, "Signed in"},
    {DSCLIENT_E_CONNECTION,
     "No connection to the gateway could be made, or its first page led "
     "to no sign-in page"},
    {DSCLIENT_E_UNEXPECTED,
     "The server's pages lacked something the sign-in needs: it may not "
     "be a gateway, or the sign-in URL may be wrong"},
    {DSCLIENT_E_PARAMETER,
     "The gateway answered with an error the client does not know, or "
     "something the sign-in needs was missing"},
    {DSCLIENT_E_OUTOFMEMORY, "The gateway's endpoint check left no session cookie"},
    {DSCLIENT_E_READ, "The gateway's answer could not be read: the connection broke off"},
    {DSCLIENT_E_WRITE, "A request could not be sent to the gateway: the connection broke off"},
    {DSCLIENT_E_CANCEL, "The token or new-PIN prompt was cancelled"},
    {DSCLIENT_E_UNSUPPORTED,
     "The gateway asks for a step this client cannot take (an endpoint "
     "check, a role choice, a token or a new PIN)"},
    {DSCLIENT_E_PROXY_AUTH, "The proxy asks for a user name and password (-s, -a, -d)"},
    {DSCLIENT_E_REMEDIATE, "The gateway asks for a remediation that was not confirmed"},
    {DSCLIENT_E_FEATURE_DISABLED, "The gateway does not offer this service"},
    {DSCLIENT_E_SENTREL_FAILED, "The gateway's endpoint check before the sign-in failed"},
    {DSCLIENT_E_SENTREL_POLICY, "The gateway's endpoint policy leaves no way to sign in"},
    {DSAUTH_E_CREDENTIALS, "The gateway refused the user name, password or realm"},
    {DSAUTH_E_PREAUTH, "The gateway asks for an endpoint check before the sign-in"},
    {DSAUTH_E_SELECT_ROLE, "The gateway asks to choose a role"},
    {DSAUTH_E_ACCESS_DENIED, "The gateway denies this user access"},
    {DSAUTH_E_ADDRESS_DENIED, "The gateway denies access from this machine's address"},
    {DSAUTH_E_BROWSER_DENIED, "The gateway denies access to this client"},
    {DSAUTH_E_AUTH_SERVER, "The gateway could not reach its authentication server"},
    {DSAUTH_E_MAX_USER_EXCEEDED, "The gateway has as many users signed in as it allows"},
    {DSAUTH_E_ADDRESS_BLOCKED, "The gateway blocks this machine's address"},
    {DSAUTH_E_SSL_V3_REQUIRED,
     "The gateway asks for an old TLS version that this client does "
     "not offer"},
    {DSAUTH_E_SSL_STRONG_REQUIRED, "The gateway asks for stronger encryption"},
    {DSAUTH_E_ADMIN_DISABLED, "The gateway is in recovery mode: only administrators may sign in"},
    {DSAUTH_E_SHORT_PASSWORD, "The password is shorter than the gateway allows"},
    {DSAUTH_E_CHANGED_PASSWORD,
     "The password has been changed on the gateway: sign in with the "
     "new one"},
    {DSAUTH_E_ACCOUNT_DISABLED, "The account is locked out"},
    {DSAUTH_E_ACCOUNT_EXPIRED, "The account has expired"},
    {DSAUTH_E_AUTH_DENIED, "The gateway denies this user access to the tunnel"},
    {DSAUTH_E_MAX_SESSIONS_EXCEEDED, "This user has as many sessions as the gateway allows"},
    {DSAUTH_E_HOSTNAME, "The gateway denies access to this machine's host name"},
    {DSAUTH_E_NO_ROLE, "The gateway gives this user no role"},
    {DSAUTH_E_TOO_MANY, "Too many failed sign-ins: the gateway refuses more for now"},
    {DSAUTH_E_NEW_PIN, "The gateway asks for a new PIN"},
    {DSAUTH_E_NEXT_TOKEN, "The gateway asks for the next token code"},
    {DSAUTH_E_WLFAIL, "The gateway's endpoint check could not be installed"},
    {DSAUTH_E_CONTINUE, "The gateway asks whether to go on with an existing session"},
    {DSAUTH_E_WRONG_CERT, "The gateway refused this machine's client certificate"},
    {DSAUTH_E_REVOKED_CERT, "The gateway says this machine's client certificate is revoked"},
    {DSAUTH_E_PASSWORD_EXPIRATION, "The password has expired"},
    {DSAUTH_E_MORE_CRED, "The gateway asks for further credentials"},
    {DSAUTH_E_NEW_PIN_SET, "The gateway took the new PIN: sign in again"},
};

}  // namespace

// Scans the whole table in a straight line, so each lookup costs at most one pass over these
// entries. The returned text is a static string literal that the caller must not free or change,
// and it stays valid for the whole life of the program.
const char* dsclientErrorMeaning(int code) {
    for (const Meaning& m : kMeanings)
        if (m.code == code)
            return m.text;
    // Any code that is not in the table gets this sentence.
    return "The sign-in failed";
}
