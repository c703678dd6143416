// The results of the sign-in client: 0 for success, DSCLIENT_E_ codes for
// failures of the client itself and DSAUTH_E_ codes for refusals that the
// gateway states in its redirects. The numbers are fixed: the programs log
// them and act on some of them (2 and 104). The gaps between them are not
// codes.
//
// Operations of the client also pass through the HTTPS client's negative
// DSINET_E_ codes (web/dsinet.h) where they say so.
#pragma once

enum DSClientError {
    DSCLIENT_E_SUCCESS = 0,
    DSCLIENT_E_HOST_NOT_FOUND = 1,
    DSCLIENT_E_CONNECTION = 2,
    DSCLIENT_E_NOT_AUTHENTICATED = 3,
    DSCLIENT_E_UNEXPECTED = 4,
    DSCLIENT_E_PARAMETER = 5,
    DSCLIENT_E_OUTOFMEMORY = 6,
    DSCLIENT_E_READ = 7,
    DSCLIENT_E_WRITE = 8,
    DSCLIENT_E_CANCEL = 9,
    DSCLIENT_E_UNSUPPORTED = 10,
    DSCLIENT_E_PROXY_AUTH = 11,
    DSCLIENT_E_REMEDIATE = 12,
    DSCLIENT_E_FEATURE_DISABLED = 13,
    DSCLIENT_E_NO_REALMS = 14,
    DSCLIENT_E_SENTREL_VERSION = 50,
    DSCLIENT_E_SENTREL_FAILED = 51,
    DSCLIENT_E_SENTREL_POLICY = 52,
    DSCLIENT_E_SENTREL_NOTINSTALLED = 53,
    DSCLIENT_E_WIPELEAF_VERSION = 60,
    DSCLIENT_E_WIPELEAF_FAILED = 61,
    DSAUTH_E_NOT_EXIST = 101,
    DSAUTH_E_WELCOME = 102,
    DSAUTH_E_CREDENTIALS = 104,
    DSAUTH_E_PREAUTH = 105,
    DSAUTH_E_SELECT_ROLE = 106,
    DSAUTH_E_ACCESS_DENIED = 107,
    DSAUTH_E_ADDRESS_DENIED = 108,
    DSAUTH_E_BROWSER_DENIED = 109,
    DSAUTH_E_AUTH_SERVER = 110,
    DSAUTH_E_MAX_USER_EXCEEDED = 111,
    DSAUTH_E_ADDRESS_BLOCKED = 112,
    DSAUTH_E_SSL = 113,
    DSAUTH_E_SSL_V3_REQUIRED = 114,
    DSAUTH_E_SSL_STRONG_REQUIRED = 115,
    DSAUTH_E_ADMIN_DISABLED = 116,
    DSAUTH_E_SHORT_PASSWORD = 117,
    DSAUTH_E_CHANGED_PASSWORD = 118,
    DSAUTH_E_ACCOUNT_DISABLED = 119,
    DSAUTH_E_ACCOUNT_EXPIRED = 120,
    DSAUTH_E_AUTH_DENIED = 121,
    DSAUTH_E_MAX_SESSIONS_EXCEEDED = 122,
    DSAUTH_E_HOSTNAME = 124,
    DSAUTH_E_NO_ROLE = 125,
    DSAUTH_E_TOO_MANY = 126,
    DSAUTH_E_CLIENT_CERT = 127,
    DSAUTH_E_NEW_PIN = 128,
    DSAUTH_E_NEXT_TOKEN = 129,
    DSAUTH_E_WLFAIL = 130,
    DSAUTH_E_CONTINUE = 131,
    // Codes without a name text ("DSCLIENT_E_??????").
    DSAUTH_E_EMPTY_REALM = 132,
    DSAUTH_E_WRONG_CERT = 134,
    DSAUTH_E_REVOKED_CERT = 135,
    DSAUTH_E_PASSWORD_EXPIRATION = 136,
    DSAUTH_E_MORE_CRED = 137,
    DSAUTH_E_NEW_PIN_SET = 138,
};

// The name of a code of the first group (0 to 131) as a constant text;
// "DSCLIENT_E_??????" for every other value. Never freed.
const char* dsclientErrorName(int code);

// What a code means for the person signing in, as a sentence without a
// final full stop ("The gateway refused the user name, password or
// realm"); a generic sentence for codes without one of their own. Never
// null, never freed.
const char* dsclientErrorMeaning(int code);
